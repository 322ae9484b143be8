// code_builder_test.cpp -- Pronto text of finished codes, and where it goes:
// console, button file (replaced whole), or the record clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "net/server.h"
#include "receive/code_builder.h"
#include "receive_support.h"
#include "settings/settings.h"

namespace {

using rx::read_file;
using rx::ScratchDir;
using rx::StdoutCapture;

// Sets the carrier directly, then appends the durations in order through code_append. The expected
// words show bursts kept as given and spaces converted as microseconds * 48 / carrierPeriod,
// truncated. For example, 9000 * 48 / 1263 = 342.04 is written as 342 (0156).
void load(std::int32_t carrierPeriod, const std::vector<std::int32_t>& durations)
{
    codeBuilder.carrierPeriod = carrierPeriod;
    for (std::int32_t d : durations)
        code_append(d);
}

// Four 5-character header words, four 5-character duration words and the newline make 41
// characters. The last word is the 45000 µs gap: 45000 * 48 / 1263 = 1710.2, written as 1710
// (06AE).
const std::string workedExample = "0000 006B 0004 0000 0156 0156 0016 06AE \n";

struct FinishCase {
    const char* name;
    std::int32_t carrierPeriod;
    std::vector<std::int32_t> durations;
    std::int32_t gap;
    // Expected standard output with displayMode 1. It is empty when the builder drops the code
    // without printing anything.
    std::string console;  // display mode
};
void PrintTo(const FinishCase& c, std::ostream* os) { *os << c.name; }

// Period 47 is rejected and 48 is accepted. At 48 a space converts one to one, so 70000 and the
// 100000 gap both exceed FFFF and are clamped. At 65535 the 9000 µs space gives 9000 * 48 / 65535
// = 6.6, written as 0006. Gap 0 removes the gap word and drops the count to 0003. An empty code
// still prints count 0001 with only its gap word.
const FinishCase finishCases[] = {
    {"worked example", 1263, {342, 9000, 22}, 45000, "Code at 38.74kHz (gap 45.0 ms): " + workedExample},
    {"no gap word for gap 0", 1263, {342, 9000, 22}, 0, "Code at 38.74kHz: 0000 006B 0003 0000 0156 0156 0016 \n"},
    {"no carrier drops the code", 0, {342, 9000, 22}, 45000, ""},
    {"carrier above 1 MHz drops the code", 47, {342, 9000, 22}, 45000, ""},
    {"1 MHz carrier, spaces past FFFF held at FFFF", 48, {10, 70000, 10}, 100000,
     "Code at 1036.29kHz (gap 100.0 ms): 0000 0004 0004 0000 000A FFFF 000A FFFF \n"},
    {"slowest carrier", 65535, {5, 9000, 5}, 0, "Code at  0.73kHz: 0000 161E 0003 0000 0005 0006 0005 \n"},
    {"empty code keeps its gap word", 1263, {}, 45000, "Code at 38.74kHz (gap 45.0 ms): 0000 006B 0001 0000 06AE \n"},
};

class FinishTest : public rx::ReceiveTest, public testing::WithParamInterface<FinishCase> {};

// After code_finish, durationCount and carrierPeriod are both 0, whether the code was printed or
// dropped. The next code therefore needs a carrier record of its own.
TEST_P(FinishTest, PrintsTheCodeAndEmptiesTheBuilder)
{
    const FinishCase& c = GetParam();
    displayMode = 1;
    load(c.carrierPeriod, c.durations);
    // The capture starts after load, so only what code_finish prints is compared.
    StdoutCapture out;
    code_finish(c.gap);
    EXPECT_EQ(out.take(), c.console);
    EXPECT_EQ(codeBuilder.durationCount, 0);
    EXPECT_EQ(codeBuilder.carrierPeriod, 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, FinishTest, testing::ValuesIn(finishCases), rx::CaseName());

using CodeFormat = rx::ReceiveTest;
using CodeFinish = rx::ReceiveTest;

TEST_F(CodeFormat, WorkedExampleIsFortyOneCharacters)
{
    load(1263, {342, 9000, 22});
    // code_format takes the frequency word 107 (0x6B), the period and the gap. It writes into
    // codeBuilder.codeText and returns the length without the terminating NUL.
    int length = code_format(107, 1263, 45000);
    EXPECT_EQ(length, 41);
    EXPECT_EQ(std::string(codeBuilder.codeText.data(), std::size_t(length)), workedExample);
}

TEST_F(CodeFinish, SecondCodeWithoutItsOwnCarrierIsDropped)
{
    displayMode = 1;
    StdoutCapture out;
    load(1263, {342, 9000, 22});
    code_finish(45000);
    load(0, {100, 200, 100});  // no carrier record since the first code
    code_finish(45000);
    EXPECT_EQ(out.take(), "Code at 38.74kHz (gap 45.0 ms): " + workedExample);
    EXPECT_EQ(codeBuilder.durationCount, 0);
    // A carrier record before the third code brings output back.
    out.resume();
    load(1263, {22});
    code_finish(0);
    EXPECT_EQ(out.take(), "Code at 38.74kHz (gap 45.0 ms): " + workedExample +
                              "Code at 38.74kHz: 0000 006B 0001 0000 0016 \n");
}

// Durations past the list are dropped; the text keeps the first ones that fit.
struct OverflowCase {
    int appended;
    std::int32_t gap;
    int expectedWords;  // duration words including the gap word
};
void PrintTo(const OverflowCase& c, std::ostream* os)
{
    *os << c.appended << " durations, gap " << c.gap;
}

class OverflowTest : public rx::ReceiveTest, public testing::WithParamInterface<OverflowCase> {};

// The builder keeps min(appended, maxDurations) entries, but the text holds at most 814 words
// including the gap word. With a gap, 813 durations plus the gap fill it. Without a gap, 814
// durations fit. 812 durations without a gap are all written.
TEST_P(OverflowTest, CodeIsCutToWhatFits)
{
    const OverflowCase& c = GetParam();
    codeBuilder.carrierPeriod = 1263;
    for (int i = 0; i < c.appended; ++i)
        code_append(i % 2 == 0 ? 20 + i % 1000 : 1263 / 48 * 10);  // bursts vary, spaces 10 cycles
    EXPECT_EQ(codeBuilder.durationCount, std::min(c.appended, maxDurations));

    int length = code_format(107, 1263, c.gap);
    std::string text(codeBuilder.codeText.data(), std::size_t(length));
    // The length is 20 header characters, 5 per word and one newline; 814 words give 4091. It must
    // stay below codeTextSize so the NUL checked next fits.
    ASSERT_EQ(length, 20 + 5 * c.expectedWords + 1);
    EXPECT_LT(length, codeTextSize);
    EXPECT_EQ(codeBuilder.codeText[std::size_t(length)], '\0');
    char count[5];
    std::snprintf(count, sizeof count, "%04X", c.expectedWords);
    // Characters 10 to 13 are the third header word, the hex count of duration words.
    EXPECT_EQ(text.substr(10, 4), count);
    int durationWords = c.expectedWords - (c.gap > 0 ? 1 : 0);
    // The last duration written is entry durationWords - 1, in order.
    int last = durationWords - 1;
    char lastWord[6];
    // Bursts were appended as 20 + i % 1000 and every space becomes 9, so the parity of the last
    // entry alone gives its word.
    std::snprintf(lastWord, sizeof lastWord, "%04X ", last % 2 == 0 ? 20 + last % 1000 : 9);
    EXPECT_EQ(text.substr(std::size_t(20 + 5 * last), 5), lastWord);
    if (c.gap > 0) {
        // The gap word 06AE stays last even when durations are cut off.
        EXPECT_EQ(text.substr(std::size_t(length - 6), 6), "06AE \n");
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, OverflowTest,
                         testing::Values(OverflowCase{813, 45000, 814}, OverflowCase{814, 45000, 814},
                                         OverflowCase{814, 0, 814}, OverflowCase{1000, 45000, 814},
                                         OverflowCase{1005, 0, 814}, OverflowCase{812, 0, 812}));

// 1200 appends overfill the text, but the code still prints all 814 words. A following one-burst
// code then prints normally, so the builder is reset rather than left full.
TEST_F(CodeFinish, OverfullCodeStillFinishesAndBuilderTakesTheNext)
{
    displayMode = 1;
    codeBuilder.carrierPeriod = 1263;
    for (int i = 0; i < 1200; ++i)
        code_append(22);
    StdoutCapture out;
    code_finish(45000);
    std::string first = out.take();
    EXPECT_EQ(first.size(), std::string("Code at 38.74kHz (gap 45.0 ms): ").size() + 20 + 5 * 814 + 1);
    EXPECT_EQ(codeBuilder.durationCount, 0);
    out.resume();
    load(1263, {22});
    code_finish(0);
    // substr skips the first code, since take() returns the whole capture.
    EXPECT_EQ(out.take().substr(first.size()), "Code at 38.74kHz: 0000 006B 0001 0000 0016 \n");
}

// File mode: the button's file is replaced whole by every code.
class ButtonFile : public rx::ReceiveTest {
protected:
    void SetUp() override
    {
        ReceiveTest::SetUp();
        // buttonName points into path's buffer. Any test that reassigns path must set buttonName
        // again, as the death test does.
        path = dir.file("power");
        buttonName = path.c_str();
    }
    ScratchDir dir;
    std::string path;
};

// Without display or quiet mode, each finished code both prompts on the console and overwrites the
// file. Only the second code remains, and the directory holds nothing but the file. In this mode
// the gap appears as ", gap 45.0 ms" before the prompt. The second code's 500 µs space converts to
// 500 * 48 / 1263 = 19.0, written as 0013.
TEST_F(ButtonFile, HoldsOnlyTheLastCodeAndNoTemporaryFile)
{
    StdoutCapture out;
    load(1263, {342, 9000, 22});
    code_finish(45000);
    load(1263, {100, 500, 100});
    code_finish(0);
    std::string second = "0000 006B 0003 0000 0064 0013 0064 \n";
    EXPECT_EQ(read_file(path), second);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"power"});
    EXPECT_EQ(out.take(), "Code at 38.74kHz, gap 45.0 ms (Press 'Enter' to write to '" + path + "'): " +
                              workedExample + "Code at 38.74kHz (Press 'Enter' to write to '" + path +
                              "'): " + second);
}

TEST_F(ButtonFile, ReplacesAnOlderLongerFileWithReadableMode)
{
    {
        std::ofstream old(path);
        // An older file that is longer and has a second line shows the new code truncates the old
        // content rather than overlaying it.
        old << "0000 006B 0008 0000 0001 0002 0003 0004 0005 0006 0007 0008 \nsecond line\n";
    }
    StdoutCapture out;
    load(1263, {342, 9000, 22});
    code_finish(45000);
    EXPECT_EQ(read_file(path), workedExample);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and restored at once. The new
    // file must have permissions 0666 minus that mask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ButtonFile, DefaultNameWithoutButton)
{
    // With a null buttonName the code goes to testrec.txt in the working directory, so the test
    // first changes into the scratch directory.
    buttonName = nullptr;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    StdoutCapture out;
    load(1263, {342, 9000, 22});
    code_finish(45000);
    EXPECT_EQ(read_file(dir.file("testrec.txt")), workedExample);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"testrec.txt"});
    EXPECT_EQ(out.take(), "Code at 38.74kHz, gap 45.0 ms (Press 'Enter' to write to 'testrec.txt'): " + workedExample);
}

TEST_F(ButtonFile, DisplayAndQuietModeWriteNothing)
{
    StdoutCapture out;
    // Display mode prints the code without a prompt and writes no file. Quiet mode then prints
    // nothing and also writes no file.
    displayMode = 1;
    load(1263, {342, 9000, 22});
    code_finish(45000);
    displayMode = 0;
    quietMode = 1;
    load(1263, {342, 9000, 22});
    code_finish(45000);
    EXPECT_EQ(out.take(), "Code at 38.74kHz (gap 45.0 ms): " + workedExample);
    EXPECT_TRUE(dir.entries().empty());
}

TEST_F(ButtonFile, NetworkCodeWithLowerCaseDigitsIsSavedUnchanged)
{
    std::string text = "0000 006b 0002 0000 0010 0020 \n";
    StdoutCapture out;
    // code_output takes ready text and a gap. The lower-case frequency word 006b is still read as
    // 107 and shown as 38.74kHz, and the file receives the text byte for byte.
    code_output(text, 0);
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(out.take(), "Code at 38.74kHz (Press 'Enter' to write to '" + path + "'): " + text);
}

TEST_F(ButtonFile, TextWithoutFrequencyWordKeepsTheSavedCode)
{
    StdoutCapture out;
    code_output(workedExample, 0);
    std::string before = out.take();
    out.resume();
    // Each text fails differently: empty, cut inside the frequency word, frequency word 0000,
    // non-hex digits, and NULs in its place. The explicit length 16 keeps those NULs in the
    // string. Each text is sent in file mode with a gap and in display mode without one, giving
    // ten warnings.
    const std::string invalid[] = {"", "0000 006", "0000 0000 0002 0000 0010 0020 \n", "0000 zzzz 0001 \n",
                                   std::string("0000 \0\0\0\0 0001 \n", 16)};
    for (const std::string& text : invalid) {
        code_output(text, 45000);
        displayMode = 1;
        code_output(text, 0);
        displayMode = 0;
    }
    std::string console = out.take();
    // The earlier valid code stays in the file after every rejected text.
    EXPECT_EQ(read_file(path), workedExample);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"power"});
    std::string expected = before;
    for (int i = 0; i < 10; ++i)
        expected += "Ignoring code without a valid frequency word\n";
    EXPECT_EQ(console, expected);
}

using ButtonFileDeathTest = ButtonFile;

TEST_F(ButtonFileDeathTest, UnwritableFileEndsWithStatusOne)
{
    // The parent directory does not exist, so opening the button file fails. The process then
    // exits with status 1 after printing the error to standard output.
    path = dir.file("missing/power");
    buttonName = path.c_str();
    std::string log = dir.file("stdout.txt");
    // In the child, standard output goes to a log file. Exit 2 or 3 would mark a failed redirect
    // or a code_finish that returned instead of exiting.
    EXPECT_EXIT(
        {
            if (!std::freopen(log.c_str(), "w", stdout))
                std::exit(2);
            load(1263, {342, 9000, 22});
            code_finish(45000);
            std::exit(3);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_file(log), "Error opening output file.\n");
    // Only the log remains, so nothing was created for the button.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"stdout.txt"});
}

// With record clients the code goes to them, NUL included: no console line,
// no file. The client is a real loopback peer of the daemon's server.
int connect_loopback(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    return -1;
}

bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // Waits up to 5000 ms. Returns true only when poll reports the one descriptor ready.
    return ::poll(&p, 1, 5000) == 1;
}

TEST_F(ButtonFile, RecordClientsGetEachCodeWithItsNul)
{
    // Port 0 lets the system choose a free port. getsockname then reads the chosen port back for
    // the client.
    serverPort = 0;  // any free port
    ASSERT_EQ(start_server(), 0);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ASSERT_EQ(::getsockname(listenSocket, reinterpret_cast<sockaddr*>(&bound), &size), 0);
    int peer = connect_loopback(ntohs(bound.sin_port));
    ASSERT_GE(peer, 0);
    // accept_client is called only after the listening socket becomes readable, so it has a
    // connection to take.
    ASSERT_TRUE(wait_readable(listenSocket));
    StdoutCapture serverLines;  // the server's own connection messages
    accept_client();
    ASSERT_NE(ClientList, nullptr);
    const char request[] = "quillbeam_record power ";
    // sizeof counts the terminating NUL, so the request is sent with it. After service_clients
    // handles the request, one record client must be registered.
    ASSERT_EQ(::send(peer, request, sizeof request, 0), ssize_t(sizeof request));  // NUL included
    ASSERT_TRUE(wait_readable(ClientList->clientSocket));
    service_clients();
    serverLines.take();
    ASSERT_EQ(recordClientCount, 1);

    StdoutCapture out;
    load(1263, {342, 9000, 22});
    code_finish(45000);
    // The NUL after the formatted text is part of what record clients receive.
    EXPECT_EQ(codeBuilder.codeText[workedExample.size()], '\0');
    load(1263, {22});
    code_finish(0);
    std::string console = out.take();

    std::string expected = workedExample + '\0' + "0000 006B 0001 0000 0016 \n" + '\0';
    std::string received;
    char buffer[256];
    // Reads until the full expected length has arrived, a recv fails or closes, or 5 s pass with
    // no data.
    while (received.size() < expected.size() && wait_readable(peer)) {
        ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received.append(buffer, std::size_t(n));
    }
    EXPECT_EQ(received, expected);
    // Record clients replace both the console and the file, and the builder is still emptied.
    EXPECT_EQ(console, "");
    EXPECT_TRUE(dir.entries().empty());
    EXPECT_EQ(codeBuilder.durationCount, 0);
    EXPECT_EQ(codeBuilder.carrierPeriod, 0);
    ::close(peer);
}

}  // namespace
