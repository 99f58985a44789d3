/*
 * Keeps the state of a Windows machine in maps that tests fill, drive through the WinApi calls and
 * inspect afterwards. Paths, registry keys and service names are folded to lower case for lookup,
 * so entries written straight into the maps need lower-case keys. Service handles resolve through
 * a name and file handles through a file index, so a handle follows its object and turns invalid
 * once that object is deleted. Where a call supports injected failures, they are returned before
 * the machine state changes. EmulateSc works on the same service records, so sc.exe output and
 * direct service calls agree.
 */
#pragma once
// In-memory Windows for the platform tests: a registry, a service manager
// with states, configuration and recovery settings, adapters, sessions and
// folders behind the WinApi seam; and a runner that records every call and
// answers sc.exe from the same service manager.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runner.h"
#include "platform/windows/winapi.h"

namespace vigrel::platform::windows::fake {

// Folds ASCII letters alone and leaves other bytes as they are, so the result does not depend on
// the locale and has the same length as the input. Code below relies on that length when it cuts
// prefixes off.
inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Most state is public so that tests can seed and check it directly. There is no locking, so calls
// from several threads at once need their own synchronisation.
class FakeWinApi : public WinApi {
 public:
  // ---- failure injection: "op name" (lower case) -> code
  std::map<std::string, Code> fail;
  // The key is operation, one space, argument: fail["regset software\\x"] hits RegSet on
  // SOFTWARE\X. An entry stays in force until the test erases it. Callers write if (Code c =
  // injected(...)), which relies on kSuccess being zero.
  Code injected(const std::string& op, const std::string& arg) const {
    auto it = fail.find(lower(op) + " " + lower(arg));
    return it == fail.end() ? kSuccess : it->second;
  }

  std::string ErrorText(Code c) override {
    static const std::map<Code, std::string> texts = {
        {kFileNotFound, "The system cannot find the file specified."},
        {kAccessDenied, "Access is denied."},
        {kServiceAlreadyRunning, "An instance of the service is already running."},
        {kServiceDoesNotExist, "The specified service does not exist as an installed service."},
        {kServiceNotActive, "The service has not been started."},
        {kServiceExists, "The specified service already exists."},
        {kServiceDisabled,
         "The service cannot be started, either because it is disabled or because it has no enabled devices "
         "associated with it."},
    };
    auto it = texts.find(c);
    // A code without a text still gives a message that names its number.
    return it == texts.end() ? "winapi error #" + std::to_string(c) : it->second;
  }

  // ---- registry
  struct Key {
    std::string path;  // as created
    // Lower-case name -> name as last given and the value, so lookups ignore case while
    // RegValueNames returns the original spelling.
    std::map<std::string, std::pair<std::string, RegValue>> values;
  };
  // The hive argument of the registry calls is ignored, so the same path under two hives is one
  // key.
  std::map<std::string, Key> keys;  // lower-case path (one hive is enough here)

  Code RegCreate(Hive, const std::string& path) override {
    if (Code c = injected("RegCreate", path)) return c;
    std::string p;
    // Creates the parents too: A\B\C adds a, a\b and a\b\c. try_emplace leaves a key that exists
    // alone, with its values and spelling, so creating twice is harmless.
    for (const auto& part : splitKey(path)) {
      p += (p.empty() ? "" : "\\") + part;
      keys.try_emplace(lower(p), Key{p, {}});
    }
    return kSuccess;
  }
  // A missing key and a missing value give the same code, and out is left untouched in both cases.
  Code RegGet(Hive, const std::string& path, const std::string& name, RegValue& out) override {
    auto k = keys.find(lower(path));
    if (k == keys.end()) return kFileNotFound;
    auto v = k->second.values.find(lower(name));
    if (v == k->second.values.end()) return kFileNotFound;
    out = v->second.second;
    return kSuccess;
  }
  Code RegSet(Hive, const std::string& path, const std::string& name, const RegValue& v) override {
    if (Code c = injected("RegSet", path)) return c;
    auto k = keys.find(lower(path));
    if (k == keys.end()) return kFileNotFound;
    // Replaces an earlier value whose name differs just in case, and takes over the new spelling.
    k->second.values[lower(name)] = {name, v};
    return kSuccess;
  }
  Code RegRemoveValue(Hive, const std::string& path, const std::string& name) override {
    auto k = keys.find(lower(path));
    if (k == keys.end() || !k->second.values.erase(lower(name))) return kFileNotFound;
    return kSuccess;
  }
  Code RegRemoveKey(Hive, const std::string& path) override {
    if (Code c = injected("RegRemoveKey", path)) return c;
    auto k = keys.find(lower(path));
    if (k == keys.end()) return kFileNotFound;
    // A key with subkeys cannot be removed, so a caller has to delete a tree from the leaves up.
    if (!subkeys(path).empty()) return kAccessDenied;
    keys.erase(k);
    return kSuccess;
  }
  Code RegSubkeys(Hive, const std::string& path, std::vector<std::string>& out) override {
    if (!keys.count(lower(path))) return kFileNotFound;
    out = subkeys(path);
    return kSuccess;
  }
  Code RegValueNames(Hive, const std::string& path, std::vector<std::string>& out) override {
    auto k = keys.find(lower(path));
    if (k == keys.end()) return kFileNotFound;
    out.clear();
    for (const auto& [_, v] : k->second.values) out.push_back(v.first);
    return kSuccess;
  }

  // Test helpers.
  void SetValue(const std::string& path, const std::string& name, RegValue v) {
    // Makes the key and its parents, so a test can seed a value in one step. The value is then
    // stored directly, past any failure injected for RegSet.
    RegCreate(Hive::LocalMachine, path);
    keys[lower(path)].values[lower(name)] = {name, std::move(v)};
  }
  void SetString(const std::string& path, const std::string& name, const std::string& text) {
    RegValue v;
    v.type = RegType::String;
    v.text = text;
    SetValue(path, name, v);
  }
  bool HasKey(const std::string& path) const { return keys.count(lower(path)) > 0; }
  std::optional<RegValue> Value(const std::string& path, const std::string& name) const {
    auto k = keys.find(lower(path));
    if (k == keys.end()) return std::nullopt;
    auto v = k->second.values.find(lower(name));
    if (v == k->second.values.end()) return std::nullopt;
    return v->second.second;
  }

  // ---- service manager
  struct Service {
    ServiceConfig cfg;
    FailureActions actions;
    bool flag = false;
    // Numbers as in the sc.exe output below: 1 stopped, 2 start pending, 3 stop pending, 4
    // running.
    std::uint32_t state = 1;
    int stop_pending_queries = 0;  // queries that still see "stop pending" after a stop
    std::string sddl;
    // Counts starts that succeeded; refused attempts appear in the log but not here.
    int starts = 0;
    // Counts configuration changes that succeeded.
    int changes = 0;
  };
  std::map<std::string, Service> services;  // lower-case name
  std::map<Handle, std::string> handles;    // open handles; "" is the manager
  std::vector<std::string> log;             // "op name" of every service call
  // Service and file handles draw from this one counter, so a number is not handed out for both
  // kinds.
  Handle next = 100;
  Code connect_code = kSuccess;
  // Set to 2 for a service that hangs while starting or 1 for one that stops at once. Queries do
  // not move state 2 on to 4; the test has to do that.
  std::uint32_t state_after_start = 4;

  // The pointer stays good while other services come and go, since map nodes do not move, but not
  // past the removal of this one.
  Service* find(const std::string& name) {
    auto it = services.find(lower(name));
    return it == services.end() ? nullptr : &it->second;
  }
  Service& Add(const std::string& name, ServiceConfig cfg) {
    // An empty account means LocalSystem, the default Windows uses for a new service.
    if (cfg.start_name.empty()) cfg.start_name = "LocalSystem";
    // Overwrites an earlier record of that name, so its state, counters and recovery settings
    // start afresh.
    return services[lower(name)] = Service{cfg, {}, false, 1, 0, "", 0, 0};
  }

  Code ScmConnect(Handle& scm) override {
    // Logged before the failure check, so refused connections can be counted as well.
    log.push_back("connect");
    if (connect_code) return connect_code;
    scm = next++;
    // The empty name marks a manager handle; byHandle turns it down, so service calls made with it
    // get kInvalidHandle.
    handles[scm] = "";
    return kSuccess;
  }
  Code ScmOpenService(Handle scm, const std::string& name, std::uint32_t, Handle& svc) override {
    log.push_back("open " + name);
    if (!handles.count(scm)) return kInvalidHandle;
    // Checked before the lookup, so a test can make the open fail even for a service that does not
    // exist. The requested access rights are ignored.
    if (Code c = injected("open", name)) return c;
    if (!find(name)) return kServiceDoesNotExist;
    svc = next++;
    // The handle keeps the name, not a pointer, so after a delete it resolves to nothing instead
    // of dangling.
    handles[svc] = lower(name);
    return kSuccess;
  }
  Code ScmCreateService(Handle scm, const std::string& name, const ServiceConfig& cfg, Handle& svc) override {
    log.push_back("create " + name);
    if (!handles.count(scm)) return kInvalidHandle;
    if (Code c = injected("create", name)) return c;
    // An existing service is left as it was; the caller has to open it and change its
    // configuration.
    if (find(name)) return kServiceExists;
    Add(name, cfg);
    svc = next++;
    handles[svc] = lower(name);
    return kSuccess;
  }
  Code ScmQueryConfig(Handle h, ServiceConfig& out) override {
    Service* s = byHandle(h);
    if (!s) return kInvalidHandle;
    if (Code c = injected("queryconfig", handles[h])) return c;
    out = s->cfg;
    return kSuccess;
  }
  Code ScmChangeConfig(Handle h, const ServiceConfig& cfg) override {
    Service* s = byHandle(h);
    log.push_back("change " + handles[h]);
    if (!s) return kInvalidHandle;
    if (Code c = injected("changeconfig", handles[h])) return c;
    // An empty account means keep the current one. The other fields are replaced as given, so a
    // caller that wants to keep them must pass them again.
    std::string account = cfg.start_name.empty() ? s->cfg.start_name : cfg.start_name;
    s->cfg = cfg;
    s->cfg.start_name = account;
    ++s->changes;
    return kSuccess;
  }
  Code ScmQueryFailureActions(Handle h, FailureActions& out) override {
    Service* s = byHandle(h);
    if (!s) return kInvalidHandle;
    out = s->actions;
    return kSuccess;
  }
  Code ScmSetFailureActions(Handle h, const FailureActions& fa) override {
    Service* s = byHandle(h);
    if (!s) return kInvalidHandle;
    if (Code c = injected("setactions", handles[h])) return c;
    s->actions = fa;
    return kSuccess;
  }
  Code ScmQueryFailureFlag(Handle h, bool& on) override {
    Service* s = byHandle(h);
    if (!s) return kInvalidHandle;
    on = s->flag;
    return kSuccess;
  }
  Code ScmSetFailureFlag(Handle h, bool on) override {
    Service* s = byHandle(h);
    if (!s) return kInvalidHandle;
    s->flag = on;
    return kSuccess;
  }
  Code ScmStart(Handle h) override {
    Service* s = byHandle(h);
    log.push_back("start " + handles[h]);
    if (!s) return kInvalidHandle;
    if (Code c = injected("start", handles[h])) return c;
    // Tested before the start type, so a running service that has since been disabled reports that
    // it is already running.
    if (s->state == 4) return kServiceAlreadyRunning;
    if (s->cfg.start_type == kServiceDisabledStart) return kServiceDisabled;
    s->state = state_after_start;
    ++s->starts;
    return kSuccess;
  }
  Code ScmStop(Handle h) override {
    Service* s = byHandle(h);
    log.push_back("stop " + handles[h]);
    if (!s) return kInvalidHandle;
    if (Code c = injected("stop", handles[h])) return c;
    if (s->state == 1) return kServiceNotActive;
    // With a count of zero the stop is done at once. Otherwise the service stays in stop pending
    // until queries have used the count up.
    s->state = s->stop_pending_queries > 0 ? 3 : 1;
    return kSuccess;
  }
  Code ScmQueryState(Handle h, std::uint32_t& state) override {
    Service* s = byHandle(h);
    if (!s) return kInvalidHandle;
    // With a count of 2, the first query after the stop reports 3 and the second brings the count
    // to 0 and reports 1. The count is then spent, so a later stop takes effect at once.
    if (s->state == 3 && s->stop_pending_queries > 0 && --s->stop_pending_queries == 0) s->state = 1;
    state = s->state;
    return kSuccess;
  }
  Code ScmDelete(Handle h) override {
    log.push_back("delete " + handles[h]);
    if (!byHandle(h)) return kInvalidHandle;
    if (Code c = injected("delete", handles[h])) return c;
    // The record goes immediately, whatever its state and however many handles are open. Those
    // handles then get kInvalidHandle.
    services.erase(handles[h]);
    return kSuccess;
  }
  void ScmClose(Handle h) override { handles.erase(h); }

  // ---- adapters: the call asks for needs[i] bytes on its i-th call (the
  // last entry repeats).
  std::vector<AdapterEntry> adapters;
  // Must keep at least one entry, since the lookup below takes the last one when calls outnumber
  // entries.
  std::vector<std::uint32_t> needs = {2000};
  std::vector<std::uint32_t> sizes_offered;
  Code adapters_code = kSuccess;
  Code AdapterAddresses(std::uint32_t& size, std::vector<AdapterEntry>& out) override {
    // Noted before the failure check, because the number of sizes offered also serves as the call
    // counter.
    sizes_offered.push_back(size);
    if (adapters_code) return adapters_code;
    // With needs {2000, 5000} the first call asks for 2000 and later ones for 5000. A caller that
    // retries with 2000 is turned down again, as when adapters appear between two calls.
    std::uint32_t need = needs[std::min(sizes_offered.size(), needs.size()) - 1];
    if (size < need) {
      // Tells the caller the size to retry with; out is not filled on this path.
      size = need;
      return kBufferOverflow;
    }
    out = adapters;
    return kSuccess;
  }

  // ---- sessions, token, names, folders
  std::uint32_t console_session = 0xFFFFFFFF;
  std::map<std::uint32_t, std::string> session_users;
  std::optional<bool> elevated;  // nullopt: the token cannot be read
  // Unset makes the call fail, as with the other optional values here, so tests can reach the
  // fallback paths.
  std::optional<std::string> computer_name;
  std::map<Folder, std::string> folders;
  std::optional<std::string> system_dir;

  std::uint32_t ActiveConsoleSessionId() override { return console_session; }
  Code SessionUserName(std::uint32_t session, std::string& out) override {
    auto it = session_users.find(session);
    if (it == session_users.end()) return kInvalidParameter;
    out = it->second;
    return kSuccess;
  }
  Code TokenElevated(bool& out) override {
    if (!elevated) return kAccessDenied;
    out = *elevated;
    return kSuccess;
  }
  std::optional<std::string> module_path;
  Code ModulePath(std::string& out) override {
    if (!module_path) return kFileNotFound;
    out = *module_path;
    return kSuccess;
  }
  Code ComputerName(std::string& out) override {
    if (!computer_name) return kAccessDenied;
    out = *computer_name;
    return kSuccess;
  }
  Code KnownFolder(Folder f, std::string& out) override {
    auto it = folders.find(f);
    if (it == folders.end()) return kFileNotFound;
    out = it->second;
    return kSuccess;
  }
  Code SystemDirectory(std::string& out) override {
    if (!system_dir) return kFileNotFound;
    out = *system_dir;
    return kSuccess;
  }

  // ---- files
  std::map<std::string, std::string> dirs;    // lower-case path -> sddl
  std::map<std::string, std::string> owners;  // lower-case path -> owner sid
  std::set<std::string> reparse_dirs;         // lower-case paths of junctions
  // Another SID here makes new folders belong to that account until SetPathOwner changes it.
  std::string creator = "S-1-5-32-544";       // who creates directories
  std::vector<std::string> removed_files;
  Code CreateDirectorySddl(const std::string& path, const std::string& sddl) override {
    if (Code c = injected("mkdir", path)) return c;
    // An existing folder keeps its access list and owner, so a caller that needs them set must do
    // so after kAlreadyExists. The parent folder need not exist.
    if (dirs.count(lower(path))) return kAlreadyExists;
    dirs[lower(path)] = sddl;
    owners[lower(path)] = creator;
    return kSuccess;
  }
  Code SetPathOwner(const std::string& path, const std::string& sid) override {
    if (Code c = injected("owner", path)) return c;
    // Files keep their owner in their own record, folders in the owners map, so files are tried
    // first.
    if (auto f = files.find(lower(path)); f != files.end()) {
      f->second.owner = sid;
      return kSuccess;
    }
    if (!dirs.count(lower(path))) return kFileNotFound;
    owners[lower(path)] = sid;
    return kSuccess;
  }
  // Whether sid may open the directory: its owner may always (it can rewrite
  // the access list), others only through an entry of the list.
  bool CanOpen(const std::string& path, const std::string& sid) {
    auto it = dirs.find(lower(path));
    if (it == dirs.end()) return false;
    // Matches the end of an entry as text. The closing bracket keeps S-1-5-21-1 from matching
    // S-1-5-21-10. Rights and entry type are not looked at, and short aliases in the list do not
    // match a full SID.
    return owners[lower(path)] == sid || it->second.find(";;;" + sid + ")") != std::string::npos;
  }
  Code SetPathSddl(const std::string& path, const std::string& sddl) override {
    if (auto f = files.find(lower(path)); f != files.end()) {
      f->second.sddl = sddl;
      return kSuccess;
    }
    auto it = dirs.find(lower(path));
    if (it == dirs.end()) return kFileNotFound;
    it->second = sddl;
    return kSuccess;
  }
  Code GetPathSddl(const std::string& path, std::string& sddl) override {
    // Looks at folders alone; a file path gives kFileNotFound even though files carry a list too.
    auto it = dirs.find(lower(path));
    if (it == dirs.end()) return kFileNotFound;
    sddl = it->second;
    return kSuccess;
  }
  Code RemoveFile(const std::string& path) override {
    // Records the attempt, even when the removal is refused below or there is no such file.
    removed_files.push_back(path);
    auto it = files.find(lower(path));
    if (it != files.end()) {
      // A running or read-only file is reported as denied before the check for open handles, so
      // that code wins when both apply.
      if (it->second.busy || readOnly(it->second)) return kAccessDenied;
      if (it->second.open) return kSharingViolation;
      files.erase(it);
    }
    return kSuccess;
  }
  std::map<std::string, std::uint32_t> drive_types;  // lower-case "x:\\" -> type; fixed (3) otherwise
  std::uint32_t DriveType(const std::string& root) override {
    auto it = drive_types.find(lower(root));
    return it == drive_types.end() ? 3 : it->second;
  }

  // Plain files. A busy file is a running executable: it can be renamed
  // but neither deleted nor replaced.
  struct File {
    std::string data;
    std::string sddl;
    bool reparse = false;
    bool busy = false;
    // Names of the file on disk. The fake keeps no second path for it; the number is just
    // reported.
    std::uint32_t links = 1;
    bool device = false;
    bool read_only = false;
    std::int64_t mod = 0;      // FILETIME
    // Zero means not opened yet, which is why next_index starts at 1.
    std::uint64_t index = 0;   // given on first open
    std::string owner;
    // While above zero, opening the file again, moving it by path or replacing it gives
    // kSharingViolation.
    int open = 0;              // handles that share only reading
    std::uint32_t attrs = 0x80;  // FILE_ATTRIBUTE_NORMAL; read_only adds its bit
  };
  std::map<std::string, File> files;  // lower-case path
  // Tests may set read_only alone and code under test may set the attribute bit, so either one
  // counts.
  static bool readOnly(const File& f) { return f.read_only || (f.attrs & kAttrReadOnly); }
  // Sets the data and keeps the rest of an existing record. It adds no folder, so listing the
  // parent also needs an entry in dirs.
  void PutFile(const std::string& path, std::string data) { files[lower(path)].data = std::move(data); }
  const File* FileAt(const std::string& path) const {
    auto it = files.find(lower(path));
    return it == files.end() ? nullptr : &it->second;
  }

  Code PathInfoOf(const std::string& path, PathInfo& out) override {
    if (Code c = injected("pathinfo", path)) return c;
    out = PathInfo{};
    // One volume; a path's identity is its lower-case text.
    out.volume = 7;
    // This hash changes when a file is renamed and is unrelated to File::index, so it cannot be
    // compared with the index in a FileStat.
    out.index = std::hash<std::string>{}(lower(path));
    if (dirs.count(lower(path))) {
      out.directory = true;
      // Reports the junction itself and does not follow it, so the caller can refuse it.
      out.reparse = reparse_dirs.count(lower(path)) > 0;
      out.links = 1;
      return kSuccess;
    }
    const File* f = FileAt(path);
    if (!f) return kFileNotFound;
    out.reparse = f->reparse;
    out.links = f->links;
    out.size = f->data.size();
    return kSuccess;
  }
  Code ReadNoFollow(const std::string& path, std::uint64_t limit, PathInfo& info, std::string& out) override {
    if (Code c = PathInfoOf(path, info)) return c;
    out.clear();
    const File* f = FileAt(path);
    // Gives one byte more than the limit so that a caller can spot a longer file: with limit 4,
    // abcdef comes back as abcde. A folder or link still returns kSuccess with no data, so info
    // has to be checked.
    if (f && !f->reparse) out = f->data.substr(0, static_cast<std::size_t>(limit) + 1);
    return kSuccess;
  }
  Code CreateNewFile(const std::string& path, const std::string& sddl, const std::string& data) override {
    if (Code c = injected("createfile", path)) return c;
    // An existing file or folder is not overwritten, so the caller knows that the access list it
    // passed is the one in force.
    if (FileAt(path) || dirs.count(lower(path))) return kFileExists;
    File f;
    f.data = data;
    f.sddl = sddl;
    files[lower(path)] = std::move(f);
    return kSuccess;
  }
  Code CopyToNewFile(const std::string& src, const std::string& dst, const std::string& sddl) override {
    // Keyed by the destination, and shared with CopyHandleToNewFile.
    if (Code c = injected("copyfile", dst)) return c;
    const File* s = FileAt(src);
    if (!s || s->reparse) return kFileNotFound;
    if (FileAt(dst) || dirs.count(lower(dst))) return kFileExists;
    // Just the data is copied. Owner, times and attributes start at their defaults, and the access
    // list is the caller's, not the source's.
    File f;
    f.data = s->data;
    f.sddl = sddl;
    files[lower(dst)] = std::move(f);
    return kSuccess;
  }
  Code MoveReplace(const std::string& from, const std::string& to) override {
    // Keyed by the source path, unlike RenameHandle, which uses the destination.
    if (Code c = injected("move", from)) return c;
    auto src = files.find(lower(from));
    if (src == files.end()) return kFileNotFound;
    if (src->second.open) return kSharingViolation;
    auto dst = files.find(lower(to));
    // A busy source may move, but a busy or read-only target may not be replaced.
    if (dst != files.end() && (dst->second.busy || readOnly(dst->second))) return kAccessDenied;
    if (dst != files.end() && dst->second.open) return kSharingViolation;
    // The whole record travels, with its access list, owner and index. Taking it out before the
    // erase also makes a move onto the same path work.
    File moved = std::move(src->second);
    files.erase(src);
    files[lower(to)] = std::move(moved);
    return kSuccess;
  }

  // Folders and files below path, one level, as created (names as given).
  Code ListFolder(const std::string& path, std::vector<FolderEntry>& out) override {
    if (Code c = injected("list", path)) return c;
    if (!dirs.count(lower(path))) return kPathNotFound;
    out.clear();
    const std::string prefix = lower(path) + "\\";
    auto child = [&](const std::string& k) {
      return k.size() > prefix.size() && k.rfind(prefix, 0) == 0 && k.find('\\', prefix.size()) == std::string::npos;
    };
    for (const auto& [k, _] : dirs) {
      if (child(k)) out.push_back({display(k), true, reparse_dirs.count(k) > 0});
    }
    for (const auto& [k, f] : files) {
      if (child(k)) out.push_back({display(k), false, f.reparse});
    }
    return kSuccess;
  }
  // The name as first given for a lower-case path (tests keep their case in
  // `names`; otherwise the lower-case name).
  std::map<std::string, std::string> names;
  std::string display(const std::string& k) const {
    auto it = names.find(k);
    std::string full = it == names.end() ? k : it->second;
    // Without a separator rfind gives npos, and adding 1 wraps to 0, so the whole string is
    // returned.
    return full.substr(full.rfind('\\') + 1);
  }
  // Makes a folder and its parents (no access list), remembering the case.
  void MakeDirs(const std::string& path) {
    std::string p;
    for (const auto& part : splitKey(path)) {
      p += (p.empty() ? "" : "\\") + part;
      // Folders that exist keep their access list and the spelling they were first given.
      if (!dirs.count(lower(p))) {
        dirs[lower(p)] = "";
        names[lower(p)] = p;
      }
    }
  }
  // A file with its folders.
  void PutFileAt(const std::string& path, std::string data) {
    // Everything before the last separator is the folder, so the path should name a file inside
    // one.
    MakeDirs(path.substr(0, path.rfind('\\')));
    names[lower(path)] = path;
    PutFile(path, std::move(data));
  }
  Code AttributesOf(const std::string& path, std::uint32_t& attrs) override {
    const File* f = FileAt(path);
    if (!f) return kFileNotFound;
    // Adds the bit for files where a test set read_only alone, so both spellings look the same to
    // the caller.
    attrs = f->attrs | (f->read_only ? kAttrReadOnly : 0u);
    return kSuccess;
  }
  Code SetAttributesOf(const std::string& path, std::uint32_t attrs) override {
    if (Code c = injected("setattributes", path)) return c;
    auto it = files.find(lower(path));
    if (it == files.end()) return kFileNotFound;
    it->second.attrs = attrs;
    // Kept in step with attrs: if read_only stayed true after the bit was cleared, readOnly would
    // still refuse to delete the file.
    it->second.read_only = (attrs & kAttrReadOnly) != 0;
    return kSuccess;
  }

  // ---- handles on files; a drive letter is a volume
  std::map<Handle, std::uint64_t> file_handles;  // handle -> file index
  std::uint64_t next_index = 1;
  static std::string parentOf(const std::string& path) {
    auto cut = path.find_last_of('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
  }
  // Takes the first two characters, so C:\Users gives c: and paths need a drive letter in front.
  static std::string volumeOf(const std::string& path) { return lower(path.substr(0, 2)); }
  // Searches by index instead of path, so a handle still finds its file after a rename. A closed
  // handle or a deleted file gives end(), which callers report as kInvalidHandle.
  std::map<std::string, File>::iterator byIndex(Handle h) {
    auto it = file_handles.find(h);
    if (it == file_handles.end()) return files.end();
    for (auto f = files.begin(); f != files.end(); ++f) {
      if (f->second.index == it->second) return f;
    }
    return files.end();
  }
  static FileStat statOf(const File& f, const std::string& path) {
    FileStat st;
    st.reparse = f.reparse;
    st.device = f.device;
    st.read_only = readOnly(f);
    st.links = f.links;
    st.size = f.data.size();
    st.mod = f.mod;
    // The drive letter serves as the volume number, so files on c: and d: differ, while PathInfoOf
    // reports one volume for both.
    st.volume = static_cast<std::uint64_t>(volumeOf(path)[0]);
    st.index = f.index;
    return st;
  }
  Code ListDirectory(const std::string& dir, std::vector<DirItem>& out) override {
    if (Code c = injected("list", dir)) return c;
    out.clear();
    if (!dirs.count(lower(dir))) return kPathNotFound;
    for (const auto& [p, _] : dirs) {
      // Compares the direct parent, so deeper entries are left out. A trailing separator on dir
      // would match nothing.
      if (parentOf(p) == lower(dir)) {
        DirItem e;
        // Cut from the lower-case key, so names come back in lower case here, whereas ListFolder
        // restores the given spelling.
        e.name = p.substr(dir.size() + 1);
        e.stat.directory = true;
        e.stat.reparse = reparse_dirs.count(p) > 0;
        out.push_back(std::move(e));
      }
    }
    for (const auto& [p, f] : files) {
      if (parentOf(p) == lower(dir)) out.push_back({p.substr(dir.size() + 1), statOf(f, p)});
    }
    return kSuccess;
  }
  Code OpenNoFollow(const std::string& path, Handle& file, FileStat& st) override {
    if (Code c = injected("open", path)) return c;
    auto it = files.find(lower(path));
    // A folder cannot be opened as a file and is told apart from a missing path by its code.
    if (it == files.end()) return dirs.count(lower(path)) ? kAccessDenied : kFileNotFound;
    // A file has at most one open handle at a time through this call. A link is opened itself, not
    // its target, and shows as reparse in st.
    if (it->second.open) return kSharingViolation;
    if (!it->second.index) it->second.index = next_index++;
    it->second.open++;
    file = next++;
    file_handles[file] = it->second.index;
    st = statOf(it->second, it->first);
    return kSuccess;
  }
  Code StatHandle(Handle file, FileStat& st) override {
    auto f = byIndex(file);
    if (f == files.end()) return kInvalidHandle;
    st = statOf(f->second, f->first);
    return kSuccess;
  }
  Code ReadAt(Handle file, std::uint64_t offset, std::uint32_t n, std::string& out) override {
    auto f = byIndex(file);
    if (f == files.end()) return kInvalidHandle;
    // An offset at or past the end succeeds with no data, which marks the end of the file. The
    // check is needed because substr throws when the offset is beyond the size.
    out = offset >= f->second.data.size() ? std::string() : f->second.data.substr(offset, n);
    return kSuccess;
  }
  Code RenameHandle(Handle file, const std::string& to) override {
    if (Code c = injected("renamehandle", to)) return c;
    auto f = byIndex(file);
    if (f == files.end()) return kInvalidHandle;
    // Sends callers to the copy path: a handle can be renamed within a drive but not from d: to
    // c:.
    if (volumeOf(f->first) != volumeOf(to)) return kNotSameDevice;
    auto dst = files.find(lower(to));
    // The second test lets a file be renamed to its own name, for example to change case, without
    // being erased as its own target.
    if (dst != files.end() && dst != f) {
      if (readOnly(dst->second) || dst->second.busy) return kAccessDenied;
      if (dst->second.open) return kSharingViolation;
      files.erase(dst);
    }
    File moved = std::move(f->second);
    files.erase(f);
    // The index moves with the record, so the caller's handle stays valid and the file still
    // counts as open.
    files[lower(to)] = std::move(moved);
    return kSuccess;
  }
  Code DeleteHandle(Handle file) override {
    // The argument is empty, so the key to inject this failure is "deletehandle " with the space
    // at the end.
    if (Code c = injected("deletehandle", "")) return c;
    auto f = byIndex(file);
    if (f == files.end()) return kInvalidHandle;
    // Read-only blocks deletion even through an open handle; SetReadOnlyHandle has to clear it
    // first.
    if (readOnly(f->second)) return kAccessDenied;
    removed_files.push_back(f->first);
    files.erase(f);
    return kSuccess;
  }
  Code SetReadOnlyHandle(Handle file, bool on) override {
    auto f = byIndex(file);
    if (f == files.end()) return kInvalidHandle;
    f->second.read_only = on;
    // Both forms change together, because readOnly would go on seeing whichever one was left set.
    f->second.attrs = on ? (f->second.attrs | kAttrReadOnly) : (f->second.attrs & ~kAttrReadOnly);
    return kSuccess;
  }
  Code CopyHandleToNewFile(Handle file, const std::string& dst, const std::string& sddl) override {
    if (Code c = injected("copyfile", dst)) return c;
    auto f = byIndex(file);
    if (f == files.end()) return kInvalidHandle;
    if (FileAt(dst) || dirs.count(lower(dst))) return kFileExists;
    // The copy starts closed and writable with the caller's access list, so a read-only source
    // does not make it read-only.
    File copy;
    copy.data = f->second.data;
    copy.sddl = sddl;
    files[lower(dst)] = std::move(copy);
    return kSuccess;
  }
  void CloseFile(Handle file) override {
    auto f = byIndex(file);
    // The file may already be gone through DeleteHandle; the handle itself is still dropped below.
    if (f != files.end() && f->second.open > 0) f->second.open--;
    file_handles.erase(file);
  }

  // ---- processes
  std::vector<ProcessSpec> spawned;
  // May fill the outcome and choose the code. Without it a process succeeds and leaves the outcome
  // as the caller passed it.
  std::function<Code(const ProcessSpec&, ProcessOutcome&)> on_process;
  Code RunProcess(const ProcessSpec& spec, ProcessOutcome& out) override {
    spawned.push_back(spec);
    return on_process ? on_process(spec, out) : kSuccess;
  }
  std::vector<ProcessEntry> procs;
  std::map<std::uint32_t, std::string> images;  // pid -> image path; absent: cannot be opened
  std::vector<std::uint32_t> opened;            // pids ProcessImagePath was asked about
  Code Processes(std::vector<ProcessEntry>& out) override {
    out = procs;
    return kSuccess;
  }
  Code ProcessImagePath(std::uint32_t pid, std::string& out) override {
    // Noted before the lookup, so a test can also see which processes were tried and refused.
    opened.push_back(pid);
    auto it = images.find(pid);
    if (it == images.end()) return kAccessDenied;
    out = it->second;
    return kSuccess;
  }
  // Time stands still here, so a wait measured by this clock does not run out.
  std::uint64_t TickCount() override { return 0; }
  int SystemMetric(int) override { return 0; }

 private:
  static std::vector<std::string> splitKey(const std::string& path) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : path) {
      if (c == '\\') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  }
  std::vector<std::string> subkeys(const std::string& path) const {
    std::vector<std::string> out;
    const std::string prefix = lower(path) + "\\";
    for (const auto& [k, key] : keys) {
      // Takes direct children alone; those deeper down have another separator after the prefix.
      if (k.rfind(prefix, 0) == 0 && k.find('\\', prefix.size()) == std::string::npos) {
        // The cut fits the original spelling because lower keeps the length. Names come out sorted
        // by their lower-case form, the order of the map.
        out.push_back(key.path.substr(prefix.size()));
      }
    }
    return out;
  }
  Service* byHandle(Handle h) {
    auto it = handles.find(h);
    // Unknown handles and the manager's empty name give null; so does a name whose service was
    // deleted, through find.
    if (it == handles.end() || it->second.empty()) return nullptr;
    return find(it->second);
  }
};

struct Call {
  std::string name;
  std::vector<std::string> args;
  // Lets tests compare whole lists of calls; arguments must match in order and in case.
  bool operator==(const Call&) const = default;
};

// Records every call; answers from `handler` (success with no output when
// there is none).
class ScriptedRunner : public Runner {
 public:
  std::vector<Call> calls;
  std::function<RunResult(const std::string&, const std::vector<std::string>&)> handler;

  RunResult Run(const std::string& name, const std::vector<std::string>& args) override {
    // Recorded before the handler runs, so the handler can already see this call in calls.
    calls.push_back({name, args});
    if (handler) return handler(name, args);
    return {"", Ok()};
  }

  static RunResult Failure(const std::string& name, const std::vector<std::string>& args, int code,
                           const std::string& out) {
    // The output goes both into the result and into the error text, so code that reads either one
    // sees it.
    return {out, Fail(RunFailure(name, args, "exit status " + std::to_string(code), out, "", std::nullopt))};
  }
};

// sc.exe over the fake service manager: query, stop, sdset, failureflag.
inline RunResult EmulateSc(FakeWinApi& api, const std::vector<std::string>& args) {
  static const char* kStates[] = {"", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING"};
  const std::string name = args.size() > 1 ? args[1] : "";
  FakeWinApi::Service* s = api.find(name);
  if (!s) {
    return ScriptedRunner::Failure("sc.exe", args, 1060,
                                   "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an "
                                   "installed service.\r\n\r\n");
  }
  const std::string& op = args[0];
  if (op == "query") {
    // Uses up the same count as ScmQueryState, so queries through sc.exe and through the service
    // manager add up when a stop is pending.
    if (s->state == 3 && s->stop_pending_queries > 0 && --s->stop_pending_queries == 0) s->state = 1;
    std::uint32_t st = s->state;
    return {"\r\nSERVICE_NAME: " + name + " \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n" +
                "        STATE              : " + std::to_string(st) + "  " + kStates[st <= 4 ? st : 0] +
                " \r\n                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n" +
                "        WIN32_EXIT_CODE    : 0  (0x0)\r\n",
            Ok()};
  }
  if (op == "stop") {
    if (s->state == 1) {
      return ScriptedRunner::Failure("sc.exe", args, 1062, "[SC] ControlService FAILED 1062:\r\n\r\nThe service has not been started.\r\n");
    }
    s->state = s->stop_pending_queries > 0 ? 3 : 1;
    // The text says stop pending even if the service has already stopped; a later query gives the
    // actual state.
    return {"\r\nSERVICE_NAME: " + name + "\r\n        STATE              : 3  STOP_PENDING\r\n", Ok()};
  }
  if (op == "sdset" && args.size() == 3) {
    s->sddl = args[2];
    return {"[SC] SetServiceObjectSecurity SUCCESS\r\n", Ok()};
  }
  if (op == "failureflag" && args.size() == 3) {
    // Any value other than 1 turns the flag off.
    s->flag = args[2] == "1";
    return {"[SC] ChangeServiceConfig2 SUCCESS\r\n", Ok()};
  }
  // Other operations, and sdset or failureflag with the wrong number of arguments, fail so that a
  // mistaken command line does not pass as success.
  return ScriptedRunner::Failure("sc.exe", args, 1639, "unknown sc.exe call");
}

}  // namespace vigrel::platform::windows::fake
