// Each operation is the system call the seam names, with UTF-16 and handle
// bookkeeping and nothing else: every decision lives above the seam.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <aclapi.h>
#include <sddl.h>
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/windows/win32/win32_api.h"

namespace vigrel::platform::windows {
namespace {

// LocalMachine shares the final return, so a value outside the enumeration also ends up at
// HKEY_LOCAL_MACHINE.
HKEY root(Hive h) {
  switch (h) {
    case Hive::CurrentUser: return HKEY_CURRENT_USER;
    case Hive::Users: return HKEY_USERS;
    case Hive::LocalMachine: break;
  }
  return HKEY_LOCAL_MACHINE;
}

// Together with handle() below, this carries a service handle through the seam's own Handle type
// and back by way of uintptr_t, without losing bits.
SC_HANDLE sc(Handle h) { return reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(h)); }
Handle handle(SC_HANDLE h) { return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(h)); }

// Call this directly after the failing call, since later system calls may overwrite the value. In
// a return statement it is evaluated before local destructors run, so the handles they close do
// not disturb it.
Code lastError() { return static_cast<Code>(GetLastError()); }

// Opens a key, closing it when done.
struct Key {
  HKEY k = nullptr;
  // The null check covers an open that failed and left k unset.
  ~Key() {
    if (k) RegCloseKey(k);
  }
};

// The 64-bit view is always asked for, so a 32-bit build would reach the same keys instead of the
// redirected ones. Registry calls return their error directly and do not go through lastError().
Code openKey(Hive hive, const std::string& path, REGSAM access, Key& key) {
  return static_cast<Code>(RegOpenKeyExW(root(hive), Wide(path).c_str(), 0, access | KEY_WOW64_64KEY, &key.k));
}

// A multi-string block: each string and its terminator, then one more.
std::wstring multiString(const std::vector<std::string>& items) {
  // For example {"a", "bc"} becomes a, 0, b, c, 0, 0: six characters, of which the last closes the
  // list.
  std::wstring out;
  for (const auto& s : items) {
    out += Wide(s);
    out += L'\0';
  }
  out += L'\0';
  // An empty list still needs two terminators, because the loop above has written none.
  if (items.empty()) out += L'\0';
  return out;
}

// The reverse of multiString: "a", 0, "bc", 0, 0 gives {"a", "bc"}. An empty string ends the list,
// and max_chars ends it when the terminators are missing. A null pointer gives an empty list.
std::vector<std::string> splitMulti(const wchar_t* p, std::size_t max_chars) {
  std::vector<std::string> out;
  if (!p) return out;
  std::size_t i = 0;
  while (i < max_chars && p[i]) {
    std::size_t start = i;
    while (i < max_chars && p[i]) ++i;
    out.push_back(Narrow(std::wstring_view(p + start, i - start)));
    ++i;
  }
  return out;
}

// QueryServiceConfig2W into a buffer of the size it asks for.
Code queryConfig2(Handle svc, DWORD level, std::vector<unsigned char>& buf) {
  DWORD need = 0;
  buf.assign(256, 0);
  if (QueryServiceConfig2W(sc(svc), level, buf.data(), static_cast<DWORD>(buf.size()), &need)) return kSuccess;
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError();
  buf.assign(need, 0);
  if (!QueryServiceConfig2W(sc(svc), level, buf.data(), need, &need)) return lastError();
  return kSuccess;
}

Code setDescription(Handle svc, const std::string& text) {
  // A local copy is needed because the structure takes a pointer to non-const text.
  std::wstring w = Wide(text);
  SERVICE_DESCRIPTIONW d{w.data()};
  if (!ChangeServiceConfig2W(sc(svc), SERVICE_CONFIG_DESCRIPTION, &d)) return lastError();
  return kSuccess;
}

// Frees what the security conversion functions allocate, which has to go back through LocalFree
// and not through delete.
struct LocalMem {
  void* p = nullptr;
  ~LocalMem() {
    if (p) LocalFree(p);
  }
};

Code securityDescriptor(const std::string& sddl, LocalMem& sd) {
  PSECURITY_DESCRIPTOR psd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl).c_str(), SDDL_REVISION_1, &psd, nullptr)) {
    return lastError();
  }
  // Ownership passes to sd only on success, and the caller's LocalMem then frees the descriptor
  // when it goes out of scope.
  sd.p = psd;
  return kSuccess;
}

struct OwnedHandle {
  HANDLE h = nullptr;
  ~OwnedHandle() { reset(); }
  void reset() {
    // Both failure values are skipped, because CreateFileW and the snapshot call report failure as
    // INVALID_HANDLE_VALUE while most other calls give null. Resetting twice is harmless since h
    // is cleared.
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

struct PipeReader {
  HANDLE pipe;
  std::string* buf;
};

// Thread body for one output pipe of RunProcess. The loop ends when every write end is closed or
// when the read is cancelled. Each thread appends to a string of its own, so no lock is needed.
DWORD WINAPI readPipe(void* arg) {
  auto* r = static_cast<PipeReader*>(arg);
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(r->pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) r->buf->append(chunk, got);
  return 0;
}

// After the program has exited, its output is read for at most this long:
// a process it left behind may hold the pipes open indefinitely.
constexpr DWORD kDrainAfterExitMs = 1000;

}  // namespace

std::wstring Wide(std::string_view s) {
  // The conversion call reports an error for length 0, so empty text is answered here.
  if (s.empty()) return {};
  // The first call only measures and the second one fills. The explicit length means no terminator
  // is counted and embedded nulls survive. With flags 0, invalid UTF-8 turns into replacement
  // characters instead of failing.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  // Same two steps as Wide. An unpaired surrogate, which Windows allows in file names, becomes the
  // replacement character, so such a name does not convert back to the original.
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string Win32Api::ErrorText(Code c) {
  wchar_t buf[512];
  // No arguments are supplied for the %1 style inserts some messages contain, so the system must
  // be told to leave them alone.
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, c, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 512, nullptr);
  // If the English text is not installed, language 0 lets the system choose one. A code without
  // any text comes back as its number, in the form "winapi error #12345".
  if (n == 0) n = FormatMessageW(flags, nullptr, c, 0, buf, 512, nullptr);
  if (n == 0) return "winapi error #" + std::to_string(c);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  return Narrow(std::wstring_view(buf, n));
}

// ---------------------------------------------------------------------------
// Registry

Code Win32Api::RegCreate(Hive hive, const std::string& path) {
  HKEY k = nullptr;
  // Creates missing parent keys as well, and succeeds without touching existing values when the
  // key is already there. The handle is of no further use, so it is closed at once.
  LONG rc = RegCreateKeyExW(root(hive), Wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &k, nullptr);
  if (rc == ERROR_SUCCESS) RegCloseKey(k);
  return static_cast<Code>(rc);
}

Code Win32Api::RegGet(Hive hive, const std::string& path, const std::string& name, RegValue& out) {
  Key key;
  if (Code c = openKey(hive, path, KEY_QUERY_VALUE, key)) return c;
  const std::wstring wname = Wide(name);
  std::vector<unsigned char> buf(512);
  DWORD type = 0;
  LONG rc;
  // The value may grow between two calls, so the read repeats until it fits instead of trusting
  // the first reported size.
  for (;;) {
    DWORD size = static_cast<DWORD>(buf.size());
    rc = RegQueryValueExW(key.k, wname.c_str(), nullptr, &type, buf.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      // On ERROR_MORE_DATA size holds the bytes needed, and four more are added as slack.
      buf.assign(size + 4, 0);
      continue;
    }
    if (rc != ERROR_SUCCESS) return static_cast<Code>(rc);
    buf.resize(size);
    break;
  }
  out = RegValue{};
  out.type = static_cast<RegType>(type);
  const auto* w = reinterpret_cast<const wchar_t*>(buf.data());
  const std::size_t chars = buf.size() / sizeof(wchar_t);
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // Stored strings need not end in a null, so the scan stops at the first null or at the end
      // of the data, whichever comes first.
      std::size_t n = 0;
      while (n < chars && w[n]) ++n;
      out.text = Narrow(std::wstring_view(w, n));
      break;
    }
    case REG_MULTI_SZ: out.texts = splitMulti(w, chars); break;
    case REG_DWORD: {
      std::uint32_t v = 0;
      // Copies no more than was stored: a value of this type with only 2 bytes fills the low half
      // of v and the rest stays 0.
      std::memcpy(&v, buf.data(), std::min<std::size_t>(4, buf.size()));
      out.number = v;
      break;
    }
    case REG_QWORD: {
      std::uint64_t v = 0;
      std::memcpy(&v, buf.data(), std::min<std::size_t>(8, buf.size()));
      out.number = v;
      break;
    }
    default: out.data.assign(buf.begin(), buf.end());
  }
  return kSuccess;
}

Code Win32Api::RegSet(Hive hive, const std::string& path, const std::string& name, const RegValue& v) {
  Key key;
  if (Code c = openKey(hive, path, KEY_SET_VALUE, key)) return c;
  // These locals are declared outside the switch because data points into one of them until
  // RegSetValueExW has run.
  std::wstring wtext;
  std::string bytes;
  const BYTE* data = nullptr;
  DWORD size = 0;
  // Only the low 32 bits of number are written for a Dword.
  std::uint32_t d32 = static_cast<std::uint32_t>(v.number);
  std::uint64_t d64 = v.number;
  switch (v.type) {
    case RegType::String:
    case RegType::ExpandString:
      wtext = Wide(v.text);
      data = reinterpret_cast<const BYTE*>(wtext.c_str());
      // The size is in bytes and must include the terminator: "abc" gives (3 + 1) * 2 = 8.
      size = static_cast<DWORD>((wtext.size() + 1) * sizeof(wchar_t));
      break;
    case RegType::MultiString:
      wtext = multiString(v.texts);
      data = reinterpret_cast<const BYTE*>(wtext.data());
      // Nothing is added here, because multiString has already put the terminators into the text.
      size = static_cast<DWORD>(wtext.size() * sizeof(wchar_t));
      break;
    case RegType::Dword:
      data = reinterpret_cast<const BYTE*>(&d32);
      size = 4;
      break;
    case RegType::Qword:
      data = reinterpret_cast<const BYTE*>(&d64);
      size = 8;
      break;
    default:
      data = reinterpret_cast<const BYTE*>(v.data.data());
      size = static_cast<DWORD>(v.data.size());
  }
  return static_cast<Code>(
      RegSetValueExW(key.k, Wide(name).c_str(), 0, static_cast<DWORD>(v.type), data, size));
}

Code Win32Api::RegRemoveValue(Hive hive, const std::string& path, const std::string& name) {
  Key key;
  if (Code c = openKey(hive, path, KEY_SET_VALUE, key)) return c;
  // Removing a value that does not exist returns the system's not-found code, so the caller
  // decides whether that counts as a failure.
  return static_cast<Code>(RegDeleteValueW(key.k, Wide(name).c_str()));
}

Code Win32Api::RegRemoveKey(Hive hive, const std::string& path) {
  // The system refuses to delete a key that still has subkeys, so callers have to remove the
  // children first.
  return static_cast<Code>(RegDeleteKeyExW(root(hive), Wide(path).c_str(), KEY_WOW64_64KEY, 0));
}

Code Win32Api::RegSubkeys(Hive hive, const std::string& path, std::vector<std::string>& out) {
  Key key;
  if (Code c = openKey(hive, path, KEY_ENUMERATE_SUB_KEYS, key)) return c;
  out.clear();
  for (DWORD i = 0;; ++i) {
    // A key name has at most 255 characters, so 256 leaves room for the terminator.
    wchar_t name[256];
    // Reset on each round, because the call replaces the capacity with the length of the name it
    // returned.
    DWORD n = 256;
    LONG rc = RegEnumKeyExW(key.k, i, name, &n, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return kSuccess;
    if (rc != ERROR_SUCCESS) return static_cast<Code>(rc);
    out.push_back(Narrow(std::wstring_view(name, n)));
  }
}

Code Win32Api::RegValueNames(Hive hive, const std::string& path, std::vector<std::string>& out) {
  Key key;
  if (Code c = openKey(hive, path, KEY_QUERY_VALUE, key)) return c;
  out.clear();
  // A value name can have up to 16,383 characters, far more than a key name, so the buffer lives
  // on the heap and is reused for each index.
  std::vector<wchar_t> name(16384);
  for (DWORD i = 0;; ++i) {
    DWORD n = static_cast<DWORD>(name.size());
    LONG rc = RegEnumValueW(key.k, i, name.data(), &n, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return kSuccess;
    if (rc != ERROR_SUCCESS) return static_cast<Code>(rc);
    out.push_back(Narrow(std::wstring_view(name.data(), n)));
  }
}

// ---------------------------------------------------------------------------
// Service manager

Code Win32Api::ScmConnect(Handle& scm) {
  // Asks first for the right to create services, which Install needs. The handle that results
  // belongs to the caller and goes back through ScmClose.
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  // Without administrator rights services can still be opened and queried.
  if (!h && GetLastError() == ERROR_ACCESS_DENIED) h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!h) return lastError();
  scm = handle(h);
  return kSuccess;
}

Code Win32Api::ScmOpenService(Handle scm, const std::string& name, std::uint32_t access, Handle& svc) {
  // The caller's access mask is passed on unchanged, and svc is written only on success.
  SC_HANDLE h = OpenServiceW(sc(scm), Wide(name).c_str(), access);
  if (!h) return lastError();
  svc = handle(h);
  return kSuccess;
}

Code Win32Api::ScmCreateService(Handle scm, const std::string& name, const ServiceConfig& cfg, Handle& svc) {
  const std::wstring deps = multiString(cfg.dependencies);
  const std::wstring account = Wide(cfg.start_name);
  SC_HANDLE h = CreateServiceW(sc(scm), Wide(name).c_str(), Wide(cfg.display_name).c_str(), SERVICE_ALL_ACCESS,
                               cfg.service_type, cfg.start_type, cfg.error_control, Wide(cfg.binary_path).c_str(),
                               nullptr, nullptr, cfg.dependencies.empty() ? nullptr : deps.c_str(),
                               account.empty() ? nullptr : account.c_str(), nullptr);
  if (!h) return lastError();
  if (!cfg.description.empty()) {
    // The description cannot be given at creation and needs a second call. If that fails the
    // handle is closed here, since svc has not been set and the caller would have nothing to
    // close.
    if (Code c = setDescription(handle(h), cfg.description)) {
      CloseServiceHandle(h);
      return c;
    }
  }
  svc = handle(h);
  return kSuccess;
}

Code Win32Api::ScmQueryConfig(Handle svc, ServiceConfig& out) {
  DWORD need = 0;
  std::vector<unsigned char> buf(1024);
  if (!QueryServiceConfigW(sc(svc), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                           static_cast<DWORD>(buf.size()), &need)) {
    // The first buffer suits ordinary services. Only the too-small error leads to a second try,
    // with exactly the size the system asked for.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError();
    buf.assign(need, 0);
    if (!QueryServiceConfigW(sc(svc), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), need, &need)) {
      return lastError();
    }
  }
  // The text pointers in q lead into buf, so everything is converted to owned strings before the
  // function returns.
  const auto* q = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
  out = ServiceConfig{};
  out.service_type = q->dwServiceType;
  out.start_type = q->dwStartType;
  out.error_control = q->dwErrorControl;
  out.binary_path = q->lpBinaryPathName ? Narrow(q->lpBinaryPathName) : "";
  out.dependencies = splitMulti(q->lpDependencies, buf.size() / sizeof(wchar_t));
  out.start_name = q->lpServiceStartName ? Narrow(q->lpServiceStartName) : "";
  out.display_name = q->lpDisplayName ? Narrow(q->lpDisplayName) : "";
  std::vector<unsigned char> dbuf;
  // A description that cannot be read is left empty and does not fail the query.
  if (queryConfig2(svc, SERVICE_CONFIG_DESCRIPTION, dbuf) == kSuccess) {
    const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(dbuf.data());
    if (d->lpDescription) out.description = Narrow(d->lpDescription);
  }
  return kSuccess;
}

Code Win32Api::ScmChangeConfig(Handle svc, const ServiceConfig& cfg) {
  // Passed even when the list is empty, unlike at creation: the empty block removes existing
  // dependencies, while a null pointer would leave them in place.
  const std::wstring deps = multiString(cfg.dependencies);
  const std::wstring account = Wide(cfg.start_name);
  // The local system account takes an empty password; another account's
  // password is left as it is.
  const bool system = CompareStringOrdinal(account.c_str(), -1, L"LocalSystem", -1, TRUE) == CSTR_EQUAL;
  if (!ChangeServiceConfigW(sc(svc), cfg.service_type, cfg.start_type, cfg.error_control,
                            Wide(cfg.binary_path).c_str(), nullptr, nullptr, deps.c_str(),
                            account.empty() ? nullptr : account.c_str(), system ? L"" : nullptr,
                            Wide(cfg.display_name).c_str())) {
    return lastError();
  }
  // The description is not part of the main configuration, so it follows in its own call, and an
  // empty one clears the old text. At this point the other settings have already been changed.
  return setDescription(svc, cfg.description);
}

Code Win32Api::ScmQueryFailureActions(Handle svc, FailureActions& out) {
  std::vector<unsigned char> buf;
  if (Code c = queryConfig2(svc, SERVICE_CONFIG_FAILURE_ACTIONS, buf)) return c;
  const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
  out = FailureActions{};
  out.reset_period_s = fa->dwResetPeriod;
  // The array lies inside buf, so each action is copied out. The pointer is checked because a
  // service without actions has none.
  for (DWORD i = 0; fa->lpsaActions && i < fa->cActions; ++i) {
    out.actions.push_back({static_cast<std::uint32_t>(fa->lpsaActions[i].Type), fa->lpsaActions[i].Delay});
  }
  return kSuccess;
}

Code Win32Api::ScmSetFailureActions(Handle svc, const FailureActions& in) {
  std::vector<SC_ACTION> actions;
  for (const auto& a : in.actions) actions.push_back({static_cast<SC_ACTION_TYPE>(a.type), a.delay_ms});
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = in.reset_period_s;
  fa.cActions = static_cast<DWORD>(actions.size());
  fa.lpsaActions = actions.empty() ? nullptr : actions.data();
  if (!ChangeServiceConfig2W(sc(svc), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return lastError();
  return kSuccess;
}

Code Win32Api::ScmQueryFailureFlag(Handle svc, bool& on) {
  std::vector<unsigned char> buf;
  if (Code c = queryConfig2(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, buf)) return c;
  // This flag decides whether the recovery actions also run when the service stops by itself with
  // an error code, and not only when its process dies.
  on = reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buf.data())->fFailureActionsOnNonCrashFailures != 0;
  return kSuccess;
}

Code Win32Api::ScmSetFailureFlag(Handle svc, bool on) {
  SERVICE_FAILURE_ACTIONS_FLAG f{on ? TRUE : FALSE};
  if (!ChangeServiceConfig2W(sc(svc), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &f)) return lastError();
  return kSuccess;
}

// Success means that the start was accepted, not that the service is running yet. ScmQueryState
// tells when it has got there.
Code Win32Api::ScmStart(Handle svc) { return StartServiceW(sc(svc), 0, nullptr) ? kSuccess : lastError(); }

Code Win32Api::ScmStop(Handle svc) {
  SERVICE_STATUS st{};
  // Only delivers the stop request. The service may still be stopping when this returns, so a
  // caller that needs it gone has to poll the state.
  return ControlService(sc(svc), SERVICE_CONTROL_STOP, &st) ? kSuccess : lastError();
}

Code Win32Api::ScmQueryState(Handle svc, std::uint32_t& state) {
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(sc(svc), &st)) return lastError();
  state = st.dwCurrentState;
  return kSuccess;
}

// Marks the service for deletion. The entry disappears once the service has stopped and all open
// handles to it are closed, so a handle kept too long delays a new installation under the same
// name.
Code Win32Api::ScmDelete(Handle svc) { return DeleteService(sc(svc)) ? kSuccess : lastError(); }

void Win32Api::ScmClose(Handle h) { CloseServiceHandle(sc(h)); }

// ---------------------------------------------------------------------------
// Adapters

Code Win32Api::AdapterAddresses(std::uint32_t& size, std::vector<AdapterEntry>& out) {
  std::vector<unsigned char> buf(size);
  ULONG len = size;
  ULONG rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &len);
  // The buffer size is the caller's to manage. If 15,000 bytes are offered and 20,000 are needed,
  // size becomes 20,000 and the caller repeats the call with it.
  if (rc == ERROR_BUFFER_OVERFLOW) {
    size = len;
    return kBufferOverflow;
  }
  if (rc != ERROR_SUCCESS) return rc;
  out.clear();
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    AdapterEntry e;
    e.name = a->AdapterName ? a->AdapterName : "";
    e.oper_status = static_cast<std::uint32_t>(a->OperStatus);
    e.if_type = a->IfType;
    for (auto* g = a->FirstGatewayAddress; g; g = g->Next) {
      if (!g->Address.lpSockaddr || g->Address.iSockaddrLength <= 0) continue;
      // Keeps the raw socket address as bytes, because the list it points into is freed with buf.
      // The address family is still inside, for the caller to decode.
      e.gateways.push_back({std::string(reinterpret_cast<const char*>(g->Address.lpSockaddr),
                                        static_cast<std::size_t>(g->Address.iSockaddrLength))});
    }
    out.push_back(std::move(e));
  }
  return kSuccess;
}

// ---------------------------------------------------------------------------
// Sessions, token, names, folders

std::uint32_t Win32Api::ActiveConsoleSessionId() { return WTSGetActiveConsoleSessionId(); }

Code Win32Api::SessionUserName(std::uint32_t session, std::string& out) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &buf, &bytes)) {
    return lastError();
  }
  // A session nobody is logged on to gives an empty name with success, so callers must test the
  // text as well as the code.
  out = buf ? Narrow(buf) : "";
  if (buf) WTSFreeMemory(buf);
  return kSuccess;
}

Code Win32Api::TokenElevated(bool& out) {
  OwnedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.h)) return lastError();
  TOKEN_ELEVATION e{};
  DWORD n = 0;
  if (!GetTokenInformation(token.h, TokenElevation, &e, sizeof e, &n)) return lastError();
  out = e.TokenIsElevated != 0;
  return kSuccess;
}

Code Win32Api::ComputerName(std::string& out) {
  DWORD n = 0;
  // Meant to fail: with no buffer it reports ERROR_MORE_DATA and sets n to the size including the
  // terminator. The second call sets n without it, so "host7" gives 6 and then 5, and the resize
  // drops the spare null.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (GetLastError() != ERROR_MORE_DATA) return lastError();
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return lastError();
  buf.resize(n);
  out = Narrow(buf);
  return kSuccess;
}

Code Win32Api::ModulePath(std::string& out) {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return lastError();
  // On truncation the call fills the buffer and returns its full size, so a length equal to the
  // size means a cut path and not a valid one.
  if (n >= buf.size()) return ERROR_INSUFFICIENT_BUFFER;
  buf.resize(n);
  out = Narrow(buf);
  return kSuccess;
}

Code Win32Api::KnownFolder(Folder f, std::string& out) {
  PWSTR p = nullptr;
  const KNOWNFOLDERID* id = &FOLDERID_ProgramFiles;
  switch (f) {
    case Folder::ProgramData:
      id = &FOLDERID_ProgramData;
      break;
    case Folder::ProgramFiles:
      id = &FOLDERID_ProgramFiles;
      break;
    case Folder::ProgramFilesX86:
      id = &FOLDERID_ProgramFilesX86;
      break;
    case Folder::UserProfiles:
      id = &FOLDERID_UserProfiles;
      break;
  }
  HRESULT hr = SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &p);
  if (FAILED(hr)) {
    if (p) CoTaskMemFree(p);
    // Unwraps a Win32 error from its HRESULT, so that callers can compare it with ordinary codes:
    // 0x80070002 becomes 2. Any other HRESULT is passed on whole.
    return HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<Code>(hr);
  }
  out = Narrow(p);
  CoTaskMemFree(p);
  return kSuccess;
}

Code Win32Api::SystemDirectory(std::string& out) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  // Zero is a failure with a last error. A value above MAX_PATH is the size that would have been
  // needed, and no last error belongs to it.
  if (n == 0 || n > MAX_PATH) return n == 0 ? lastError() : kBufferOverflow;
  out = Narrow(std::wstring_view(buf, n));
  return kSuccess;
}

// ---------------------------------------------------------------------------
// Files

Code Win32Api::CreateDirectorySddl(const std::string& path, const std::string& sddl) {
  // With no descriptor the folder inherits its access from the parent. In both branches an
  // existing folder is an error and keeps the access list it has.
  if (sddl.empty()) return CreateDirectoryW(Wide(path).c_str(), nullptr) ? kSuccess : lastError();
  LocalMem sd;
  if (Code c = securityDescriptor(sddl, sd)) return c;
  // The access list is given at creation, so the folder never exists with the inherited one.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.p, FALSE};
  return CreateDirectoryW(Wide(path).c_str(), &sa) ? kSuccess : lastError();
}

Code Win32Api::SetPathSddl(const std::string& path, const std::string& sddl) {
  LocalMem sd;
  if (Code c = securityDescriptor(sddl, sd)) return c;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted)) return lastError();
  std::wstring w = Wide(path);
  // The protected flag cuts off entries inherited from the parent folder, so only those of the
  // given list apply. Owner and group are passed as null and stay as they are.
  return static_cast<Code>(SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                 nullptr, nullptr, dacl, nullptr));
}

Code Win32Api::SetPathOwner(const std::string& path, const std::string& sid) {
  PSID owner = nullptr;
  if (!ConvertStringSidToSidW(Wide(sid).c_str(), &owner)) return lastError();
  std::wstring w = Wide(path);
  // Changes the owner alone and leaves the access list to SetPathSddl. The SID was allocated by
  // the conversion above and is freed on success and failure alike.
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr,
                                   nullptr);
  LocalFree(owner);
  return static_cast<Code>(rc);
}

Code Win32Api::GetPathSddl(const std::string& path, std::string& sddl) {
  PSECURITY_DESCRIPTOR psd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   nullptr, nullptr, &psd);
  if (rc != ERROR_SUCCESS) return rc;
  // Takes ownership before the conversion, so the descriptor is freed on its failure path too.
  // Only the access list was asked for, so the text carries neither owner nor group.
  LocalMem sd{psd};
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(psd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                            nullptr)) {
    return lastError();
  }
  LocalMem t{text};
  sddl = Narrow(text);
  return kSuccess;
}

Code Win32Api::RemoveFile(const std::string& path) { return DeleteFileW(Wide(path).c_str()) ? kSuccess : lastError(); }

std::uint32_t Win32Api::DriveType(const std::string& root_path) { return GetDriveTypeW(Wide(root_path).c_str()); }

namespace {

// Opens path itself, never what a reparse point there leads to.
HANDLE openNoFollow(const std::wstring& path, DWORD access) {
  // Backup semantics are what allows a directory to be opened at all. Full sharing keeps this
  // handle from getting in the way of other programs. On failure the result is
  // INVALID_HANDLE_VALUE, which both callers turn into null.
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

Code infoOf(HANDLE h, PathInfo& out) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(h, &fi)) return lastError();
  out.directory = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.reparse = (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  out.links = fi.nNumberOfLinks;
  // Joins the two halves: high 1 and low 5 give 4,294,967,301 bytes.
  out.size = (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  out.volume = fi.dwVolumeSerialNumber;
  // Two paths lead to the same file when both the volume and this index agree; the index alone is
  // unique only within its volume.
  out.index = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return kSuccess;
}

// A new file with the access list of sddl (empty: inherited).
Code createNew(const std::wstring& path, const std::string& sddl, OwnedHandle& out) {
  // Must live until CreateFileW has returned, because sa points to its memory.
  LocalMem sd;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (!sddl.empty()) {
    if (Code c = securityDescriptor(sddl, sd)) return c;
    sa.lpSecurityDescriptor = sd.p;
  }
  // CREATE_NEW fails when anything already has this name, so an existing file is never opened or
  // overwritten. Share mode 0 keeps others from opening the file until the handle is closed.
  out.h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out.h == INVALID_HANDLE_VALUE) {
    out.h = nullptr;
    return lastError();
  }
  return kSuccess;
}

Code writeAll(HANDLE h, const char* p, std::size_t n) {
  while (n > 0) {
    // WriteFile counts in 32 bits, so a size_t length is cut into pieces of at most 1 MiB: 2.5 MiB
    // goes out as 1, 1 and 0.5. The loop advances by what was really written.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 20)), wrote = 0;
    if (!WriteFile(h, p, chunk, &wrote, nullptr)) return lastError();
    p += wrote;
    n -= wrote;
  }
  return kSuccess;
}

}  // namespace

Code Win32Api::PathInfoOf(const std::string& path, PathInfo& out) {
  OwnedHandle h;
  // Asking for the attributes alone works even on files whose contents the caller may not read.
  h.h = openNoFollow(Wide(path), FILE_READ_ATTRIBUTES);
  if (h.h == INVALID_HANDLE_VALUE) {
    h.h = nullptr;
    return lastError();
  }
  return infoOf(h.h, out);
}

Code Win32Api::ReadNoFollow(const std::string& path, std::uint64_t limit, PathInfo& info, std::string& out) {
  OwnedHandle h;
  h.h = openNoFollow(Wide(path), GENERIC_READ);
  if (h.h == INVALID_HANDLE_VALUE) {
    h.h = nullptr;
    return lastError();
  }
  // Taken from the same handle as the data, so both describe one file even if the path is given to
  // another in between.
  if (Code c = infoOf(h.h, info)) return c;
  out.clear();
  // A folder or a reparse point counts as success with no data, so callers must look at info
  // before they use out.
  if (info.directory || info.reparse) return kSuccess;
  char buf[65536];
  // Reads up to one byte past the limit, so that an oversized file can be told from one that just
  // fits. With limit 10 a 50-byte file yields 11 bytes and a 10-byte file yields 10; the caller
  // compares the size with its limit.
  while (out.size() <= limit) {
    DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(sizeof buf, limit + 1 - out.size())), got = 0;
    if (!ReadFile(h.h, buf, want, &got, nullptr)) return lastError();
    if (got == 0) break;
    out.append(buf, got);
  }
  return kSuccess;
}

Code Win32Api::CreateNewFile(const std::string& path, const std::string& sddl, const std::string& data) {
  OwnedHandle h;
  if (Code c = createNew(Wide(path), sddl, h)) return c;
  if (Code c = writeAll(h.h, data.data(), data.size())) return c;
  // Success is returned only after the data has been flushed to the disk, which matters when the
  // caller goes on to move this file over another with MoveReplace.
  return FlushFileBuffers(h.h) ? kSuccess : lastError();
}

Code Win32Api::CopyToNewFile(const std::string& src, const std::string& dst, const std::string& sddl) {
  OwnedHandle in;
  // Sharing only reads means that nobody can open the source for writing or deletion during the
  // copy. If a writer already has it open, this open fails.
  in.h = CreateFileW(Wide(src).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in.h == INVALID_HANDLE_VALUE) {
    in.h = nullptr;
    return lastError();
  }
  OwnedHandle out;
  // Created after the source is open, so a missing or locked source leaves no empty destination
  // behind.
  if (Code c = createNew(Wide(dst), sddl, out)) return c;
  std::vector<char> buf(1 << 20);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) return lastError();
    if (got == 0) break;
    if (Code c = writeAll(out.h, buf.data(), got)) return c;
  }
  return FlushFileBuffers(out.h) ? kSuccess : lastError();
}

Code Win32Api::MoveReplace(const std::string& from, const std::string& to) {
  // Write-through makes the call wait until the move has reached the disk. Copying is not allowed
  // as a fallback, so a move to another volume fails instead of becoming a slow copy.
  return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? kSuccess
             : lastError();
}

Code Win32Api::ListFolder(const std::string& path, std::vector<FolderEntry>& out) {
  out.clear();
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(Wide(path + "\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  do {
    std::wstring_view n = fd.cFileName;
    // In a do-while loop, continue jumps to the condition, so the next entry is still fetched.
    if (n == L"." || n == L"..") continue;
    FolderEntry e;
    e.name = Narrow(n);
    e.directory = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.reparse = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out.push_back(std::move(e));
  } while (FindNextFileW(h, &fd));
  // Saved before FindClose, which could change it. Running out of entries is the normal end; any
  // other code means that the listing in out is incomplete.
  Code c = GetLastError();
  FindClose(h);
  return c == ERROR_NO_MORE_FILES ? kSuccess : c;
}

namespace {

// The file-handle counterpart of sc(): turns the seam's Handle back into the system's pointer
// type.
HANDLE fh(Handle h) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h)); }

std::int64_t fileTime(const FILETIME& ft) {
  // The halves are joined unsigned, so a low half with its top bit set does not spread its sign
  // into the high half.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

Code Win32Api::ListDirectory(const std::string& dir, std::vector<DirItem>& out) {
  out.clear();
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(Wide(dir + "\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  do {
    DirItem e;
    // Unlike ListFolder, this keeps the "." and ".." entries, so callers have to skip them. The
    // link count, volume and index are not part of a directory listing and come only from
    // StatHandle.
    e.name = Narrow(fd.cFileName);
    e.stat.directory = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.stat.reparse = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    e.stat.device = (fd.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0;
    e.stat.read_only = (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    e.stat.size = (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    e.stat.mod = fileTime(fd.ftLastWriteTime);
    out.push_back(std::move(e));
  } while (FindNextFileW(h, &fd));
  const DWORD err = GetLastError();
  FindClose(h);
  return err == ERROR_NO_MORE_FILES ? kSuccess : static_cast<Code>(err);
}

Code Win32Api::StatHandle(Handle file, FileStat& st) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(fh(file), &fi)) return lastError();
  st = FileStat{};
  st.directory = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  st.reparse = (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // Consoles, pipes and the like may lack the device attribute, so anything that is not a disk
  // file counts as a device too.
  st.device = (fi.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 || GetFileType(fh(file)) != FILE_TYPE_DISK;
  st.read_only = (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  st.links = fi.nNumberOfLinks;
  st.size = (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  st.mod = fileTime(fi.ftLastWriteTime);
  st.volume = fi.dwVolumeSerialNumber;
  st.index = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return kSuccess;
}

Code Win32Api::OpenNoFollow(const std::string& path, Handle& file, FileStat& st) {
  file = kNoHandle;
  // The access asked for covers the later work on this handle: reading for ReadAt, DELETE for
  // RenameHandle and DeleteHandle, and attribute writing for SetReadOnlyHandle. A file whose
  // access list refuses one of them cannot be opened here.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  file = static_cast<Handle>(reinterpret_cast<std::uintptr_t>(h));
  // A handle that cannot be described is closed again, so on every failure file is kNoHandle and
  // the caller has nothing to release.
  if (Code c = StatHandle(file, st)) {
    CloseHandle(h);
    file = kNoHandle;
    return c;
  }
  return kSuccess;
}

Code Win32Api::ReadAt(Handle file, std::uint64_t offset, std::uint32_t n, std::string& out) {
  out.resize(n);
  OVERLAPPED ov{};
  // The position travels with the call, so reads do not depend on what an earlier read left
  // behind. An offset of 5 GiB is split into a high part of 1 and a low part of 0x40000000.
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(fh(file), out.data(), n, &got, &ov)) {
    const DWORD err = GetLastError();
    out.clear();
    // With an explicit offset, a read at or past the end is reported as an error. It is turned
    // into success with empty data, which CopyHandleToNewFile takes as its end mark.
    return err == ERROR_HANDLE_EOF ? kSuccess : static_cast<Code>(err);
  }
  out.resize(got);
  return kSuccess;
}

Code Win32Api::RenameHandle(Handle file, const std::string& to) {
  const std::wstring w = Wide(to);
  // The name follows the fixed structure in one block, so the buffer holds both and the
  // terminator.
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + (w.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  // An existing file at the target is replaced, so a caller that wants to keep it must choose a
  // free name first.
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  // Counted in bytes and without the terminator: "C:\a" has 4 characters and gives 8.
  info->FileNameLength = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  if (!SetFileInformationByHandle(fh(file), FileRenameInfo, info, static_cast<DWORD>(buf.size()))) return lastError();
  return kSuccess;
}

Code Win32Api::DeleteHandle(Handle file) {
  FILE_DISPOSITION_INFO info{};
  // Only marks the file. It goes away when its last handle is closed, so the caller still has to
  // call CloseFile.
  info.DeleteFile = TRUE;
  return SetFileInformationByHandle(fh(file), FileDispositionInfo, &info, sizeof info) ? kSuccess : lastError();
}

Code Win32Api::SetReadOnlyHandle(Handle file, bool on) {
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(fh(file), FileBasicInfo, &info, sizeof info)) return lastError();
  DWORD attrs = info.FileAttributes;
  attrs = on ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  // An attribute value of 0 means "no change" here. A file whose only attribute is read-only would
  // come to 0 when it is cleared and keep the flag, so the explicit normal attribute is written
  // instead.
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  // Zero times leave them as they are.
  FILE_BASIC_INFO set{};
  set.FileAttributes = attrs;
  return SetFileInformationByHandle(fh(file), FileBasicInfo, &set, sizeof set) ? kSuccess : lastError();
}

Code Win32Api::CopyHandleToNewFile(Handle file, const std::string& dst, const std::string& sddl) {
  OwnedHandle out;
  if (Code c = createNew(Wide(dst), sddl, out)) return c;
  std::string buf;
  for (std::uint64_t off = 0;;) {
    if (Code c = ReadAt(file, off, 1u << 20, buf)) return c;
    if (buf.empty()) break;
    if (Code c = writeAll(out.h, buf.data(), buf.size())) return c;
    // Advances by the bytes really read, so a short read neither skips nor repeats data. The
    // handle stays open and remains the caller's.
    off += buf.size();
  }
  return FlushFileBuffers(out.h) ? kSuccess : lastError();
}

void Win32Api::CloseFile(Handle file) {
  if (file != kNoHandle) CloseHandle(fh(file));
}

Code Win32Api::AttributesOf(const std::string& path, std::uint32_t& attrs) {
  DWORD a = GetFileAttributesW(Wide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return lastError();
  attrs = a;
  return kSuccess;
}

Code Win32Api::SetAttributesOf(const std::string& path, std::uint32_t attrs) {
  // Replaces the whole set of attributes, so to change one flag a caller starts from what
  // AttributesOf returned.
  return SetFileAttributesW(Wide(path).c_str(), attrs) ? kSuccess : lastError();
}

// ---------------------------------------------------------------------------
// Processes

Code Win32Api::RunProcess(const ProcessSpec& spec, ProcessOutcome& out) {
  const std::wstring app = Wide(spec.application);
  // Not const, because CreateProcessW may write into the command line while it parses it.
  std::wstring cmdline = Wide(spec.command_line);
  const std::wstring dir = Wide(spec.directory);
  PROCESS_INFORMATION pi{};

  // Without waiting, the program gets no pipes and no job, so it can outlive this process, and out
  // is left untouched. Closing both handles only gives up access to it.
  if (!spec.wait) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
      return lastError();
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return kSuccess;
  }

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  OwnedHandle out_r, out_w, err_r, err_w, nul;
  if (!CreatePipe(&out_r.h, &out_w.h, &inherit, 0) || !CreatePipe(&err_r.h, &err_w.h, &inherit, 0)) {
    return lastError();
  }
  // The pipes were created inheritable for the sake of their write ends; the read ends stay with
  // this process.
  SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
  // A program that tries to read its input meets the end at once instead of waiting for someone to
  // type.
  nul.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul.h == INVALID_HANDLE_VALUE) return lastError();

  // Only these three handles go to the child, so two runs at once never
  // hold each other's pipes open.
  SIZE_T attr_size = 0;
  // The first call only reports the size of the list and is expected to fail; the second one
  // builds it in the buffer.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return lastError();
  // The list keeps a pointer to this array and no copy, so the array has to live until
  // CreateProcessW has returned.
  HANDLE handles[3] = {nul.h, out_w.h, err_w.h};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                 nullptr)) {
    Code c = lastError();
    DeleteProcThreadAttributeList(attrs);
    return c;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = out_w.h;
  si.StartupInfo.hStdError = err_w.h;
  si.lpAttributeList = attrs;
  // The child starts suspended inside a job, so that everything it starts
  // belongs to the job too and ends with it at the time limit (or when this
  // process goes).
  OwnedHandle job;
  job.h = CreateJobObjectW(nullptr, nullptr);
  if (!job.h) {
    Code c = lastError();
    DeleteProcThreadAttributeList(attrs);
    return c;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // The job handle is also closed when this function returns, so helpers the program left running
  // end then, even after a normal exit.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  BOOL ok = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // Saved before the clean-up below, whose calls could replace the last error.
  Code start_error = ok ? kSuccess : lastError();
  DeleteProcThreadAttributeList(attrs);
  // This process must give up its copies of the write ends. While it held them, the reader threads
  // would never see the end of the output.
  out_w.reset();
  err_w.reset();
  nul.reset();
  if (!ok) return start_error;
  OwnedHandle process{pi.hProcess}, thread{pi.hThread};
  if (!AssignProcessToJobObject(job.h, process.h)) {
    Code c = lastError();
    // The child is still suspended and has run nothing, so ending it here leaves no half-done work
    // behind.
    TerminateProcess(process.h, 1);
    return c;
  }
  ResumeThread(thread.h);

  out = ProcessOutcome{};
  // Each pipe has its own thread, because a child that fills one pipe while nobody empties it
  // would block and never exit.
  PipeReader readers[2] = {{out_r.h, &out.out}, {err_r.h, &out.err}};
  OwnedHandle threads[2];
  for (int i = 0; i < 2; ++i) threads[i].h = CreateThread(nullptr, 0, readPipe, &readers[i], 0, nullptr);

  // A negative limit means no limit, while 0 checks once and then treats a running program as
  // timed out.
  DWORD wait = spec.limit_ms < 0 ? INFINITE : static_cast<DWORD>(spec.limit_ms);
  if (WaitForSingleObject(process.h, wait) == WAIT_TIMEOUT) {
    TerminateJobObject(job.h, 1);
    // Termination is only requested by the call above. Waiting for it keeps GetExitCodeProcess
    // from reporting a process that is still active.
    WaitForSingleObject(process.h, INFINITE);
    out.timed_out = true;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  out.exit_code = code;

  HANDLE th[2] = {threads[0].h, threads[1].h};
  // The threads write into out and use local handles, so they have to finish before the return.
  // After a second the blocked reads are cancelled, and what was read until then is kept.
  if (WaitForMultipleObjects(2, th, TRUE, kDrainAfterExitMs) == WAIT_TIMEOUT) {
    for (HANDLE t : th) CancelSynchronousIo(t);
    WaitForMultipleObjects(2, th, TRUE, INFINITE);
  }
  return kSuccess;
}

Code Win32Api::Processes(std::vector<ProcessEntry>& out) {
  OwnedHandle snap;
  snap.h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap.h == INVALID_HANDLE_VALUE) return lastError();
  out.clear();
  PROCESSENTRY32W pe{};
  // The size must be set before the first call, or the system rejects the structure.
  pe.dwSize = sizeof pe;
  for (BOOL more = Process32FirstW(snap.h, &pe); more; more = Process32NextW(snap.h, &pe)) {
    ProcessEntry e;
    e.pid = pe.th32ProcessID;
    e.parent_pid = pe.th32ParentProcessID;
    // This is the file name without its folder; ProcessImagePath gives the full path for a pid.
    e.exe_name = Narrow(pe.szExeFile);
    out.push_back(std::move(e));
  }
  return kSuccess;
}

Code Win32Api::ProcessImagePath(std::uint32_t pid, std::string& out) {
  OwnedHandle p;
  // The limited right is granted for more processes than the full query right, including elevated
  // ones seen from a normal account. A process that has ended since the listing gives an error.
  p.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p.h) return lastError();
  std::vector<wchar_t> path(32768);
  // Goes in as the capacity in characters and comes back as the length without the terminator.
  DWORD n = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(p.h, 0, path.data(), &n)) return lastError();
  out = Narrow(std::wstring_view(path.data(), n));
  return kSuccess;
}

// Milliseconds since the system started, in 64 bits, so it does not wrap after 49.7 days as the
// 32-bit counter does.
std::uint64_t Win32Api::TickCount() { return GetTickCount64(); }

int Win32Api::SystemMetric(int index) { return GetSystemMetrics(index); }

}  // namespace vigrel::platform::windows
