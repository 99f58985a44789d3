// Linux: a whole batch per system call.
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "dns/udp_batch.h"

namespace vigrel::dns {
namespace {

// Describes each batch in arrays that are sized once and rewritten on every call. The headers
// point into iov_ and oiov_, so those vectors must not be resized while a call uses them.
class MmsgBatchIO final : public BatchIO {
 public:
  explicit MmsgBatchIO(unsigned max) : in_(max), iov_(max), out_(max), oiov_(max) {}

  int Receive(asio::ip::udp::socket& s, const BatchBuffers& b, std::span<Received> got) override {
    unsigned n = std::min<std::size_t>({b.count, got.size(), in_.size()});
    for (unsigned i = 0; i < n; ++i) {
      iov_[i][0] = {b.slots + i * b.slot, b.slot};
      // Every header shares the one spill area, so a later oversized datagram overwrites the tail
      // of an earlier one. The caller may use only the last.
      iov_[i][1] = {b.spill, b.spill_size};
      auto& h = in_[i].msg_hdr;
      h = {};
      h.msg_name = got[i].from.data();
      // The full capacity goes in and the kernel writes back the real address length, which resize
      // applies below.
      h.msg_namelen = static_cast<socklen_t>(got[i].from.capacity());
      h.msg_iov = iov_[i].data();
      h.msg_iovlen = 2;
      in_[i].msg_len = 0;
    }
    int r = ::recvmmsg(s.native_handle(), in_.data(), n, MSG_DONTWAIT, nullptr);
    // Zero means nothing is waiting, so the listener goes back to waiting; -1 makes it read again.
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    for (int i = 0; i < r; ++i) {
      got[i].from.resize(in_[i].msg_hdr.msg_namelen);
      got[i].len = in_[i].msg_len;
      got[i].truncated = (in_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    return r;
  }

  void Send(asio::ip::udp::socket& s, std::span<const Reply> replies) override {
    unsigned count = std::min<std::size_t>(replies.size(), out_.size());
    for (unsigned i = 0; i < count; ++i) {
      oiov_[i] = {const_cast<std::uint8_t*>(replies[i].data.data()), replies[i].data.size()};
      auto& h = out_[i].msg_hdr;
      h = {};
      h.msg_name = const_cast<sockaddr*>(replies[i].to->data());
      h.msg_namelen = static_cast<socklen_t>(replies[i].to->size());
      h.msg_iov = &oiov_[i];
      h.msg_iovlen = 1;
    }
    int fd = s.native_handle();
    unsigned done = 0;
    while (done < count) {
      int sent = ::sendmmsg(fd, out_.data() + done, count - done, MSG_DONTWAIT);
      if (sent > 0) {
        // The kernel may take only the first part of the batch; the next call resumes after it.
        done += static_cast<unsigned>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The send buffer is full. The remaining replies are dropped rather than blocking the
        // loop.
        return;
      } else {
        ++done;  // this one datagram could not go; try the others
      }
    }
  }

 private:
  std::vector<mmsghdr> in_;
  std::vector<std::array<iovec, 2>> iov_;
  std::vector<mmsghdr> out_;
  std::vector<iovec> oiov_;
};

}  // namespace

std::unique_ptr<BatchIO> NewBatchIO(unsigned max) { return std::make_unique<MmsgBatchIO>(max); }

}  // namespace vigrel::dns
