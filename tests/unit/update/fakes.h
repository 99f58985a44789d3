#pragma once
// Stand-ins for the updater's and the watchdog's tests: a service manager
// that keeps one state per kind, a file seam that fails chosen operations,
// and a model of Windows' files (a running image can be renamed aside but
// neither deleted nor replaced).
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update/update.h"

namespace vigrel::update::testing {

class FakeServices final : public platform::Services {
 public:
  std::vector<std::string> calls;
  std::uint32_t state = platform::ServiceRunning;  // the main service's
  platform::RepairResult next_repair;               // the next repair's answer (then reset)
  bool query_fails = false;
  Status start_result;
  std::function<void()> on_stop;

  Status Install(platform::ServiceKind, const std::filesystem::path&, const std::vector<std::string>&) override {
    return Ok();
  }
  Status Remove(platform::ServiceKind) override { return Ok(); }
  Result<std::uint32_t> Query(platform::ServiceKind) override {
    calls.push_back("query");
    if (query_fails) return Failf("query: no answer");
    return state;
  }
  Status StartService(platform::ServiceKind) override {
    calls.push_back("start");
    if (!start_result) return start_result;
    state = platform::ServiceRunning;
    return Ok();
  }
  void StopService(platform::ServiceKind) override {
    calls.push_back("stop");
    state = platform::ServiceStopped;
    if (on_stop) on_stop();
  }
  platform::RepairResult RepairService(platform::ServiceKind, const std::filesystem::path&) override {
    calls.push_back("repair");
    platform::RepairResult r = next_repair;
    next_repair = {};
    if (r.repaired && r.status) state = platform::ServiceRunning;
    return r;
  }
  std::string ServiceStatus() override { return ""; }
  Status Harden() override {
    calls.push_back("harden");
    return Ok();
  }
  Status Unharden() override {
    calls.push_back("unharden");
    return Ok();
  }
};

// The system's files, with chosen operations failing: "create <name>",
// "rename <from name>", "remove <name>" (names without their folder).
class FaultyFiles final : public FileSystem {
 public:
  std::set<std::string> fail;
  std::vector<std::string> ops;

  Result<bool> Exists(const std::filesystem::path& p) override { return SystemFiles().Exists(p); }
  Status Remove(const std::filesystem::path& p) override {
    ops.push_back("remove " + p.filename().string());
    if (fail.count("remove " + p.filename().string())) return Failf("remove {}: injected", p.filename().string());
    return SystemFiles().Remove(p);
  }
  Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    ops.push_back("rename " + from.filename().string() + " " + to.filename().string());
    if (fail.count("rename " + from.filename().string())) {
      return Failf("rename {}: injected", from.filename().string());
    }
    return SystemFiles().Rename(from, to);
  }
  Result<std::unique_ptr<Writer>> Create(const std::filesystem::path& p) override {
    ops.push_back("create " + p.filename().string());
    if (fail.count("create " + p.filename().string())) return Failf("create {}: injected", p.filename().string());
    return SystemFiles().Create(p);
  }
};

// Windows' rules in memory. A file is "running" while its process runs
// (the test says which): renaming it is allowed and the process keeps
// running from the new name; deleting it or renaming another file over it
// is refused.
class WindowsFiles final : public FileSystem {
 public:
  struct File {
    std::string data;
    bool running = false;
  };
  std::map<std::string, File> files;
  std::vector<std::string>* journal = nullptr;

  static std::string key(const std::filesystem::path& p) { return p.string(); }
  void note(const std::string& s) {
    if (journal) journal->push_back(s);
  }

  Result<bool> Exists(const std::filesystem::path& p) override { return files.count(key(p)) > 0; }
  Status Remove(const std::filesystem::path& p) override {
    note("remove " + p.filename().string());
    auto it = files.find(key(p));
    if (it == files.end()) return Ok();
    if (it->second.running) return Failf("remove {}: Access is denied.", key(p));
    files.erase(it);
    return Ok();
  }
  Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    note("rename " + from.filename().string() + " " + to.filename().string());
    auto src = files.find(key(from));
    if (src == files.end()) return Failf("rename {}: The system cannot find the file specified.", key(from));
    auto dst = files.find(key(to));
    if (dst != files.end() && dst->second.running) return Failf("rename {}: Access is denied.", key(from));
    File f = std::move(src->second);
    files.erase(src);
    files[key(to)] = std::move(f);
    return Ok();
  }
  class MemWriter final : public Writer {
   public:
    explicit MemWriter(std::string& out) : out_(out) {}
    Status Write(std::string_view d) override {
      out_.append(d);
      return Ok();
    }
    Status Close() override { return Ok(); }

   private:
    std::string& out_;
  };
  Result<std::unique_ptr<Writer>> Create(const std::filesystem::path& p) override {
    note("create " + p.filename().string());
    auto it = files.find(key(p));
    if (it != files.end() && it->second.running) return Failf("create {}: Access is denied.", key(p));
    files[key(p)] = File{};
    return std::unique_ptr<Writer>(std::make_unique<MemWriter>(files[key(p)].data));
  }
  // Which file the process whose image was at p now runs from is tracked
  // by the flag moving with the file; these set and clear it.
  void SetRunning(const std::filesystem::path& p, bool on) {
    auto it = files.find(key(p));
    if (it != files.end()) it->second.running = on;
  }
  void StopAll() {
    for (auto& [k, f] : files) f.running = false;
  }
};

}  // namespace vigrel::update::testing
