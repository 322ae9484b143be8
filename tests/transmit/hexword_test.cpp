// hexword_test.cpp -- the lenient hex readers: digit values of every kind of
// character, fixed-width words, and the end of the text counting as zeros.
#include <gtest/gtest.h>

#include <vector>

#include "hexword/hexword.h"

TEST(HexDigitValue, DigitsOfBothCasesAndZeroForEverythingElse)
{
    struct Case { char c; int value; };
    const Case cases[] = {
        {'0', 0},  {'9', 9},   {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15}, {'c', 12}, {'D', 13},
        // The neighbours of each range, and the characters that turn up in texts.
        {'/', 0},  {':', 0},   {'@', 0},  {'G', 0},  {'`', 0},  {'g', 0},  {'x', 0},  {'X', 0},
        {' ', 0},  {'\0', 0},  {'-', 0},  {'+', 0},  {'\n', 0}, {'\t', 0}, {'\x80', 0}, {'\xff', 0},
    };
    for (const Case& k : cases)
        EXPECT_EQ(hex_digit_value(k.c), k.value) << "character code " << static_cast<int>(static_cast<unsigned char>(k.c));
}

TEST(HexWordValue, ReadsFixedWidthWordsLeniently)
{
    struct Case { const char* text; int n; std::uint32_t value; };
    const Case cases[] = {
        {"006D", 4, 0x006D}, {"006d", 4, 0x006D}, {"FFFF", 4, 0xFFFF}, {"ffff", 4, 0xFFFF},
        {"0000", 4, 0},
        {"ABCDE", 4, 0xABCD},  // only n characters are read
        {"0x1F", 4, 0x001F},   // no prefix: x is a zero digit that keeps its place
        {"-123", 4, 0x0123},   // no sign
        {" 006", 4, 0x0006},   // a leading space is a zero digit, not skipped
        {"1G2H", 4, 0x1020},
        {"12", 4, 0x1200},     // past the end: zero digits, still counted
        {"", 4, 0},
        {"7", 1, 7}, {"e", 1, 14}, {"z", 1, 0},
        {"12345678", 8, 0x12345678},
    };
    for (const Case& k : cases)
        EXPECT_EQ(hex_word_value(k.text, k.n), k.value) << '"' << k.text << "\" n=" << k.n;
}

TEST(HexWordValue, StopsAtTheEndOfTheViewNotAtATerminator)
{
    // The characters after the view's end are digits; they must not be read.
    std::vector<char> exact{'1', '2'};  // no terminator: a read past it is caught by ASan
    EXPECT_EQ(hex_word_value(std::string_view(exact.data(), exact.size()), 4), 0x1200u);
    EXPECT_EQ(hex_word_value(std::string_view("12345", 2), 4), 0x1200u);
    EXPECT_EQ(hex_word_value(std::string_view("12345", 0), 4), 0u);
}
