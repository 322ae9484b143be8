// hexword.cpp -- the lenient fixed-width hexadecimal readers.
#include "hexword/hexword.h"

// Reads hexadecimal text leniently: one character becomes 0 to 15, or 0 if it is not a hex digit.
// A word reads exactly n digit positions, treating non-hex or missing characters as zero digits.
int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

std::uint32_t hex_word_value(std::string_view text, int n)
{
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        int digit = static_cast<std::size_t>(i) < text.size() ? hex_digit_value(text[i]) : 0;
        // For "1G" with n = 3 this gives 1, then 16, then 256. Beyond 8 digits the unsigned value
        // wraps, keeping only the last 8.
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}
