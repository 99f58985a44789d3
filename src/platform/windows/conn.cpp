// Outbound connections on Windows: the TCP connection cmdlets through
// PowerShell.
#include "core/json.h"
#include "core/strings.h"
#include "platform/windows/system.h"

namespace vigrel::platform::windows {
namespace {

// Gives nothing for a row that cannot be read, and parseWinJSON then skips that row instead of
// failing the list.
std::optional<Conn> readConn(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  std::string addr, process;
  std::int64_t port = 0, pid = 0;
  if (!ReadString(v, "RemoteAddress", addr) || !ReadInt(v, "RemotePort", port) || !ReadInt(v, "OwningProcess", pid) ||
      !ReadString(v, "Process", process)) {
    return std::nullopt;
  }
  auto a = ParseAddr(addr);
  // The range is checked on the 64-bit value, before it is narrowed to int; 0 and 65535 both pass.
  if (!a || port < 0 || port > 65535) return std::nullopt;
  Conn c;
  c.Remote = Unmap(*a);
  c.Port = static_cast<int>(port);
  c.PID = pid;
  c.Process = std::move(process);
  return c;
}

}  // namespace

Result<std::vector<Conn>> parseWinJSON(std::string_view output) {
  std::string_view text = TrimSpace(output);
  std::vector<Conn> out;
  if (text.empty()) return out;
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  // A lone object counts as a list of one, since PowerShell's ConvertTo-Json writes a single piped
  // item without brackets.
  if (text.front() == '{') {
    if (auto c = readConn(*j)) out.push_back(std::move(*c));
    return out;
  }
  if (j->is_null()) return out;
  if (!j->is_array()) return Failf("json: cannot unmarshal {} into connection list", JsonTypeName(*j));
  for (const auto& v : *j) {
    if (auto c = readConn(v)) out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<Conn>> WindowsConnections::Outbound() {
  auto r = cmd_.Run(std::string(kPowerShell), PowerShellArgs(std::string(kOutboundScript)));
  if (!r.ok()) return Fail(r.status.error());
  auto conns = parseWinJSON(r.output);
  if (!conns) return Fail(conns.error());
  // Parsing keeps every readable row; the choice of addresses is left to this last step.
  return filterPublic(std::move(*conns));
}

}  // namespace vigrel::platform::windows
