"""Shared pytest hooks of the end-to-end tests."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

# Tests marked netns run again in a network and mount namespace of their own.
from netns import pytest_collection_modifyitems, pytest_configure  # noqa: E402,F401


@pytest.fixture(scope="module")
def upstream(request, tmp_path_factory):
    """A pinned DoH upstream (unbound, test CA) answering the module's RECORDS."""
    from agent_support import Upstream
    u = Upstream(tmp_path_factory.mktemp("doh"), getattr(request.module, "RECORDS", [])).start()
    yield u
    u.stop()


@pytest.fixture(scope="module")
def account():
    """The fake account service, one per module unless a module asks otherwise."""
    from agent_support import FakeAccount
    fa = FakeAccount().start()
    yield fa
    fa.stop()
