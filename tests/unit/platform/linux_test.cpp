/*
 * Checks how the Linux code finds the network's DNS servers and the console user, guards its
 * folders and names its paths. The tree tests write only the files they need under a temporary
 * root and hand that root, or a path below it, to the code, so a file not written is simply
 * absent. DNS lookup is covered source by source: resolved's list, then resolv.conf, then the
 * default gateways. The last two tests use the running machine and the fixed paths instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/linux.h"
#include "platform/netaddr.h"

namespace vigrel::platform::linux_os {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A made-up file tree standing in for "/".
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs from sharing a directory.
    root = fs::temp_directory_path() /
           ("vigrel-platform-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  fs::path root;
};

const char* kRoute =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
// The first row has prefix length 40 hex, or 64 bits, and is no default route. The second is the
// default through fe80::1 on eth0. The last has no gateway.
const char* kRoute6 =
    "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "00000100 00000001 00000000 00000001 eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
    "00000400 00000001 00000000 00000003 eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
    "ffffffff 00000001 00000000 00200200 lo\n";

TEST_F(TreeTest, ResolvedsUpstreamListComesFirst) {
  write("etc/resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch stub.lan\n");
  write("run/systemd/resolve/resolv.conf",
        "# This is /run/systemd/resolve/resolv.conf managed by man:systemd-resolved(8).\n"
        "nameserver 192.168.1.1\nnameserver fe80::1%eth0\nnameserver 192.168.1.1\n"
        "search home.lan corp.example\n");
  write("proc/net/route", kRoute);
  auto net = NetworkDNSAt(root);
  // The repeated server is dropped and the order kept. The stub's own address and search domain
  // are ignored once resolved's list is available.
  EXPECT_THAT(net.servers, ElementsAre("192.168.1.1", "fe80::1%eth0"));
  EXPECT_THAT(net.search_domains, ElementsAre("home.lan", "corp.example"));
}

TEST_F(TreeTest, PlainResolvConfWhenItDoesNotPointAtLoopback) {
  // A `domain` line counts as a search domain, and the loopback server is left out while the real
  // one stays.
  write("etc/resolv.conf", "; generated\ndomain office.lan\nnameserver 10.0.0.2\nnameserver 127.0.0.1\n");
  auto net = NetworkDNSAt(root);
  EXPECT_THAT(net.servers, ElementsAre("10.0.0.2"));
  EXPECT_THAT(net.search_domains, ElementsAre("office.lan"));
}

TEST_F(TreeTest, DefaultGatewaysStandInForALoopbackOnlyResolver) {
  write("etc/resolv.conf", "nameserver 127.0.0.53\nsearch home.lan\n");
  write("proc/net/route", kRoute);
  write("proc/net/ipv6_route", kRoute6);
  auto net = NetworkDNSAt(root);
  // IPv4 gateways come before IPv6 ones. A link-local gateway needs its interface appended, since
  // fe80::1 alone does not say which link to use.
  EXPECT_THAT(net.servers, ElementsAre("192.168.1.1", "fe80::1%eth0"));
  EXPECT_THAT(net.search_domains, ElementsAre("home.lan"));
}

TEST_F(TreeTest, NothingReadableGivesEmptyLists) {
  auto net = NetworkDNSAt(root);
  EXPECT_THAT(net.servers, IsEmpty());
  EXPECT_THAT(net.search_domains, IsEmpty());
}

TEST_F(TreeTest, ConsoleUserIsTheActiveSessionOnSeat0) {
  EXPECT_EQ(ConsoleUserAt(root), "");  // no logind
  // The lookup takes two steps: the seat file names the active session, and that session's file
  // names the user.
  write("run/systemd/seats/seat0", "# This is private data.\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\n");
  write("run/systemd/sessions/c2", "UID=1000\nUSER=alice\nACTIVE=1\nTYPE=wayland\nCLASS=user\nSEAT=seat0\n");
  EXPECT_EQ(ConsoleUserAt(root), "alice");
  // The login screen runs in a greeter session, which is nobody's sign-in.
  write("run/systemd/sessions/c2", "UID=120\nUSER=gdm\nTYPE=wayland\nCLASS=greeter\n");
  EXPECT_EQ(ConsoleUserAt(root), "");
  // The session id becomes part of a file path, so one that climbs out of the sessions directory
  // must yield no user.
  write("run/systemd/seats/seat0", "ACTIVE=../../../etc/passwd\n");
  EXPECT_EQ(ConsoleUserAt(root), "");
  write("run/systemd/seats/seat0", "IS_SEAT0=1\n");
  EXPECT_EQ(ConsoleUserAt(root), "");
  write("run/systemd/seats/seat0", "ACTIVE=c3\nACTIVE_UID=0\n");  // no session file: by the seat's uid
  EXPECT_EQ(ConsoleUserAt(root), "root");
}

TEST_F(TreeTest, EnsureConfigDirIsOwnerOnly) {
  LinuxMachine m;
  const fs::path dir = root / "var/lib/lumivale-vigrel";
  ASSERT_TRUE(m.EnsureConfigDir(dir));
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Ownership by root can only be expected when the test itself runs as root.
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }

  // An existing folder is tightened again, not merely accepted.
  chmod(dir.c_str(), 0755);  // loosened by hand
  ASSERT_TRUE(m.EnsureConfigDir(dir));
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path link = root / "link";
  fs::create_directory_symlink(elsewhere, link);
  // A link is refused even though it leads to a real directory, because the folder's contents
  // would then live somewhere else.
  EXPECT_FALSE(m.EnsureConfigDir(link));
  write("file", "x");
  EXPECT_FALSE(m.EnsureConfigDir(root / "file"));
}

TEST_F(TreeTest, RemoveAfterExitRemovesOnlyAnAbsoluteFolder) {
  LinuxMachine m;
  write("opt/lumivale-vigrel/lumivale-vigrel", "binary");
  // The folder is already gone when the call returns: Linux lets a running program's file be
  // deleted.
  ASSERT_TRUE(m.RemoveAfterExit(root / "opt/lumivale-vigrel"));
  EXPECT_FALSE(fs::exists(root / "opt/lumivale-vigrel"));
  EXPECT_FALSE(m.RemoveAfterExit("relative/dir"));
  EXPECT_FALSE(m.RemoveAfterExit("/"));
}

TEST(LinuxHost, RealMachine) {
  LinuxMachine m;
  EXPECT_EQ(m.Elevated(), geteuid() == 0);
  // The zeroed buffer and the reduced size leave a terminating zero even if the name is cut short.
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(m.HostName(), buf);
  (void)m.ConsoleUser();  // whoever it is, reading it must work

  auto net = NetworkDNSAt("/");
  // `usable` must return each server unchanged. A machine without any passes as well.
  for (const auto& s : net.servers) EXPECT_EQ(usable(s), s) << s;
}

TEST(LinuxHost, PathsFollowTheFilesystemConventions) {
  EXPECT_EQ(ConfigDir(), "/var/lib/lumivale-vigrel");
  EXPECT_EQ(InstallPath(), "/opt/lumivale-vigrel/lumivale-vigrel");
  EXPECT_EQ(WatchdogPath(), "/opt/lumivale-vigrel/lumivale-vigrel-watchdog");
  EXPECT_EQ(TrayPath(), "/opt/lumivale-vigrel/lumivale-vigrel-tray");
  EXPECT_EQ(HostsPath(), "/etc/hosts");
  // Two separate calls must yield the same object, not a new one each time.
  EXPECT_EQ(&Native().machine, &Native().machine);
}

}  // namespace
}  // namespace vigrel::platform::linux_os
