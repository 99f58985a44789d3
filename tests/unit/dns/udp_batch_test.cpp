// Both batch readers against a real loopback socket: the Linux batch calls
// and the one-datagram-per-call form the Windows build uses must see the
// same datagrams, lengths and senders, and answer each sender.
#if defined(__GNUC__) && !defined(__clang__)
// asio's fences: ThreadSanitizer builds warn, its locks order the handlers.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "dns/udp_batch.h"

namespace vigrel::dns {
namespace {

using asio::ip::udp;

// The parameter picks the reader: true takes NewBatchIO and false PlainBatchIO, so one test body
// holds both to the same results. With slots of 16 bytes, a 36-byte datagram has to run on into
// the 64-byte spill.
class BatchIOTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<BatchIO> make() {
    if (GetParam()) return NewBatchIO(kCount);
    return std::make_unique<PlainBatchIO>();
  }
  static constexpr unsigned kCount = 4;
  static constexpr std::size_t kSlot = 16;
  static constexpr std::size_t kSpill = 64;
};

// Reads until n datagrams arrived or a second passed.
std::vector<Received> readAll(BatchIO& io, udp::socket& s, const BatchBuffers& b, std::size_t n,
                              std::vector<std::string>& bodies) {
  std::vector<Received> all;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The deadline is checked only between calls, so the socket must be non-blocking; a Receive that
  // waited could hold the loop past its second. A batch may bring fewer than n datagrams, hence
  // the loop.
  while (all.size() < n && std::chrono::steady_clock::now() < until) {
    std::array<Received, 4> got{};
    int r = io.Receive(s, b, got);
    for (int i = 0; i < r; ++i) {
      all.push_back(got[i]);
      std::string body(reinterpret_cast<char*>(b.slots + i * b.slot), std::min(got[i].len, b.slot));
      // len is the full length of the datagram, not the part in its slot. For 36 bytes and a slot
      // of 16, the line above takes 16 from the slot and this one takes 20 from the start of the
      // spill, whatever i is.
      if (got[i].len > b.slot) body.append(reinterpret_cast<char*>(b.spill), got[i].len - b.slot);
      bodies.push_back(body);
    }
    // Zero and a negative result are treated alike: wait briefly and try again until the deadline.
    if (r <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return all;
}

TEST_P(BatchIOTest, ReadsSendersAndLongDatagramsAndAnswersEach) {
  asio::io_context io;
  udp::socket server(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  server.non_blocking(true);
  udp::socket a(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket b(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto to = server.local_endpoint();
  const std::string long_one(kSlot + 20, 'L');  // runs on into the spill
  a.send_to(asio::buffer(std::string("first")), to);
  b.send_to(asio::buffer(long_one), to);
  a.send_to(asio::buffer(std::string("third")), to);

  auto bio = make();
  bio->Setup(server);
  std::vector<std::uint8_t> slots(kCount * kSlot), spill(kSpill);
  BatchBuffers bufs{slots.data(), kSlot, kCount, spill.data(), kSpill};
  std::vector<std::string> bodies;
  auto got = readAll(*bio, server, bufs, 3, bodies);
  // ASSERT, since the lines below index got and would read past its end with fewer entries.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", long_one, "third"}));
  EXPECT_EQ(got[0].from, a.local_endpoint());
  EXPECT_EQ(got[1].from, b.local_endpoint());
  EXPECT_EQ(got[1].len, long_one.size());
  for (const auto& g : got) EXPECT_FALSE(g.truncated);

  // Nothing waiting: 0, not an error.
  std::array<Received, 4> none{};
  EXPECT_EQ(bio->Receive(server, bufs, none), 0);

  const std::vector<std::uint8_t> ra = {'r', 'a'}, rb = {'r', 'b'};
  // Each reply points at the sender stored in got, so got must stay alive and unresized until Send
  // returns.
  std::vector<Reply> replies = {{ra, &got[0].from}, {rb, &got[1].from}};
  bio->Send(server, replies);
  char buf[8];
  udp::endpoint from;
  // Unlike the server, a and b are blocking, so these reads wait for the reply to arrive.
  EXPECT_EQ(std::string(buf, a.receive_from(asio::buffer(buf), from)), "ra");
  EXPECT_EQ(from, to);
  EXPECT_EQ(std::string(buf, b.receive_from(asio::buffer(buf), from)), "rb");
}

INSTANTIATE_TEST_SUITE_P(Readers, BatchIOTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "system" : "plain"; });

}  // namespace
}  // namespace vigrel::dns
