"""The fake account service (see server.py)."""
from .server import CATEGORY_CODES, Account, FakeAccount, host_hash, make_bundle  # noqa: F401
