// Arbitrary datagrams into the decoder, one Message reused as the browser reuses it. Beyond not
// crashing: every decoded question name encodes back and decodes to the same text.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static cb::dns::Message m;
  if (!cb::dns::decodeInto(std::span<const uint8_t>(data, size), m).ok()) return 0;
  for (const cb::dns::Question& q : m.questions) {
    auto query = cb::dns::encodeQuery(0, q.name, q.type, q.klass);
    if (!query.ok()) std::abort();
    cb::dns::Message back;
    if (!cb::dns::decodeInto(*query, back).ok() || back.questions.size() != 1 ||
        back.questions[0].name != q.name) {
      std::abort();
    }
  }
  return 0;
}
