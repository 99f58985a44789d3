"""The Linux firewall table for real: the platform tests that need a
network of their own (addresses of public resolvers on loopback, listeners
on them, clients with and without the agent's socket mark) run here."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

UNIT = Path(os.environ.get("VIGREL_BUILD_DIR", "build/dev")) / "unit_platform"
RESOLVERS = ["8.8.8.8/32", "1.1.1.1/32", "192.0.2.53/32", "2606:4700:4700::1111/128"]


@pytest.mark.netns(addrs=RESOLVERS, etc=False)
def test_nft_table_in_a_namespace():
    if not shutil.which("nft"):
        pytest.skip("needs nft (scripts/install-deps.sh test)")
    if not UNIT.exists():
        pytest.skip(f"needs {UNIT}")
    r = subprocess.run([str(UNIT), "--gtest_filter=NftNamespace.*", "--gtest_brief=1"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "SKIPPED" not in r.stdout, r.stdout
