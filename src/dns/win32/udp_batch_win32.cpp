// Windows has no batch calls for UDP sockets: one datagram per call.
#include <winsock2.h>
#include <mstcpip.h>

#include "dns/udp_batch.h"

namespace vigrel::dns {
namespace {

class WinBatchIO final : public PlainBatchIO {
 public:
  void Setup(asio::ip::udp::socket& s) override {
    // Otherwise an ICMP "port unreachable" for one reply fails the next
    // read of the listening socket with a connection reset.
    BOOL report = FALSE;
    DWORD got = 0;
    WSAIoctl(s.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &got, nullptr, nullptr);
  }
};

}  // namespace

std::unique_ptr<BatchIO> NewBatchIO(unsigned) { return std::make_unique<WinBatchIO>(); }

}  // namespace vigrel::dns
