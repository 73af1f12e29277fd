// Presentation form of DNS names and TXT character-strings, as every text taken from DNS data
// is written in this program.
//
// Label bytes: . space ' @ ; ( ) " \ are written as a backslash and the byte; bytes below 0x20
// or above 0x7E as a backslash and exactly three decimal digits; all others as themselves.
// TXT strings: only " and \ get a backslash; bytes below 0x20 or above 0x7E take the
// three-digit form; everything else, space included, stands for itself.
#pragma once

#include <string>
#include <string_view>

namespace cb::dns {

// Writes the presentation of one label's bytes (without the joining ".") at `out`, which has
// room for 4 characters per byte; returns the end of what it wrote. Decoders build a whole name
// in place with it.
char* writeLabel(char* out, std::string_view labelBytes);

// Appends one TXT character-string.
void appendTxtString(std::string& out, std::string_view bytes);

}  // namespace cb::dns
