// Quoted texts inside error messages, in the manner of Go's %q.
#pragma once

#include <string>
#include <string_view>

namespace cb {

// The text in double quotes, byte for byte: `"` and `\` get a backslash; tab, line feed and
// carriage return are written \t, \n, \r; every other byte outside printable ASCII (0x20 to 0x7E)
// as \xNN in lower case. The form of the port error (documented for hosts) and of the proto2
// required-field path.
std::string quoteText(std::string_view text);

// The same for texts that may hold UTF-8 (certificate names and constraints): valid sequences
// stand for themselves, except format and separator characters (soft hyphen, zero-width and
// bidirectional marks, U+2028, U+2029, BOM, ...) and C1 controls, written \uNNNN; a byte that
// begins no valid sequence is \xNN. \a, \b, \f and \v are named too.
std::string quoteUnicodeText(std::string_view text);

// One byte as quoteText writes it between the quotes, without its special case for `"` and `\`
// (printable ASCII stands for itself); for quoting forms of other delimiters.
void appendQuotedByte(std::string& out, unsigned char c);

}  // namespace cb
