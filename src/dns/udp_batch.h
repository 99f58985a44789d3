#pragma once
// Reading and answering UDP datagrams in batches. Linux reads and writes a
// whole batch per system call (recvmmsg/sendmmsg); elsewhere the same
// interface reads and writes one datagram per call (PlainBatchIO). The
// listener owns the buffers; this only moves bytes and addresses.
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vigrel::dns {

// Where a batch lands: datagram i starts in slot i; a longer one runs on
// into the spill, which the batch's datagrams share (the last long one
// keeps it).
struct BatchBuffers {
  std::uint8_t* slots = nullptr;
  std::size_t slot = 0;
  unsigned count = 0;
  std::uint8_t* spill = nullptr;
  std::size_t spill_size = 0;
};

struct Received {
  std::size_t len = 0;     // the datagram's whole length
  bool truncated = false;  // longer than slot and spill together
  asio::ip::udp::endpoint from;
};

struct Reply {
  std::span<const std::uint8_t> data;
  const asio::ip::udp::endpoint* to = nullptr;
};

class BatchIO {
 public:
  virtual ~BatchIO() = default;
  // Sets what this system needs on a listening socket before its first read.
  virtual void Setup(asio::ip::udp::socket&) {}
  // Reads what is waiting on the (non-blocking) socket, at most
  // buffers.count datagrams: > 0 datagrams read into got, 0 nothing waiting,
  // < 0 a transient error (read again).
  virtual int Receive(asio::ip::udp::socket& s, const BatchBuffers& b, std::span<Received> got) = 0;
  // Sends the replies without waiting; when the send buffer is full the
  // rest is dropped, as UDP may.
  virtual void Send(asio::ip::udp::socket& s, std::span<const Reply> replies) = 0;
};

// One recvfrom/sendto per datagram: works on every system.
class PlainBatchIO : public BatchIO {
 public:
  int Receive(asio::ip::udp::socket& s, const BatchBuffers& b, std::span<Received> got) override;
  void Send(asio::ip::udp::socket& s, std::span<const Reply> replies) override;
};

// The fastest this system has, for batches of up to max datagrams.
std::unique_ptr<BatchIO> NewBatchIO(unsigned max);

}  // namespace vigrel::dns
