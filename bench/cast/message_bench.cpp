// CastMessage decode and encode-plus-framing of a typical 300-byte relayed command, and the
// whole receive path over an in-memory stream.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "cast/message.h"
#include "cast/transport.h"
#include "messages.h"
#include "support/cast.h"

namespace {

using namespace cb;
using namespace cb::cast;


// Accepts every write, returns the same frame on every read.
class LoopStream final : public tls::Stream {
 public:
  explicit LoopStream(std::string frame) : frame_(std::move(frame)) {}
  Result<size_t> read(uint8_t* buf, size_t n) override {
    // A read stops at the end of the frame even if more was asked for, and the position then wraps
    // to 0. With a 304-byte frame, reads of 4 and 300 bring it back to the start. The frame must
    // not be empty, since its size is the divisor.
    size_t k = std::min(n, frame_.size() - pos_);
    std::memcpy(buf, frame_.data() + pos_, k);
    pos_ = (pos_ + k) % frame_.size();
    return k;
  }
  // Nothing is kept, so memory does not grow over the iterations.
  Result<size_t> write(const uint8_t*, size_t n) override { return n; }
  Status setReadDeadline(tls::Clock::time_point) override { return ok(); }
  Status setWriteDeadline(tls::Clock::time_point) override { return ok(); }

 private:
  std::string frame_;
  size_t pos_ = 0;
};

void BM_Decode300(benchmark::State& state) {
  std::string bytes = *encode(typical300());
  if (bytes.size() != 300) state.SkipWithError("fixture is not 300 bytes");
  for (auto _ : state) {
    Result<CastMessage> m = decodeCastMessage(bytes);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Decode300);

void BM_EncodeAndFrame300(benchmark::State& state) {
  CastMessage m = typical300();
  // The content does not matter for sending; it is only there because the stream needs a non-empty
  // frame.
  LoopStream sink("x");
  Transport t(sink);
  for (auto _ : state) {
    Status s = t.writeMessage(m);  // encode, frame, lock, deadline, one write
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EncodeAndFrame300);

void BM_Encode300(benchmark::State& state) {
  CastMessage m = typical300();
  for (auto _ : state) {
    // Four octets stand where the length prefix goes. The string is new in each pass, so its
    // allocation is part of the time.
    std::string frame(4, '\0');
    Status s = appendEncoded(frame, m);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_Encode300);

void BM_Receive300(benchmark::State& state) {
  std::string body = *encode(typical300());
  // The length is big-endian: 300 is 00 00 01 2c. The two fixed zeros limit the body to 65535
  // bytes.
  std::string frame{0, 0, static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  frame += body;
  LoopStream in(frame);
  Transport t(in);
  for (auto _ : state) {
    // One receive uses up exactly one frame, so each pass begins at a length prefix again.
    Result<CastMessage> m = t.receive();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Receive300);

}  // namespace
