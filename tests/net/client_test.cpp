// client_test.cpp -- the recorder's TCP client against a loopback listener:
// the connect messages, whole sends, single receives, close, and the fatal
// paths (no listener, unknown or overlong host, no socket) as death tests.
#include "net/client.h"
#include "net/server.h"

#include "net_helpers.h"

#include <fcntl.h>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace nettest;
using namespace std::string_literals;

namespace {

class ClientTalk : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientTalk, ConnectsSendsEverythingAndReceivesUntilTheDaemonCloses)
{
    const char* host = GetParam();
    int listener = listen_any();
    ASSERT_GE(listener, 0);
    serverPort = static_cast<std::uint16_t>(port_of(listener));

    StdoutCapture out;
    EXPECT_EQ(tcp_connect(host), 1);
    EXPECT_EQ(out.text(), "Connecting to quillbeamd at "s + host + "... Connected.\n");
    ASSERT_GE(tcpSocket, 0);
    int daemonSide = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(daemonSide, 0);

    // More than the socket buffers hold, so the writer must keep sending
    // while the other side reads.
    std::string request(600000, 'r');
    request[0] = 'q';
    request.back() = '\0';
    std::string received;
    std::thread reader([&] { received = read_exactly(daemonSide, request.size()); });
    int written = tcp_write(request.data(), static_cast<int>(request.size()));
    reader.join();
    EXPECT_EQ(written, static_cast<int>(request.size()));
    EXPECT_TRUE(received == request);

    const std::string code = "0000 0074 0001 0000 0020 0020\n\0"s;
    ASSERT_TRUE(send_text(daemonSide, code));
    char buffer[256];
    std::string codeReceived;
    while (codeReceived.size() < code.size()) {
        int got = tcp_read(buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        codeReceived.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(codeReceived, code);
    EXPECT_EQ(tcp_read(buffer, 0), -1) << "a read of no bytes must not look like a close";
    ::close(daemonSide);
    EXPECT_EQ(tcp_read(buffer, sizeof buffer), 0);

    tcp_close();
    EXPECT_EQ(tcpSocket, -1);
    tcp_close();  // a second close does nothing
    EXPECT_EQ(tcp_read(buffer, sizeof buffer), -1);
    EXPECT_EQ(tcp_write("x", 1), -1);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ClientTalk, ::testing::Values("127.0.0.1", "localhost"));

TEST(Client, CloseWithoutConnectTouchesNoDescriptor)
{
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0) {
        ASSERT_EQ(::open("/dev/null", O_RDONLY), STDIN_FILENO);
    }
    int other = ::dup(STDIN_FILENO);
    ASSERT_GE(other, 0);
    tcp_close();
    EXPECT_EQ(tcpSocket, -1);
    EXPECT_GE(::fcntl(STDIN_FILENO, F_GETFD), 0);
    EXPECT_GE(::fcntl(other, F_GETFD), 0);
    char c;
    EXPECT_EQ(tcp_read(&c, 1), -1);
    EXPECT_EQ(tcp_write("x", 1), -1);
}

// Texts as the death-test regex must see them: every special character escaped.
std::string literal(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (std::string(".[]{}()*+?|^$\\").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// Runs tcp_connect(host) in a child with stdout joined to stderr, where the
// death test reads it.
[[noreturn]] void connect_and_report(const char* host)
{
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    tcp_connect(host);
    std::exit(7);
}

TEST(ClientDeath, NoListenerPrintsConnectingThenFailureOnOneLine)
{
    // A bound socket that does not listen: the port is ours and refuses.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    serverPort = static_cast<std::uint16_t>(port_of(holder));
    EXPECT_EXIT(connect_and_report("127.0.0.1"), ::testing::ExitedWithCode(255),
                "^" + literal("Connecting to quillbeamd at 127.0.0.1... Could not connect to server.\n") + "$");
}

struct HostCase {
    const char* name;
    std::string host;
    std::string message;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class ClientBadHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(ClientBadHost, EndsWithItsMessageBeforeConnecting)
{
    const HostCase& c = GetParam();
    int listener = listen_any();  // something to connect to, which must not be tried
    ASSERT_GE(listener, 0);
    serverPort = static_cast<std::uint16_t>(port_of(listener));
    EXPECT_EXIT(connect_and_report(c.host.c_str()), ::testing::ExitedWithCode(255), "^" + literal(c.message) + "$");
}

const std::string longest = std::string(50, 'a') + "." + std::string(50, 'b') + "." + std::string(49, 'c') + ".invalid";
const std::string tooLong = std::string(50, 'a') + "." + std::string(50, 'b') + "." + std::string(50, 'c') + ".invalid";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientBadHost,
    ::testing::Values(HostCase{"Unknown", "unknown-host.invalid", "Unable to find host unknown-host.invalid.\n"},
                      HostCase{"Empty", "", "Unable to find host .\n"},
                      HostCase{"LongestNameIsLookedUp", longest, "Unable to find host " + longest + ".\n"},
                      HostCase{"NameTooLong", tooLong, "Host name too long (more than 159 characters).\n"}),
    [](const ::testing::TestParamInfo<HostCase>& param) { return std::string(param.param.name); });

TEST(ClientDeath, NoSocketWithoutAFreeDescriptor)
{
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            leave_no_descriptor_until_exit();
            tcp_connect("127.0.0.1");
        },
        ::testing::ExitedWithCode(255), "^Could not create socket\n$");
}

}  // namespace
