// Arbitrary bytes as the stream under a transport: frames are read until the first failure.
// The first input byte picks how many bytes each read returns, so frames also arrive in pieces.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cast/transport.h"

namespace {

class FuzzStream final : public cb::tls::Stream {
 public:
  FuzzStream(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  cb::Result<size_t> read(uint8_t* buf, size_t n) override {
    size_t k = std::min({n, chunk_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }
  cb::Result<size_t> write(const uint8_t*, size_t n) override { return n; }
  cb::Status setReadDeadline(cb::tls::Clock::time_point) override { return cb::ok(); }
  cb::Status setWriteDeadline(cb::tls::Clock::time_point) override { return cb::ok(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
  FuzzStream s(data + 1, size - 1, chunk);
  cb::cast::Transport t(s);
  while (t.receive().ok()) {
  }
  return 0;
}
