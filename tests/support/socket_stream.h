// SocketStream: a tls::Stream over a connected stream socket, without encryption. The transport
// tests run frames through it; nothing in the product dials plain TCP.
//
// Threading: one reader and one writer at a time, plus close() from any thread. close() wakes
// both at once; the descriptor itself is closed only by the destructor, which must run when no
// thread uses the stream any more (so a descriptor number is never reused under a waiting poll).
#pragma once

#include <atomic>
#include <memory>

#include "tls/deadline.h"
#include "tls/stream.h"

namespace cb::tls {

class SocketStream final : public Stream {
 public:
  // Takes ownership of `fd` (closed even on failure) and makes it non-blocking.
  static Result<std::unique_ptr<SocketStream>> adopt(int fd);
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Waits until some bytes arrive or the read deadline passes; 0 at end of stream.
  Result<size_t> read(uint8_t* buf, size_t n) override;
  // Returns n once every byte is with the kernel; an error otherwise, even after partial progress.
  Result<size_t> write(const uint8_t* buf, size_t n) override;
  Status setReadDeadline(Clock::time_point deadline) override;
  Status setWriteDeadline(Clock::time_point deadline) override;

  // Sends end of stream to the peer; reads go on.
  void shutdownWrite();
  // Shuts the socket down both ways and wakes any waiting reader and writer; later I/O fails
  // with "use of closed network connection". Idempotent.
  void close();

  // For tests that need raw access to the socket (e.g. to shrink buffers).
  int fd() const { return fd_; }

 private:
  SocketStream(int fd, int wakeFd) : fd_(fd), wake_(wakeFd) {}
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  detail::Deadline readDeadline_, writeDeadline_;
};

// Two connected SocketStreams (socketpair AF_UNIX SOCK_STREAM): what one writes the other reads.
struct SocketStreamPair {
  std::unique_ptr<SocketStream> first;
  std::unique_ptr<SocketStream> second;
};
Result<SocketStreamPair> socketStreamPair();

}  // namespace cb::tls
