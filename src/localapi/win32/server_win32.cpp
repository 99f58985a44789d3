// The local API's listener on Windows: cpp-httplib's own accept loop and
// worker pool. Each read waits at most the request deadline; the Linux
// listener's whole-request deadline and per-client limit have no Windows
// counterpart yet.
#include <httplib.h>

#include <thread>

#include "localapi/server.h"

namespace vigrel::localapi {

vigrel::Status ServeHTTP(std::stop_token stop, const std::string& host, int port,
                         const std::function<void(httplib::Server&, int port)>& routes,
                         const std::function<void(int)>& bound) {
  httplib::Server srv;
  srv.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  srv.set_read_timeout(kRequestDeadline);
  srv.set_write_timeout(kRequestDeadline);
  srv.set_payload_max_length(kBodyLimit);
  int actual = port;
  if (port == 0) {
    actual = srv.bind_to_any_port(host);
    if (actual < 0) return Fail(Error("cannot bind"));
  } else if (!srv.bind_to_port(host, port)) {
    return Fail(Error("cannot bind"));
  }
  routes(srv, actual);
  if (bound) bound(actual);
  std::stop_callback onStop(stop, [&srv] { srv.stop(); });
  if (!stop.stop_requested()) srv.listen_after_bind();
  return Ok();
}

}  // namespace vigrel::localapi
