#include <optional>

#include "x509/x509.h"

namespace cb::x509 {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Position of `marker` at a line start at or after `from`, or npos.
size_t findAtLineStart(std::string_view text, std::string_view marker, size_t from) {
  while (from <= text.size()) {
    size_t i = text.find(marker, from);
    if (i == std::string_view::npos) return i;
    if (i == 0 || text[i - 1] == '\n') return i;
    from = i + 1;
  }
  return std::string_view::npos;
}

// The line starting at `pos` without its line feed and trailing white space; *next is the
// position after the line feed (or the end).
std::string_view lineAt(std::string_view text, size_t pos, size_t* next) {
  size_t e = text.find('\n', pos);
  if (e == std::string_view::npos) e = text.size();
  *next = e < text.size() ? e + 1 : e;
  std::string_view line = text.substr(pos, e - pos);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return line;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; white space anywhere is ignored.
std::optional<Bytes> decodeBase64(std::string_view in) {
  Bytes out;
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0, pad = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (n < 2) return std::nullopt;
      ++pad;
      acc <<= 6;
      if (++n == 4) {
        out.push_back(static_cast<uint8_t>(acc >> 16));
        if (pad == 1) out.push_back(static_cast<uint8_t>(acc >> 8));
        n = 0;
      }
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      n = 0;
    }
  }
  if (n != 0) return std::nullopt;
  return out;
}

}  // namespace

std::vector<PemBlock> decodePem(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (true) {
    size_t begin = findAtLineStart(text, kBegin, pos);
    if (begin == std::string_view::npos) break;
    size_t cursor;
    std::string_view typeLine = lineAt(text, begin + kBegin.size(), &cursor);
    pos = cursor;  // on any fault, resume after this begin line
    if (typeLine.size() < kDashes.size() || typeLine.substr(typeLine.size() - kDashes.size()) != kDashes)
      continue;
    PemBlock block;
    block.label = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));

    // Header lines ("Key: value") until the first line without a colon.
    while (cursor < text.size()) {
      size_t next;
      std::string_view line = lineAt(text, cursor, &next);
      if (line.find(':') == std::string_view::npos) break;
      block.hasHeaders = true;
      cursor = next;
    }

    size_t end = findAtLineStart(text, kEnd, cursor);
    if (end == std::string_view::npos) break;  // no end line anywhere further on
    size_t after;
    std::string_view endLine = lineAt(text, end + kEnd.size(), &after);
    if (endLine.size() != block.label.size() + kDashes.size() ||
        endLine.substr(0, block.label.size()) != block.label ||
        endLine.substr(block.label.size()) != kDashes)
      continue;
    auto bytes = decodeBase64(text.substr(cursor, end - cursor));
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    blocks.push_back(std::move(block));
    pos = after;
  }
  return blocks;
}

}  // namespace cb::x509
