/*
 * Installs, queries, repairs, hardens and removes the two systemd units by writing files under
 * root_ and calling systemctl through run_. UnitText produces the whole unit and UnitExecStart
 * reads the command back, which lets a repair rebuild a unit without losing its program and
 * arguments. No state is cached: each call looks at the files and at systemd afresh, and changed
 * unit files are followed by a daemon-reload. While the hardening drop-in is loaded systemd
 * refuses a manual stop, so Unharden has to come before a stop that is meant to succeed.
 */
#if !defined(_WIN32)
// The two services as systemd units. The unit files are ours alone: install
// and repair write them whole, and hardening is a drop-in beside each, so
// taking it back never touches the unit itself.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/files.h"
#include "core/strings.h"
#include "platform/linux/linux.h"

namespace vigrel::platform::linux_os {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHardenText = "[Unit]\nRefuseManualStop=yes\n";

bool isWatchdog(ServiceKind kind) { return kind == WatchdogService; }

// A file that cannot be opened gives no value, which callers can tell from an empty file's empty
// text.
std::optional<std::string> readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A unit masked by hand is a link to /dev/null.
bool isMasked(const fs::path& p) {
  // symlink_status looks at the link itself; plain status would follow it and report the device.
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(p, ec))) return false;
  return fs::read_symlink(p, ec) == "/dev/null";
}

// "key=value" lines of `systemctl show`.
std::string showValue(std::string_view out, std::string_view key) {
  for (const auto& line : Lines(out)) {
    // The "=" must follow the key directly, so a longer key that begins the same way does not
    // match. "ActiveState=active" gives "active" for ActiveState.
    if (HasPrefix(line, key) && line.size() > key.size() && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return "";
}

Status joinErrors(const std::vector<std::string>& errs) {
  if (errs.empty()) return Ok();
  std::string msg;
  for (const auto& e : errs) msg += (msg.empty() ? "" : "\n") + e;
  return Fail(Error(msg));
}

}  // namespace

std::string_view UnitName(ServiceKind kind) { return isWatchdog(kind) ? kWatchdogUnit : kMainUnit; }

std::string SystemdQuote(std::string_view word) {
  // "%" and "$" are specifiers and variables to systemd even inside quotes.
  std::string esc;
  // An empty word needs quotes, or it would vanish from the command line. A blank, quote,
  // backslash or semicolon also calls for them: a b becomes "a b", while 50% becomes 50%% and
  // stays bare.
  bool plain = !word.empty();
  for (char c : word) {
    if (c == '%') esc += "%%";
    else if (c == '$') esc += "$$";
    else if (c == '"' || c == '\\') esc += std::string("\\") + c;
    else esc += c;
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == ';') plain = false;
  }
  return plain ? esc : "\"" + esc + "\"";
}

std::string UnitText(ServiceKind kind, const std::string& exe, const std::vector<std::string>& args) {
  const bool wd = isWatchdog(kind);
  std::string cmd = SystemdQuote(exe);
  // Without arguments the kind picks the subcommand, so the main unit runs "<exe> run" and the
  // other "<exe> watchdog". Given arguments replace that word entirely.
  if (args.empty()) {
    cmd += wd ? " watchdog" : " run";
  } else {
    for (const auto& a : args) cmd += " " + SystemdQuote(a);
  }
  std::string t;
  t += "[Unit]\n";
  t += wd ? "Description=Lumivale Vigrel Watchdog (keeps Lumivale Vigrel running)\n"
          : "Description=Lumivale Vigrel (crime and harm prevention from Lumivale)\n";
  // After only orders the start and Wants only pulls the target in; it takes both to start once
  // the network is up.
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  // Never give up restarting, however often it fails.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
  t += "ExecStart=" + cmd + "\n";
  t += "Restart=always\n";
  // With the start limit off, this pause is what keeps a program that fails at once from
  // restarting in a tight loop.
  t += "RestartSec=3\n";
  // No ProtectHome and no capability cuts: the guards read users' folders
  // and change the firewall and resolver.
  t += "NoNewPrivileges=yes\n";
  t += "PrivateTmp=yes\n";
  t += "ProtectKernelTunables=yes\n";
  t += "ProtectControlGroups=yes\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

// The first ExecStart= line decides. It is split at blanks outside quotes, and the words count
// only if the first is an absolute path: "/opt/x run" gives /opt/x and run, while "-/opt/x run"
// gives nothing.
std::vector<std::string> UnitExecStart(std::string_view unit_text) {
  for (const auto& raw : Lines(unit_text)) {
    std::string_view line = raw;
    if (!HasPrefix(line, "ExecStart=")) continue;
    // 10 is the length of "ExecStart=".
    line.remove_prefix(10);
    std::vector<std::string> words;
    std::string cur;
    // in_word is kept apart from cur so that a quoted empty argument, which leaves cur empty,
    // still counts as a word.
    bool in_word = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (quoted) {
        if (c == '\\' && i + 1 < line.size()) cur += line[++i];
        else if (c == '"') quoted = false;
        else cur += c;
        continue;
      }
      if (c == ' ' || c == '\t') {
        if (in_word) words.push_back(std::move(cur)), cur.clear(), in_word = false;
        continue;
      }
      in_word = true;
      if (c == '"') quoted = true;
      else if (c == '\\' && i + 1 < line.size()) cur += line[++i];
      else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) cur += c, ++i;
      else cur += c;
    }
    if (in_word) words.push_back(std::move(cur));
    if (!words.empty() && !words[0].empty() && words[0][0] == '/') return words;
    return {};
  }
  return {};
}

fs::path LinuxServices::UnitPath(ServiceKind kind) const {
  return root_ / "etc/systemd/system" / std::string(UnitName(kind));
}
// systemd reads drop-ins from a folder named after the unit, here "lumivale-vigrel.service.d" for
// the main one.
fs::path LinuxServices::DropInPath(ServiceKind kind) const {
  return root_ / "etc/systemd/system" / (std::string(UnitName(kind)) + ".d") / std::string(kHardenDropIn);
}

RunResult LinuxServices::systemctl(std::vector<std::string> args) { return run_.Run("systemctl", args); }

std::pair<std::string, std::string> LinuxServices::states(ServiceKind kind) {
  auto r = systemctl({"show", "-p", "LoadState", "-p", "ActiveState", std::string(UnitName(kind))});
  // Two empty strings mean systemctl failed, which Query reports as an error rather than as a
  // stopped service.
  if (!r.ok()) return {"", ""};
  return {showValue(r.output, "LoadState"), showValue(r.output, "ActiveState")};
}

Result<bool> LinuxServices::writeUnit(ServiceKind kind, const std::string& exe, const std::vector<std::string>& args) {
  const fs::path p = UnitPath(kind);
  const std::string want = UnitText(kind, exe, args);
  // The mask is checked first because reading through it would just give empty text; the link has
  // to go before a real unit can take its place.
  if (isMasked(p)) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return Failf("unmask {}: {}", p.string(), ec.message());
  } else if (auto have = readText(p); have && *have == want) {
    // Returning false tells RepairService that systemd needs no reload for this file.
    return false;
  }
  std::error_code ec;
  // An error here is not looked at, since the write below fails if the folder is missing.
  fs::create_directories(p.parent_path(), ec);
  if (auto st = WriteFileAtomic(p, want, {.mode = 0644}); !st) return Fail(st.error());
  return true;
}

Status LinuxServices::Install(ServiceKind kind, const fs::path& exe, const std::vector<std::string>& args) {
  const std::string unit(UnitName(kind));
  auto wrote = writeUnit(kind, exe.string(), args);
  if (!wrote) return Fail(wrote.error());
  // The order matters: systemd has to read the new file before it can enable or start it. restart
  // also starts a stopped unit, and it makes a running one take up the new command. The first
  // failing step ends the installation with its status.
  for (auto step : {std::vector<std::string>{"daemon-reload"}, {"enable", unit}, {"restart", unit}}) {
    if (auto r = systemctl(step); !r.ok()) return r.status;
  }
  return Ok();
}

Status LinuxServices::Remove(ServiceKind kind) {
  const std::string unit(UnitName(kind));
  const fs::path p = UnitPath(kind);
  std::error_code ec;
  // The link itself is examined, so a unit that is a link with a missing target still counts as
  // present and is removed.
  const bool present = fs::exists(fs::symlink_status(p, ec));
  if (present) {
    // Stop and disable may fail on a unit that never ran; the deletion
    // below is what counts.
    systemctl({"stop", unit});
    systemctl({"disable", unit});
  }
  // The drop-in goes even when the unit is already gone. Errors from these two removals are
  // ignored; only the unit's own removal and the reload can fail the call.
  fs::remove(DropInPath(kind), ec);
  fs::remove(DropInPath(kind).parent_path(), ec);  // only when empty
  ec.clear();
  if (present) {
    fs::remove(p, ec);
    if (ec) return Failf("remove {}: {}", p.string(), ec.message());
    if (auto r = systemctl({"daemon-reload"}); !r.ok()) return r.status;
  }
  return Ok();
}

Result<std::uint32_t> LinuxServices::Query(ServiceKind kind) {
  auto [load, active] = states(kind);
  if (load.empty() && active.empty()) return Failf("query {}: systemctl gave no answer", UnitName(kind));
  // A missing or masked unit is an error, so callers can tell it from one that is installed but
  // stopped.
  if (load == "not-found" || load == "masked") return Failf("{} is not installed", UnitName(kind));
  if (active == "active" || active == "reloading") return std::uint32_t{ServiceRunning};
  if (active == "activating") return std::uint32_t{ServiceStartPending};
  if (active == "deactivating") return std::uint32_t{ServiceStopPending};
  // What is left, such as "inactive" and "failed", counts as stopped.
  return std::uint32_t{ServiceStopped};
}

Status LinuxServices::StartService(ServiceKind kind) {
  auto r = systemctl({"start", std::string(UnitName(kind))});
  return r.status;
}

void LinuxServices::StopService(ServiceKind kind) {
  // systemctl waits for the stop itself (up to the unit's stop timeout).
  systemctl({"stop", std::string(UnitName(kind))});
}

// Puts right the unit file, then its enablement, then its running state, touching only what is
// off. A second call on a healthy service writes nothing and starts nothing.
RepairResult LinuxServices::RepairService(ServiceKind kind, const fs::path& exe) {
  const std::string unit(UnitName(kind));
  std::string use_exe = exe.string();
  std::vector<std::string> args;
  // A repair keeps wherever the service was installed from.
  if (auto have = readText(UnitPath(kind))) {
    // Only the command survives from the old file; its other lines are rewritten to UnitText's. If
    // no command can be read, exe is used and the empty args bring in the kind's default
    // subcommand.
    auto words = UnitExecStart(*have);
    if (!words.empty()) {
      use_exe = words[0];
      args.assign(words.begin() + 1, words.end());
    }
  }
  auto wrote = writeUnit(kind, use_exe, args);
  if (!wrote) return {false, Fail(wrote.error())};
  bool changed = *wrote;
  if (changed) {
    if (auto r = systemctl({"daemon-reload"}); !r.ok()) return {true, r.status, true};
  }
  auto enabled = systemctl({"is-enabled", unit});
  // is-enabled exits with an error for a disabled unit but still prints the state, so the printed
  // word is compared and not the status.
  if (TrimSpace(enabled.output) != "enabled") {
    changed = true;
    if (auto r = systemctl({"enable", unit}); !r.ok()) return {true, r.status, true};
  }
  auto [load, active] = states(kind);
  // A unit that is starting or reloading is left alone. Empty states from a failed query do lead
  // to a start.
  if (active != "active" && active != "activating" && active != "reloading") {
    if (auto r = systemctl({"start", unit}); !r.ok()) return {true, r.status, changed};
    // A start alone sets the first flag but not the last, which carries only changes to the file
    // or the enablement.
    return {true, Ok(), changed};
  }
  return {changed, Ok(), changed};
}

std::string LinuxServices::ServiceStatus() {
  auto [load, active] = states(MainService);
  if (load.empty() || load == "not-found" || active.empty()) return "not installed";
  return active + " (systemd service)";
}

// One unit's failure does not keep the other from being hardened; the errors are gathered and
// returned together, one per line.
Status LinuxServices::Harden() {
  std::vector<std::string> errs;
  bool changed = false;
  for (ServiceKind kind : {MainService, WatchdogService}) {
    std::error_code ec;
    if (!fs::exists(UnitPath(kind), ec)) continue;  // not installed: nothing to protect
    const fs::path p = DropInPath(kind);
    // A drop-in that already reads right is left alone, so repeated calls cause no reload.
    if (auto have = readText(p); have && *have == kHardenText) continue;
    fs::create_directories(p.parent_path(), ec);
    if (auto st = WriteFileAtomic(p, kHardenText, {.mode = 0644}); !st) {
      errs.push_back(fmt::format("harden {}: {}", UnitName(kind), st.error().message()));
      continue;
    }
    changed = true;
  }
  if (changed) {
    // One reload serves both units. Until it happens systemd keeps the settings it loaded earlier
    // and would still accept a stop.
    if (auto r = systemctl({"daemon-reload"}); !r.ok()) errs.push_back(r.status.error().message());
  }
  return joinErrors(errs);
}

Status LinuxServices::Unharden() {
  std::vector<std::string> errs;
  bool changed = false;
  for (ServiceKind kind : {MainService, WatchdogService}) {
    const fs::path p = DropInPath(kind);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) continue;
    // remove also returns false, without an error, when the file has vanished since the check;
    // that counts as taken back.
    if (!fs::remove(p, ec) && ec) {
      errs.push_back(fmt::format("unharden {}: {}", UnitName(kind), ec.message()));
      continue;
    }
    fs::remove(p.parent_path(), ec);  // only when empty
    changed = true;
  }
  if (changed) {
    // Without this reload systemd would go on refusing stops although the drop-ins are gone.
    if (auto r = systemctl({"daemon-reload"}); !r.ok()) errs.push_back(r.status.error().message());
  }
  return joinErrors(errs);
}

}  // namespace vigrel::platform::linux_os

#endif  // !_WIN32
