#pragma once
// The local API's connection handling (inside the localapi folder only).
#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"

namespace httplib {
class Server;
}

namespace vigrel::localapi {

// The whole request — line, headers and body — must arrive within this
// time of the connection being accepted (not per read).
inline constexpr std::chrono::seconds kRequestDeadline{5};
// Connections still sending their request, per client address and in all.
inline constexpr std::size_t kPerClient = 16;
inline constexpr std::size_t kMaxPending = 256;
// What a request may hold; the report reads 8 KiB of the body.
inline constexpr std::size_t kBodyLimit = 64 * 1024;
inline constexpr std::size_t kHeaderLimit = 8 * 1024;
inline constexpr std::size_t kRequestLimit = kHeaderLimit + kBodyLimit;
// Workers answering complete requests.
inline constexpr int kWorkers = 4;

// Whether b holds a whole request (or so much that the parser will refuse
// it), so a worker can answer it without waiting on the client.
bool RequestComplete(std::string_view b);

// Listens on host:port and answers with the routes set on the server until
// stop; routes receives the bound port.
vigrel::Status ServeHTTP(std::stop_token stop, const std::string& host, int port,
                         const std::function<void(httplib::Server&, int port)>& routes,
                         const std::function<void(int)>& bound);

}  // namespace vigrel::localapi
