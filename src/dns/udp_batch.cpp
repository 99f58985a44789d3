#include "dns/udp_batch.h"

#include <array>

namespace vigrel::dns {

int PlainBatchIO::Receive(asio::ip::udp::socket& s, const BatchBuffers& b, std::span<Received> got) {
  int n = 0;
  for (unsigned i = 0; i < b.count && i < got.size(); ++i) {
    std::array<asio::mutable_buffer, 2> bufs = {asio::buffer(b.slots + i * b.slot, b.slot),
                                                asio::buffer(b.spill, b.spill_size)};
    asio::error_code ec;
    std::size_t len = s.receive_from(bufs, got[i].from, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return n;
    if (ec == asio::error::message_size) {
      got[i].len = b.slot + b.spill_size + 1;
      got[i].truncated = true;
    } else if (ec) {
      // An ICMP report of an earlier reply and the like: the caller reads on.
      return n > 0 ? n : -1;
    } else {
      got[i].len = len;
      got[i].truncated = false;
    }
    ++n;
    // A long datagram owns the spill until the batch is answered.
    if (got[i].len > b.slot) break;
  }
  return n;
}

void PlainBatchIO::Send(asio::ip::udp::socket& s, std::span<const Reply> replies) {
  for (const auto& r : replies) {
    asio::error_code ec;
    s.send_to(asio::buffer(r.data.data(), r.data.size()), *r.to, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
  }
}

}  // namespace vigrel::dns
