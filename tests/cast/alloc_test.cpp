// What one received frame costs in allocations: the body buffer of exactly the announced
// length, then the record's own copies of its texts, nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cast/transport.h"
#include "cast_test_util.h"
#include "support/allocations.h"
#include "support/cast.h"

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
  Result<CastMessage> r = [&] {
    cb::test::AllocationRecorder recorder;
    Result<CastMessage> got = t.receive();
    seen = recorder.sizes();
    return got;
  }();

  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, m);
  std::vector<size_t> want = {body.size(), m.namespace_->size() + 1, m.payload_utf8->size() + 1};
  EXPECT_EQ(seen, want);

  // A refused length allocates nothing.
  test::ScriptedStream huge(test::bytesOf("00 10 00 01"));
  Transport th(huge);
  Result<CastMessage> rh = [&] {
    cb::test::AllocationRecorder recorder;
    Result<CastMessage> got = th.receive();
    seen = recorder.sizes();
    return got;
  }();
  EXPECT_FALSE(rh.ok());
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace cb::cast
