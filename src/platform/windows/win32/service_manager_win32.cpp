// The service control manager: the dispatcher connects this process's one
// service, the control handler turns the manager's requests into controls
// for the service body, and the body's reports become SetServiceStatus.
#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "platform/service_manager.h"

namespace vigrel::platform {
namespace {

// The dispatcher's callbacks take no context: the one dispatch running.
struct Dispatch {
  // Holds the converted name for the whole dispatch, since the service table and the handler
  // registration both point into it.
  std::wstring name;
  ServiceBody* body = nullptr;
  ServiceControls controls;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
};
Dispatch* g_dispatch = nullptr;

// Runs on the dispatcher's thread, so it only queues the control for the body and returns at once.
// The context is the pointer given at registration. Unknown controls must be answered with
// ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI onControl(DWORD control, DWORD, void*, void* context) {
  auto* d = static_cast<Dispatch*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      d->controls.Push(ServiceControl::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      d->controls.Push(ServiceControl::Shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      d->controls.Push(ServiceControl::Interrogate);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void report(Dispatch& d, const ServiceReport& r) {
  d.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  d.status.dwCurrentState = r.state;
  // While the body does not accept a stop, the mask is 0 and the manager sends neither stop nor
  // shutdown.
  d.status.dwControlsAccepted = r.accepts_stop ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  const bool pending = r.state == ServiceStartPending || r.state == ServiceStopPending;
  d.status.dwWaitHint = pending ? 30'000 : 0;
  // The manager takes a rising checkpoint as progress during a pending state. Three start-pending
  // reports in a row send 1, 2 and 3, and the running report after them sends 0.
  if (pending) ++d.status.dwCheckPoint; else d.status.dwCheckPoint = 0;
  SetServiceStatus(d.handle, &d.status);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Dispatch& d = *g_dispatch;
  d.handle = RegisterServiceCtrlHandlerExW(d.name.c_str(), onControl, &d);
  // Without a status handle no state can be reported, so the body is not started.
  if (!d.handle) return;
  ServiceExit exit = d.body->Execute(d.controls, [&d](const ServiceReport& r) { report(d, r); });
  // The body reports stop-pending and ends; the final state carries the
  // exit code (a service-specific one for a failed run).
  d.status.dwWin32ExitCode = exit.service_specific ? ERROR_SERVICE_SPECIFIC_ERROR : exit.code;
  d.status.dwServiceSpecificExitCode = exit.service_specific ? exit.code : 0;
  // Must stay the last step: once the stopped state is reported, the dispatcher in Dispatch may
  // return and the object behind d goes out of scope.
  report(d, ServiceReport{ServiceStopped, false});
}

// A service process is started by services.exe.
bool parentIsServiceManager() {
  DWORD self = GetCurrentProcessId(), parent = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  std::wstring parent_name;
  for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == self) parent = pe.th32ParentProcessID;
  }
  // A second pass is needed because the parent may be listed before this process. If no parent was
  // found the loop is skipped, the name stays empty and the answer is false.
  for (BOOL more = Process32FirstW(snap, &pe); parent && more; more = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == parent) parent_name = pe.szExeFile;
  }
  CloseHandle(snap);
  return _wcsicmp(parent_name.c_str(), L"services.exe") == 0;
}

std::wstring wide(std::string_view s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

class ScmServiceManager final : public ServiceManager {
 public:
  bool IsService() override {
    static const bool is = parentIsServiceManager();
    return is;
  }

  Status Dispatch(std::string_view name, ServiceBody& body) override {
    struct Dispatch d;
    d.name = wide(name);
    d.body = &body;
    // Set before the dispatcher starts, because serviceMain finds its state only through this
    // pointer. The call below then blocks until the service has stopped, which keeps the local d
    // alive for both callbacks.
    g_dispatch = &d;
    SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
    BOOL ok = StartServiceCtrlDispatcherW(table);
    // Read straight after the call, before anything else can change the thread's last error.
    DWORD err = ok ? 0 : GetLastError();
    g_dispatch = nullptr;
    if (!ok) return Failf("service control dispatcher: error {}", err);
    return Ok();
  }
};

}  // namespace

ServiceManager& NativeServiceManager() {
  static ScmServiceManager m;
  return m;
}

}  // namespace vigrel::platform
