// send_line_test.cpp -- the send command line that quillbeam_send builds from
// its arguments: joining, -n handling and the size bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "send_line.h"

namespace {

struct LineCase {
    std::vector<std::string> args;  // after the program name
    const char* text;
    int words;
    const char* host;  // null = local mode
};

int build(std::vector<std::string>& args, SendLine* line)
{
    std::vector<char*> argv{const_cast<char*>("quillbeam_send")};
    for (std::string& a : args)
        argv.push_back(a.data());
    return build_send_line(static_cast<int>(argv.size()), argv.data(), line);
}

TEST(SendLine, JoinsArgumentsAndTakesOutNetworkOptions)
{
    const LineCase cases[] = {
        {{"-e3", "code.txt"}, "quillbeam_send -e3 code.txt", 2, nullptr},
        {{"-n", "-b5", "a.txt"}, "quillbeam_send -b5 a.txt", 2, "127.0.0.1"},
        {{"-b5", "-nirhost", "a.txt"}, "quillbeam_send -b5 a.txt", 2, "irhost"},
        // The last -n names the host; none of them goes into the line.
        {{"-nfirst", "-e1", "-nsecond"}, "quillbeam_send -e1", 1, "second"},
        // An argument that holds spaces becomes several words of the line.
        {{"-b1", "-r", "0000 006D 0001 0000 0010"},
         "quillbeam_send -b1 -r 0000 006D 0001 0000 0010", 3, nullptr},
        // An empty argument stays an empty word (two spaces in a row).
        {{"", "a.txt"}, "quillbeam_send  a.txt", 2, nullptr},
        {{"-n"}, "quillbeam_send", 0, "127.0.0.1"},
        // Only the start decides: "x-n" and "-N" are ordinary words.
        {{"x-n", "-N"}, "quillbeam_send x-n -N", 2, nullptr},
    };
    for (const LineCase& c : cases) {
        std::vector<std::string> args = c.args;
        SendLine line;
        ASSERT_EQ(build(args, &line), 0) << c.text;
        EXPECT_STREQ(line.text, c.text);
        EXPECT_EQ(line.length, static_cast<int>(std::string(c.text).size())) << c.text;
        EXPECT_EQ(line.words, c.words) << c.text;
        if (c.host == nullptr)
            EXPECT_EQ(line.host, nullptr) << c.text;
        else
            EXPECT_STREQ(line.host, c.host) << c.text;
    }
}

TEST(SendLine, FillsTheBufferExactlyAndRefusesOneByteMore)
{
    // "quillbeam_send" (14) + " " + filler + NUL = maxSendLine exactly.
    const std::size_t fill = maxSendLine - 14 - 1 - 1;
    std::vector<std::string> fits{std::string(fill, 'A'), "-nhost"};
    SendLine line;
    ASSERT_EQ(build(fits, &line), 0);
    EXPECT_EQ(line.length, maxSendLine - 1);
    EXPECT_EQ(line.text[maxSendLine - 1], '\0');
    EXPECT_EQ(line.text[maxSendLine - 2], 'A');

    // The -n option does not count, one more byte of words does.
    std::vector<std::string> over{std::string(fill, 'A'), "-nhost", ""};
    ASSERT_EQ(build(over, &line), -1);
    EXPECT_EQ(line.length, maxSendLine);
    EXPECT_STREQ(line.text, "");
}

}  // namespace
