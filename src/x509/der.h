// Internal DER reader: a bounded cursor over a byte span. Every read either consumes one
// well-formed element and returns true, or returns false and leaves the cursor unchanged; it
// never reads outside its span and never recurses.
//
// Strict mode is DER. Lax mode forgives exactly three faults: non-minimal INTEGERs,
// PrintableStrings with characters outside the set, and empty OBJECT IDENTIFIERs. Lengths are
// definite, minimal and at most four octets in both modes.
//
// The first failure's text is kept in the shared Context so the caller can report why.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cb::x509::der {

using Span = std::span<const uint8_t>;

enum class Mode { strict, lax };

struct Context {
  Mode mode = Mode::strict;
  std::string error;  // first failure; empty while none
  bool fail(std::string_view text) {
    if (error.empty()) error = text;
    return false;
  }
};

// Identifier octet for low tag numbers; high tag numbers are folded in as
// (class|constructed bits) << 24 | kHighTagForm | number so that every tag is one comparable
// value and no high-form encoding can pass for a low tag (0x1f 0x30 is not a SEQUENCE).
using Tag = uint32_t;
inline constexpr Tag kHighTagForm = 1u << 28;  // numbers take at most 28 bits
inline constexpr Tag kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04,
                     kNull = 0x05, kOid = 0x06, kEnumerated = 0x0a, kUtf8String = 0x0c,
                     kNumericString = 0x12, kPrintableString = 0x13, kT61String = 0x14,
                     kIa5String = 0x16, kUtcTime = 0x17, kGeneralizedTime = 0x18,
                     kVisibleString = 0x1a, kUniversalString = 0x1c, kBmpString = 0x1e,
                     kSequence = 0x30, kSet = 0x31;
constexpr Tag contextTag(uint8_t n) { return 0x80u | n; }         // [n] primitive
constexpr Tag contextConstructed(uint8_t n) { return 0xa0u | n; }  // [n] constructed

class Reader {
 public:
  Reader() = default;
  Reader(Span data, Context* ctx) : data_(data), ctx_(ctx) {}

  bool empty() const { return data_.empty(); }
  Span rest() const { return data_; }
  Context* context() const { return ctx_; }
  bool lax() const { return ctx_ && ctx_->mode == Mode::lax; }

  // The tag of the next element, if there is a readable identifier.
  std::optional<Tag> peekTag() const;
  bool peekIs(Tag tag) const;

  // One element of any tag: its tag, a reader over its contents and the whole encoding.
  bool readAny(Tag* tag, Reader* contents, Span* element = nullptr);
  // One element with this tag (a different tag is a failure).
  bool read(Tag tag, Reader* contents, Span* element = nullptr);
  // When the next element has this tag, reads it and sets *present; otherwise only clears it.
  bool readOptional(Tag tag, Reader* contents, bool* present, Span* element = nullptr);
  bool skip(Tag tag) { Reader r; return read(tag, &r); }

  // INTEGER contents (two's complement, minimal in strict mode).
  bool readInteger(Span* content, Tag tag = kInteger);
  // INTEGER that fits in int64.
  bool readInt64(int64_t* value, Tag tag = kInteger);
  bool readBoolean(bool* value, Tag tag = kBoolean);
  // OBJECT IDENTIFIER contents, checked to be well-formed base-128 arcs.
  bool readOid(Span* content);
  // BIT STRING: the octets after the unused-bits count; padding bits must be zero.
  bool readBitString(Span* bits, int* unusedBits, Tag tag = kBitString);
  bool readOctetString(Span* content, Tag tag = kOctetString);
  bool readNull();

  bool fail(std::string_view text) const { return ctx_ ? ctx_->fail(text) : false; }

 private:
  // Parses the header at the front: tag, header length and content length.
  bool parseHeader(Tag* tag, size_t* headerLen, size_t* contentLen, bool report) const;

  Span data_;
  Context* ctx_ = nullptr;
};

// Integer helpers over two's-complement contents.
bool isNegative(Span integer);
bool isZero(Span integer);
// Big-endian magnitude of a non-negative integer without leading zero octets.
Span magnitude(Span integer);
// Position of the highest set bit of a big-endian magnitude (0 for zero).
int bitLength(Span magnitude);
// Decimal text of a two's-complement integer of any length.
std::string toDecimal(Span integer);

// Dotted text of well-formed OID contents ("" for empty contents). Arcs up to 2^64-1.
std::string oidToString(Span oid);

// UTCTime / GeneralizedTime contents to unix seconds (UTC).
bool parseTime(Tag tag, Span content, int64_t* unixSeconds, Context* ctx);

// Decodes a directory-string value to UTF-8 (PrintableString, IA5String, UTF8String, T61String,
// NumericString, VisibleString, BMPString, UniversalString), validating it by its type. Other
// tags are left alone (returns true, *text untouched when text is null-safe).
bool decodeString(Tag tag, Span content, std::string* text, Context* ctx);
bool isPrintableChar(uint8_t c);

}  // namespace cb::x509::der
