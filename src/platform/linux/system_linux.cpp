/*
 * Finds the network's own DNS servers and the user at the console from files under a given root,
 * and does the directory work of the Linux machine. NetworkDNSAt tries the resolver files in order
 * through parseResolvConf and falls back to the gateways in the kernel's route tables when no file
 * gives a usable server. ConsoleUserAt goes from the seat file to the session file it names. A
 * file that cannot be read counts as missing data, while the directory calls return a Status with
 * the system's error text.
 */
#if !defined(_WIN32)

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "core/strings.h"
#include "platform/linux/linux.h"
#include "platform/netaddr.h"

namespace vigrel::platform::linux_os {
namespace {

// FindTool tries these in order and never consults PATH, so the caller's environment cannot change
// which program is found.
constexpr const char* kToolDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// Resolver configurations, most direct first: systemd-resolved's and
// NetworkManager's lists of the servers they were given, then the file
// programs read (which points at a local stub when one of those runs).
constexpr const char* kResolvConfs[] = {"run/systemd/resolve/resolv.conf", "run/NetworkManager/no-stub-resolv.conf",
                                        "etc/resolv.conf"};

// Bits of the hexadecimal flags column in the kernel's route tables: 0003 is up with a gateway,
// 0001 is up without a next hop.
constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;
constexpr unsigned kRouteReject = 0x200;

// An unreadable file gives nullopt and an empty file an empty string, so callers can tell the two
// apart.
std::optional<std::string> readText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Splits at the first '=', so a value may hold further ones. A repeated key keeps its last value,
// and an unreadable file gives an empty map.
std::map<std::string, std::string> readKeyValues(const std::filesystem::path& p) {
  std::map<std::string, std::string> kv;
  auto text = readText(p);
  if (!text) return kv;
  for (const auto& line : Lines(*text)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

struct ResolvConf {
  std::vector<std::string> servers;
  std::vector<std::string> domains;
};

ResolvConf parseResolvConf(std::string_view text) {
  ResolvConf rc;
  std::vector<std::string> candidates;
  for (const auto& line : Lines(text)) {
    if (line[0] == '#' || line[0] == ';') continue;
    auto words = Fields(line);
    if (words.empty()) continue;
    if (words[0] == "nameserver" && words.size() >= 2) {
      candidates.emplace_back(words[1]);
    } else if (words[0] == "search" || words[0] == "domain") {
      // The last search or domain line wins, as the resolver reads it.
      rc.domains.clear();
      for (std::size_t i = 1; i < words.size(); ++i) {
        // A lone dot is the DNS root, so "search ." clears the list and adds nothing.
        if (words[i] != ".") rc.domains.emplace_back(words[i]);
      }
    }
  }
  appendServers(rc.servers, candidates);
  return rc;
}

// Wants exactly two digits per byte, 32 characters for 16 bytes, and leaves out untouched when it
// returns false.
bool hexBytes(std::string_view hex, std::uint8_t* out, std::size_t n) {
  std::string bytes;
  if (hex.size() != 2 * n || !HexDecode(hex, bytes)) return false;
  std::memcpy(out, bytes.data(), n);
  return true;
}

// Lists IPv4 gateways before IPv6 ones, in table order. Repeats stay in; appendServers removes
// them later.
std::vector<std::string> defaultGateways(const std::filesystem::path& root) {
  std::vector<std::string> out;
  if (auto text = readText(root / "proc/net/route")) {
    auto lines = Lines(*text);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto f = Fields(lines[i]);
      // A default route has an all-zero destination and mask. The size test comes first because
      // field 7 is read right after it.
      if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
      unsigned long flags = std::strtoul(std::string(f[3]).c_str(), nullptr, 16);
      if (!(flags & kRouteUp) || !(flags & kRouteGateway) || (flags & kRouteReject)) continue;
      // The kernel prints the address as the integer it keeps in network
      // order, so its bytes in memory are the address.
      std::uint32_t v = static_cast<std::uint32_t>(std::strtoul(std::string(f[2]).c_str(), nullptr, 16));
      IPAddr a;
      // On a little-endian machine 0101A8C0 lies in memory as C0 A8 01 01, which is 192.168.1.1.
      std::memcpy(a.b.data(), &v, 4);
      out.push_back(FormatAddr(a));
    }
  }
  if (auto text = readText(root / "proc/net/ipv6_route")) {
    for (const auto& line : Lines(*text)) {
      auto f = Fields(line);
      // This table has no heading line. Field 1 is the prefix length, 4 the next hop, 8 the flags
      // and 9 the interface.
      if (f.size() < 10 || f[1] != "00" || f[9] == "lo") continue;
      if (f[0] != std::string(32, '0')) continue;
      unsigned long flags = std::strtoul(std::string(f[8]).c_str(), nullptr, 16);
      if (!(flags & kRouteGateway) || (flags & kRouteReject)) continue;
      IPAddr a;
      a.v6 = true;
      if (!hexBytes(f[4], a.b.data(), 16)) continue;
      // A link-local next hop is only reachable through its interface.
      if (IsLinkLocalUnicast(a)) a.zone = std::string(f[9]);
      out.push_back(FormatAddr(a));
    }
  }
  return out;
}

}  // namespace

std::string FindTool(std::string_view name) {
  // A slash would let the name lead out of the listed directories.
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
  for (const char* dir : kToolDirs) {
    std::string p = std::string(dir) + "/" + std::string(name);
    struct stat st;
    // stat follows links, so a tool installed as a link to a regular file is found too. One
    // execute bit, whoever it is for, is enough.
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return p;
  }
  return "";
}

// The first file with a usable server wins and brings its own search domains, even if it has none.
Network NetworkDNSAt(const std::filesystem::path& root) {
  Network net;
  bool have_domains = false;
  for (const char* rel : kResolvConfs) {
    auto text = readText(root / rel);
    if (!text) continue;
    if (HasPrefix(*text, kOurResolvHeader)) {
      // Ours: the network's servers are the ones it keeps aside.
      std::string kept;
      for (const auto& line : Lines(*text)) {
        if (HasPrefix(line, kNetworkServerLine)) {
          // Turned back into a plain nameserver line so that parseResolvConf reads it like one
          // from an ordinary file.
          kept += "nameserver " + line.substr(kNetworkServerLine.size()) + "\n";
        } else if (line[0] != '#' && !HasPrefix(TrimSpace(line), "nameserver")) {
          kept += line + "\n";
        }
      }
      *text = kept;
    }
    ResolvConf rc = parseResolvConf(*text);
    if (!rc.servers.empty()) {
      net.servers = std::move(rc.servers);
      net.search_domains = std::move(rc.domains);
      return net;
    }
    // Domains from a file without usable servers are kept for the gateway fallback, and only from
    // the first such file.
    if (!have_domains && !rc.domains.empty()) {
      net.search_domains = std::move(rc.domains);
      have_domains = true;
    }
  }
  // A home router commonly answers DNS on its own address, so the gateways stand in for servers.
  appendServers(net.servers, defaultGateways(root));
  return net;
}

std::string ConsoleUserAt(const std::filesystem::path& root) {
  auto seat = readKeyValues(root / "run/systemd/seats/seat0");
  const std::string& session = seat["ACTIVE"];
  // The session id becomes a file name below, so a slash or a leading dot must not steer the path
  // elsewhere.
  if (session.empty() || session.find('/') != std::string::npos || session[0] == '.') return "";
  auto info = readKeyValues(root / "run/systemd/sessions" / session);
  // The login screen's own session and background sessions are nobody at
  // the console.
  const std::string& cls = info["CLASS"];
  if (cls == "greeter" || cls == "background") return "";
  // Looking up a missing key creates an empty string, so absent and empty values are treated
  // alike.
  if (!info["USER"].empty()) return info["USER"];
  const std::string& uid_text = !info["UID"].empty() ? info["UID"] : seat["ACTIVE_UID"];
  std::int64_t uid = 0;
  if (uid_text.empty() || !ParseInt(uid_text, uid) || uid < 0) return "";
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // An unknown uid is reported as success with a null res, so both are tested.
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &res) != 0 || !res) return "";
  return pw.pw_name;
}

// ---------------------------------------------------------------------------

bool LinuxMachine::Elevated() { return geteuid() == 0; }

std::string LinuxMachine::HostName() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the last zero stays and the text is terminated
  // even for a name that fills it.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Deletes at once, since Linux lets the file of a running program be unlinked. Relative paths and
// the root directory are refused before anything is touched.
Status LinuxMachine::RemoveAfterExit(const std::filesystem::path& dir) {
  if (!dir.is_absolute() || dir == dir.root_path()) return Failf("refusing to remove {}", Quote(dir.string()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Failf("remove {}: {}", dir.string(), ec.message());
  return Ok();
}

Status LinuxMachine::EnsureConfigDir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return Failf("mkdir {}: {}", dir.parent_path().string(), ec.message());
  // Created with 0700 from the start, so there is no moment with wider access. If something
  // already exists there, RestrictConfigDir decides whether it will do.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Failf("mkdir {}: {}", dir.string(), std::strerror(errno));
  }
  return RestrictConfigDir(dir);
}

Status LinuxMachine::RestrictConfigDir(const std::filesystem::path& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return Failf("stat {}: {}", dir.string(), std::strerror(errno));
  // Never follow a link: the directory must be this one, owned by us.
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", dir.string());
  // Only root may give the directory to root; run as another user, the owner stays as it is.
  if (geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && lchown(dir.c_str(), 0, 0) != 0) {
    return Failf("chown {}: {}", dir.string(), std::strerror(errno));
  }
  // The mask includes the setuid, setgid and sticky bits, so 01700 is also reset to 0700.
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    return Failf("chmod {}: {}", dir.string(), std::strerror(errno));
  }
  return Ok();
}

}  // namespace vigrel::platform::linux_os

#endif  // !_WIN32
