// hexword.h -- the two hexadecimal readers shared by the Pronto reader, the
// code output and the emitter mask: lenient, fixed-width, never past the end.
#pragma once
#include <cstdint>
#include <string_view>

// 0..9 for '0'..'9', 10..15 for 'A'..'F' and 'a'..'f', 0 for anything else.
int hex_digit_value(char c);

// Value of the first n characters of text as hex digits, most significant
// first. Non-hex characters count as 0 and keep their place; positions at or
// beyond the end of text count as 0.
std::uint32_t hex_word_value(std::string_view text, int n);
