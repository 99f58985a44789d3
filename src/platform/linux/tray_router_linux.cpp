/*
 * Installs and removes the tray's autostart entry and works out the addresses where router mode
 * listens. RemoveTray deletes the entry, then ends the running copies it finds through /proc, then
 * deletes the program file. RouterListenNow hands RouterListen the interfaces that carry a default
 * route and the addresses of the interfaces that are up. Interfaces without a default route get no
 * listener, apart from the two loopback addresses, which are always listed.
 */
#if !defined(_WIN32)
// The tray's start-at-sign-in entry, and where router mode answers.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "core/files.h"
#include "core/strings.h"
#include "platform/linux/linux.h"
#include "platform/netaddr.h"

namespace vigrel::platform::linux_os {
namespace {

namespace fs = std::filesystem;

// Exec= of a desktop entry: the path quoted, with its reserved characters
// escaped.
std::string desktopExec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A single percent sign would start a field code in Exec=, so /opt/50%/tray is written as
    // /opt/50%%/tray.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::optional<std::string> readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

Status LinuxTray::InstallTray(const fs::path& exe) {
  std::string t = "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=Lumivale Vigrel\n";
  t += "Comment=Shows whether Vigrel is protecting this device\n";
  t += "Exec=" + desktopExec(exe.string()) + "\n";
  t += "Terminal=false\n";
  t += "NoDisplay=true\n";
  t += "X-GNOME-Autostart-enabled=true\n";
  const fs::path p = root_ / kTrayAutostart;
  std::error_code ec;
  // ec is not looked at; the returned Status comes from the write alone.
  fs::create_directories(p.parent_path(), ec);
  return WriteFileAtomic(p, t, {.mode = 0644});
}

void LinuxTray::RemoveTray() {
  std::error_code ec;
  fs::remove(root_ / kTrayAutostart, ec);
  // End every running copy: a process whose image is the tray file (also
  // after the file was replaced or deleted, which the kernel marks).
  const std::string tray = tray_.string();
  // If proc cannot be opened, ec is set and the loop has nothing to visit.
  for (const auto& entry : fs::directory_iterator(root_ / "proc", ec)) {
    const std::string name = entry.path().filename().string();
    std::int64_t pid = 0;
    // Names that are not numbers are not processes. kill treats 0 and negative ids as groups, 1 is
    // init, and this process must not end itself.
    if (!ParseInt(name, pid) || pid <= 1 || pid == getpid()) continue;
    std::error_code e2;
    std::string exe = fs::read_symlink(entry.path() / "exe", e2).string();
    // Kernel threads and processes that have just ended have no readable image link.
    if (e2) continue;
    if (exe == tray || exe == tray + " (deleted)") kill(static_cast<pid_t>(pid), SIGKILL);
  }
  fs::remove(tray_, ec);
}

std::vector<std::string> DefaultRouteInterfaces(const fs::path& root) {
  std::vector<std::string> out;
  // Keeps each interface once in the order found, so one with both an IPv4 and an IPv6 default
  // route is listed once.
  auto add = [&](std::string_view iface) {
    if (std::find(out.begin(), out.end(), iface) == out.end()) out.emplace_back(iface);
  };
  if (auto text = readText(root / "proc/net/route")) {
    auto lines = Lines(*text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto f = Fields(lines[i]);
      if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
      unsigned long flags = std::strtoul(std::string(f[3]).c_str(), nullptr, 16);
      // The gateway bit is not asked for, so a point-to-point link whose default route has no next
      // hop counts too.
      if ((flags & 0x1) && !(flags & 0x200)) add(f[0]);
    }
  }
  if (auto text = readText(root / "proc/net/ipv6_route")) {
    for (const auto& line : Lines(*text)) {
      auto f = Fields(line);
      if (f.size() < 10 || f[0] != std::string(32, '0') || f[1] != "00") continue;
      unsigned long flags = std::strtoul(std::string(f[8]).c_str(), nullptr, 16);
      // The kernel's own unreachable default on lo is no route.
      if ((flags & 0x1) && !(flags & 0x200)) add(f[9]);
    }
  }
  return out;
}

std::vector<std::string> RouterListen(const std::vector<std::string>& route_ifaces, const std::vector<IfAddr>& addrs) {
  std::vector<std::string> out = {"127.0.0.1:53", "[::1]:53"};
  std::set<std::string> seen;
  for (const auto& iface : route_ifaces) {
    for (const auto& ia : addrs) {
      if (ia.iface != iface) continue;
      auto a = ParseAddr(ia.addr);
      // Loopback is already in the list, and a link-local address could not be bound without its
      // zone.
      if (!a || IsLoopback(*a) || IsUnspecified(*a) || IsMulticast(*a) || IsLinkLocalUnicast(*a)) continue;
      std::string text = FormatAddr(*a);
      if (!seen.insert(text).second) continue;
      out.push_back(a->v6 ? "[" + text + "]:53" : text + ":53");
    }
  }
  return out;
}

// If the addresses cannot be read, addrs stays empty and only the loopback pair is returned.
std::vector<std::string> RouterListenNow() {
  std::vector<IfAddr> addrs;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (auto* i = list; i; i = i->ifa_next) {
      // An interface without an address has a null ifa_addr, so that is tested before the family
      // is read.
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      IPAddr a;
      if (i->ifa_addr->sa_family == AF_INET) {
        std::memcpy(a.b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        a.v6 = true;
        std::memcpy(a.b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      // No zone is filled in for link-local addresses; RouterListen drops those anyway.
      addrs.push_back({i->ifa_name, FormatAddr(a)});
    }
    freeifaddrs(list);
  }
  return RouterListen(DefaultRouteInterfaces("/"), addrs);
}

std::vector<std::string> LinuxDNS::RouterListen() { return RouterListenNow(); }

}  // namespace vigrel::platform::linux_os

#endif  // !_WIN32
