"""Shared pytest hooks of the end-to-end tests."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

# Tests marked netns run again in a network and mount namespace of their own.
from netns import pytest_collection_modifyitems, pytest_configure  # noqa: E402,F401
