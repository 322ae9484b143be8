// Tests of the recorder's decimal reader and of how it splits the code
// stream that quillbeamd sends into whole codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "recorder.h"
#include "settings/settings.h"

// Leading blanks are skipped, one sign is accepted only directly before the digits, reading stops
// at the first non-digit, no digits gives 0, and an overflow is clamped to INT_MAX or INT_MIN.
TEST(ParseDecimal, ReadsLikeTheOptionParsers)
{
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"1000", 1000}, {"  42", 42}, {"+7", 7}, {"-12", -12}, {"abc", 0}, {"", 0},
        {"999x1", 999}, {"\t 5", 5}, {"- 5", 0}, {"99999999999999", 2147483647},
        {"-99999999999999", -2147483647 - 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_decimal(c.text), c.value) << "text '" << c.text << "'";
}

namespace {
// Their second words differ (006B against 0068), which gives the two carrier frequencies expected
// below.
const char code1[] = "0000 006B 0003 0000 0156 0156 0016 \n";
const char code2[] = "0000 0068 0003 0000 0020 0040 0020 \n";

// Ends each code with a NUL, the separator between codes in the stream.
std::string stream_of(std::initializer_list<const char*> codes)
{
    std::string s;
    for (const char* c : codes) {
        s += c;
        s.push_back('\0');
    }
    return s;
}
}  // namespace

TEST(TakeReceivedCodes, ShowsEveryWholeCodeInOrder)
{
    displayMode = 1;
    std::string s = stream_of({code1, code2});
    char buffer[256];
    std::memcpy(buffer, s.data(), s.size());
    testing::internal::CaptureStdout();
    // The third argument is the buffer capacity; the return value is how many unfinished bytes
    // remain.
    int left = take_received_codes(buffer, static_cast<int>(s.size()), sizeof buffer);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(left, 0);
    EXPECT_EQ(out, std::string("Code at 38.74kHz: ") + code1 + "Code at 39.86kHz: " + code2);
}

TEST(TakeReceivedCodes, KeepsAnUnfinishedCodeForTheNextReceive)
{
    displayMode = 1;
    std::string s = stream_of({code1, code2});
    char buffer[256];
    // All of code1, its NUL, and the first 12 bytes of code2.
    std::size_t cut = std::strlen(code1) + 1 + 12;  // inside the second code
    std::memcpy(buffer, s.data(), cut);
    testing::internal::CaptureStdout();
    int left = take_received_codes(buffer, static_cast<int>(cut), sizeof buffer);
    std::string first = testing::internal::GetCapturedStdout();
    EXPECT_EQ(left, 12);
    EXPECT_EQ(first, std::string("Code at 38.74kHz: ") + code1);

    // The rest is appended at buffer + left, so the 12 kept bytes must have been moved to the
    // start of the buffer.
    std::memcpy(buffer + left, s.data() + cut, s.size() - cut);
    testing::internal::CaptureStdout();
    left = take_received_codes(buffer, left + static_cast<int>(s.size() - cut), sizeof buffer);
    std::string second = testing::internal::GetCapturedStdout();
    EXPECT_EQ(left, 0);
    EXPECT_EQ(second, std::string("Code at 39.86kHz: ") + code2);
}

// A buffer filled with no NUL can never complete a code, so it is dropped: nothing is shown and 0
// bytes are kept.
TEST(TakeReceivedCodes, DropsATailThatFillsTheBufferWithoutANul)
{
    displayMode = 1;
    char buffer[64];
    std::memset(buffer, 'A', sizeof buffer);
    testing::internal::CaptureStdout();
    int left = take_received_codes(buffer, sizeof buffer, sizeof buffer);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(left, 0);
}
