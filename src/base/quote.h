// Quoted texts inside error messages: the text between double quotes, with every character
// that cannot be printed, and the quote and the backslash, written as a backslash escape, so
// that any bytes, valid UTF-8 or not, read back unambiguously on one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cb {

// The text in double quotes, each character as it is when it can be printed, escaped when not:
//   - `"` and `\` get a backslash;
//   - printable ASCII (space included) and printable UTF-8 (letters, marks, numbers,
//     punctuation and symbols: é, ٤, 😀) stand for themselves;
//   - \a \b \f \n \r \t \v are named; other ASCII controls and DEL are \xNN;
//   - a byte that begins no valid, complete, shortest-form sequence is \xNN;
//   - every other character (C1 controls, spaces other than U+0020, format characters such as
//     U+200B or U+2028, private-use and unassigned code points) is \uNNNN, or \UNNNNNNNN above
//     U+FFFF.
// Hex digits are lower case. The port error, the proto2 required-field path and the
// certificate texts all quote this way.
std::string quoteText(std::string_view text);

// One byte as quoteText writes it between the quotes, for quoting forms of other delimiters:
// no backslash for `"` and `\`, and every byte from 0x80 up is \xNN (alone it is no character).
void appendQuotedByte(std::string& out, unsigned char c);

// True when quoteText leaves the scalar value `cp` as it is (apart from `"` and `\`).
bool isPrintable(uint32_t cp);

}  // namespace cb
