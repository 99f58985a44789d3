// Outbound connections: /proc on a made-up tree, and the Windows listing
// script's output.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/linux/linux.h"
#include "platform/windows/system.h"
#include "unit/platform/fakes.h"

namespace vigrel::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> shown(const std::vector<Conn>& conns) {
  std::vector<std::string> out;
  for (const auto& c : conns) out.push_back(fmt::format("{}:{} {} {}", FormatAddr(c.Remote), c.Port, c.PID, c.Process));
  return out;
}

TEST(LinuxConnections, EstablishedAndConnectedToPublicAddressesWithTheirOwners) {
  // The process ID keeps parallel runs apart, and what an earlier run left under the same name is
  // removed first.
  const fs::path root = fs::temp_directory_path() / ("vigrel-proc-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "proc/net");
  // In the tcp rows below, port 01BB is 443. Row 0 listens on 1F90, so row 2, whose local port is
  // also 1F90, is an incoming connection and is left out. Row 3 is malformed and is skipped
  // without failing the rest. Row 4 goes to the private 192.168.0.1. Rows 1 and 5 remain.
  const char* head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Words in this machine's byte order: 8.8.8.8 is 08080808 either way;
  // 17.1.2.3 is written as the kernel prints it here (little-endian).
  std::ofstream(root / "proc/net/tcp")
      << head
      << "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1\n"
         "   1: 0100007F:A000 08080808:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 101 1\n"
         "   2: 0100007F:1F90 09080808:D431 01 00000000:00000000 00:00000000 00000000  1000        0 102 1\n"
         "   3: 0100007F:A001 0302011: 01 garbage\n"
         "   4: 0100007F:A002 0100A8C0:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 103 1\n"
         "   5: 0100007F:A003 03020111:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 104 1\n";
  std::ofstream(root / "proc/net/tcp6")
      << head
      << "   0: 00000000000000000000000001000000:A004 0000000000000000FFFF000004040808:0050 01 "
         "00000000:00000000 00:00000000 00000000  1000        0 105 1\n";
  // Row 0 has a remote end and counts as a connection; row 1 is an unconnected socket with an
  // all-zero remote and is dropped.
  std::ofstream(root / "proc/net/udp")
      << head
      << "   0: 0100007F:A005 04040808:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 106 1\n"
         "   1: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 107 1\n";
  // Process 500 owns 101 and 106 (its exe is gone: comm names it);
  // process 600 owns 104; 105's owner cannot be found.
  fs::create_directories(root / "proc/500/fd");
  // The inode in the link text ties a socket row to its process. The links may dangle, since only
  // their text matters.
  fs::create_symlink("socket:[101]", root / "proc/500/fd/3");
  fs::create_symlink("socket:[106]", root / "proc/500/fd/4");
  fs::create_symlink("/dev/null", root / "proc/500/fd/0");
  std::ofstream(root / "proc/500/comm") << "rogue-app\n";
  fs::create_directories(root / "proc/600/fd");
  fs::create_symlink("socket:[104]", root / "proc/600/fd/7");
  // The directory and the " (deleted)" suffix are both stripped, leaving curl.
  fs::create_symlink("/usr/bin/curl (deleted)", root / "proc/600/exe");
  // An entry that is not a number must not be taken for a process.
  fs::create_directories(root / "proc/self");

  auto conns = linux_os::OutboundAt(root);
  ASSERT_TRUE(conns) << conns.error().message();
  EXPECT_EQ(shown(*conns), (std::vector<std::string>{"8.8.8.8:443 500 rogue-app", "17.1.2.3:443 600 curl",
                                                     "8.8.4.4:80 0 ", "8.8.4.4:443 500 rogue-app"}));
  fs::remove_all(root);
  // With the tree gone the call fails rather than report that there are no connections.
  EXPECT_FALSE(linux_os::OutboundAt(root));
}

TEST(WindowsConnections, TheScriptAndItsOutput) {
  windows::fake::ScriptedRunner runner;
  runner.handler = [](const std::string&, const std::vector<std::string>&) -> RunResult {
    return {R"([{"RemoteAddress":"8.8.8.8","RemotePort":443,"OwningProcess":10,"Process":"chrome"},)"
            R"({"RemoteAddress":"::ffff:9.9.9.9","RemotePort":853,"OwningProcess":11,"Process":null},)"
            R"({"RemoteAddress":"10.0.0.5","RemotePort":445,"OwningProcess":4,"Process":"System"},)"
            R"({"RemoteAddress":"not an address","RemotePort":1,"OwningProcess":1,"Process":"x"},)"
            R"({"RemoteAddress":"1.2.3.4","RemotePort":"443","OwningProcess":1,"Process":"x"}])",
            Ok()};
  };
  windows::WindowsConnections wc(runner, 77);
  auto conns = wc.Outbound();
  ASSERT_TRUE(conns) << conns.error().message();
  EXPECT_EQ(shown(*conns), (std::vector<std::string>{"8.8.8.8:443 10 chrome", "9.9.9.9:853 11 "}));
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].name, "powershell.exe");
  EXPECT_EQ(runner.calls[0].args.back(),
            "$l = @(Get-NetTCPConnection -State Listen -ErrorAction SilentlyContinue | ForEach-Object LocalPort)\n"
            "$p = @{}; Get-Process | ForEach-Object { $p[[int]$_.Id] = $_.ProcessName }\n"
            "@(Get-NetTCPConnection -State Established -ErrorAction SilentlyContinue | Where-Object { $l -notcontains "
            "$_.LocalPort } |\n"
            "  Select-Object RemoteAddress, RemotePort, OwningProcess, @{n='Process';e={$p[[int]$_.OwningProcess]}}) "
            "| ConvertTo-Json -Compress");
  EXPECT_EQ(wc.OwnPID(), 77);

  struct Case {
    const char* text;
    std::size_t n;
    bool ok;
  };
  // ConvertTo-Json prints a lone object without brackets and nothing for an empty pipeline, so
  // both must parse; broken JSON and a bare number must not.
  for (auto [text, n, ok] : std::initializer_list<Case>{{"", 0, true},
                                                         {"  \r\n", 0, true},
                                                         {"null", 0, true},
                                                         {R"({"RemoteAddress":"8.8.8.8","RemotePort":1,"OwningProcess":2,"Process":"a"})", 1, true},
                                                         {"[{]", 0, false},
                                                         {"42", 0, false}}) {
    auto r = windows::parseWinJSON(text);
    EXPECT_EQ(r.has_value(), ok) << text;
    if (r) {
      EXPECT_EQ(r->size(), n) << text;
    }
  }
  // wc keeps using the same runner, so the new handler serves its next call.
  runner.handler = [](const std::string& n, const std::vector<std::string>& a) {
    return windows::fake::ScriptedRunner::Failure(n, a, 1, "");
  };
  EXPECT_FALSE(wc.Outbound());
}

}  // namespace
}  // namespace vigrel::platform
