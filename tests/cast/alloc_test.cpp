// What one received frame costs in allocations: the body buffer of exactly the announced
// length, then the record's own copies of its texts, nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cast/transport.h"
#include "cast_test_util.h"
#include "support/cast.h"

namespace {
thread_local bool counting = false;
thread_local std::vector<size_t>* sizes = nullptr;
}  // namespace

// Out of line, so that the compiler never pairs an inlined malloc with a free it cannot match.
[[gnu::noinline]] void* operator new(size_t n) {
  if (counting && sizes) {
    counting = false;  // the vector's own growth is not counted
    sizes->push_back(n);
    counting = true;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void* operator new[](size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { operator delete(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace cb::cast {
namespace {

TEST(TransportAllocations, OneBodyBufferPlusTheRecordsCopies) {
  CastMessage m;
  m.protocol_version = ProtocolVersion::CASTV2_1_0;
  m.source_id = "sender-0";        // short texts live inside the string object
  m.destination_id = "receiver-0";
  m.namespace_ = "urn:x-cast:com.google.cast.media";
  m.payload_type = PayloadType::STRING;
  m.payload_utf8 = std::string(200, 'j');
  std::string body = *encode(m);
  test::ScriptedStream s(test::frameOf(body));
  Transport t(s);
  (void)errInvalidFrameLength();  // the error values themselves are made once, on first use

  std::vector<size_t> seen;
  seen.reserve(16);
  sizes = &seen;
  counting = true;
  Result<CastMessage> r = t.receive();
  counting = false;
  sizes = nullptr;

  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, m);
  std::vector<size_t> want = {body.size(), m.namespace_->size() + 1, m.payload_utf8->size() + 1};
  EXPECT_EQ(seen, want);

  // A refused length allocates nothing.
  test::ScriptedStream huge(test::bytesOf("00 10 00 01"));
  Transport th(huge);
  seen.clear();
  sizes = &seen;
  counting = true;
  Result<CastMessage> rh = th.receive();
  counting = false;
  sizes = nullptr;
  EXPECT_FALSE(rh.ok());
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace cb::cast
