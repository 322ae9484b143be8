// server_test.cpp -- the daemon's TCP server over real loopback sockets: the
// framing of client messages, record counting, closes, broadcast to dying
// and stalled peers, oversized messages, waits, start-up failures.
#include "net/server.h"

#include "net_helpers.h"

#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace nettest;
using namespace std::string_literals;

namespace {

// Returns null once the server has removed the client with that descriptor. The loops below use
// this to detect a close without keeping a pointer that may have been freed.
ClientConnection* client_by_socket(int fd)
{
    for (ClientConnection* c = ClientList; c != nullptr; c = c->next)
        if (c->clientSocket == fd)
            return c;
    return nullptr;
}

// Takes a snapshot of ClientList in list order. Its pointers stay valid only until the server
// removes those clients.
std::vector<ClientConnection*> clients()
{
    std::vector<ClientConnection*> all;
    for (ClientConnection* c = ClientList; c != nullptr; c = c->next)
        all.push_back(c);
    return all;
}

// The interpreter's "Processing cmd line" lines in captured output: one per
// line that the server handed over.
std::string processed_lines(const std::string& output)
{
    // The rfind at position 0 is a starts-with test, so connection and closing messages are
    // filtered out and only interpreter lines remain.
    std::istringstream in(output);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("Processing cmd line", 0) == 0)
            kept += line + "\n";
    return kept;
}

class Server : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets bind pick a free port, read back from listenSocket below. The counters are
        // globals that outlive a test, so they are reset here.
        serverPort = 0;
        recordClientCount = 0;  // the daemon's start-up does this
        ASSERT_EQ(start_server(), 0);
        port = port_of(listenSocket);
        ASSERT_GT(port, 0);
    }

    // Connects a peer and lets the server accept it; the new client is the
    // last in the list. Returns the peer's socket.
    int add_client()
    {
        // The wait makes sure the connection is pending before accept_client runs, and the count
        // check shows that exactly one client was added.
        int peer = connect_peer(port);
        EXPECT_GE(peer, 0);
        EXPECT_TRUE(wait_readable(listenSocket));
        std::size_t before = clients().size();
        accept_client();
        EXPECT_EQ(clients().size(), before + 1);
        return peer;
    }

    // The peer sends text; one receive pass runs once the server side has it.
    void deliver(int peer, ClientConnection* client, const std::string& text)
    {
        // Waiting for the server-side socket makes the single service_clients pass find the data.
        // One pass per call lets cases split a message across receives.
        ASSERT_TRUE(send_text(peer, text));
        ASSERT_TRUE(wait_readable(client->clientSocket));
        service_clients();
    }

    int port = 0;
};

// Each accepted client starts with no role, no data and a non-blocking socket, and is added at the
// tail of the list.
TEST_F(Server, AcceptPrintsPeerAndAppendsFreshClient)
{
    StdoutCapture out;
    int first = add_client();
    int second = add_client();
    std::string expected = "New connection from (127.0.0.1 , " + std::to_string(port_of(first)) + ")\n" +
                           "New connection from (127.0.0.1 , " + std::to_string(port_of(second)) + ")\n";
    EXPECT_EQ(out.text(), expected);

    auto all = clients();
    ASSERT_EQ(all.size(), 2u);
    for (ClientConnection* c : all) {
        EXPECT_EQ(c->role, 0);
        EXPECT_EQ(c->dead, 0);
        EXPECT_EQ(c->recording, 0);
        EXPECT_EQ(c->receiveFill, 0u);
        EXPECT_NE(::fcntl(c->clientSocket, F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_EQ(all[1]->next, nullptr);
    EXPECT_EQ(all[1]->peerPort, port_of(second));

    accept_client();  // nothing pending: no client, no wait
    EXPECT_EQ(clients().size(), 2u);
}

struct FramingCase {
    const char* name;
    std::vector<std::string> pieces;  // each sent and received in a pass of its own
    // 'S' or 'R' after the last piece, or 0 when no message set a role.
    char role;
    // The expected recordClientCount.
    int records;
    std::string processed;   // the lines handed to the interpreter
    std::size_t fillAfter;   // bytes left waiting for a NUL
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public Server, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, MessagesAreClassifiedAndRunWhenAReceiveEndsWithNul)
{
    const FramingCase& c = GetParam();
    int peer = add_client();
    // The only client, so it is also the list head.
    ClientConnection* client = ClientList;
    StdoutCapture out;
    for (const std::string& piece : c.pieces)
        deliver(peer, client, piece);
    std::string output = out.text();

    EXPECT_EQ(processed_lines(output), c.processed);
    EXPECT_EQ(client->role, c.role);
    EXPECT_EQ(recordClientCount, c.records);
    EXPECT_EQ(client->receiveFill, c.fillAfter);
    EXPECT_TRUE(nothing_waiting(peer)) << "the server never answers";
    EXPECT_EQ(clients().size(), 1u);
}

// 18 is the length of "quillbeam_send -e0" without its NUL.
const std::string line0 = "Processing cmd line (18): quillbeam_send -e0\n";

// In NulInsideIsNotTheEnd, the receive ends without a NUL, so nothing runs and 19 + 18 = 37 bytes
// wait. In TwoLines, once the first line is a send, later lines in the same receive run whatever
// their word. A record message stops the rest of its receive from running.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"OneSendLine", {"quillbeam_send -e0\0"s}, 'S', 0, line0, 0},
        FramingCase{"TwoLinesSecondWordAnything",
                    {"quillbeam_send -e0\0other -e0 x\0"s},
                    'S', 0, line0 + "Processing cmd line (11): other -e0 x\n", 0},
        FramingCase{"EmptySecondLine", {"quillbeam_send -e0\0\0"s}, 'S', 0, line0 + "Processing cmd line (0): \n", 0},
        FramingCase{"InPieces", {"quill"s, "beam_send -e"s, "0\0"s}, 'S', 0, line0, 0},
        FramingCase{"NulInsideIsNotTheEnd", {"quillbeam_send -e0\0quillbeam_send -e1"s}, 0, 0, "", 37},
        FramingCase{"NulInsideThenEnd",
                    {"quillbeam_send -e0\0quillbeam_send -e1"s, "\0"s},
                    'S', 0, line0 + "Processing cmd line (18): quillbeam_send -e1\n", 0},
        FramingCase{"EndsOnFirstNulRestClassifiedAlone", {"quillbeam_send -e0\0"s, "other -e0\0"s}, 'S', 0, line0, 0},
        FramingCase{"SendThenRecord", {"quillbeam_send -e0\0"s, "quillbeam_record b1 \0"s}, 'R', 1, line0, 0},
        FramingCase{"RecordRestNotRun", {"quillbeam_record b1 \0quillbeam_send -e0\0"s}, 'R', 1, "", 0},
        FramingCase{"SendWordWithoutSpace", {"quillbeam_send\0"s}, 0, 0, "", 0},
        FramingCase{"RecordWordWithoutSpace", {"quillbeam_record\0"s}, 0, 0, "", 0},
        FramingCase{"CaseMatters", {"Quillbeam_send -e0\0"s}, 0, 0, "", 0},
        FramingCase{"WordNotAtStart", {" quillbeam_send -e0\0"s}, 0, 0, "", 0},
        FramingCase{"OnlyNul", {"\0"s}, 0, 0, "", 0},
        FramingCase{"DroppedThenSend", {"hello\0"s, "quillbeam_send -e0\0"s}, 'S', 0, line0, 0}),
    [](const ::testing::TestParamInfo<FramingCase>& param) { return std::string(param.param.name); });

// Each client's unfinished prefix is kept on its own across a pass. When the rest arrives, A runs
// as a send line while B becomes a record client, and neither leaves bytes waiting.
TEST_F(Server, InterleavedUnfinishedMessagesStayWithTheirClients)
{
    int a = add_client();
    int b = add_client();
    ClientConnection* clientA = ClientList;
    ClientConnection* clientB = ClientList->next;
    StdoutCapture out;
    ASSERT_TRUE(send_text(a, "quillbeam_send -e"));
    ASSERT_TRUE(send_text(b, "quillbeam_rec"));
    ASSERT_TRUE(wait_readable(clientA->clientSocket));
    ASSERT_TRUE(wait_readable(clientB->clientSocket));
    service_clients();
    ASSERT_TRUE(send_text(b, "ord b1 \0"s));
    ASSERT_TRUE(send_text(a, "0\0"s));
    ASSERT_TRUE(wait_readable(clientA->clientSocket));
    ASSERT_TRUE(wait_readable(clientB->clientSocket));
    service_clients();

    EXPECT_EQ(processed_lines(out.text()), line0);
    EXPECT_EQ(clientA->role, 'S');
    EXPECT_EQ(clientB->role, 'R');
    EXPECT_EQ(clientA->recording, 0);
    EXPECT_EQ(recordClientCount, 1);
    EXPECT_EQ(clientA->receiveFill, 0u);
    EXPECT_EQ(clientB->receiveFill, 0u);
}

// A record client is counted on its first record message only. Switching to a send line changes
// its role to 'S' without uncounting it; only the close lowers recordClientCount.
TEST_F(Server, RecordClientsCountOnceAndCountDownOnceOnClose)
{
    int a = add_client();
    int b = add_client();
    ClientConnection* clientA = ClientList;
    ClientConnection* clientB = ClientList->next;

    deliver(a, clientA, "quillbeam_record b1 \0"s);
    EXPECT_EQ(recordClientCount, 1);
    deliver(a, clientA, "quillbeam_record b2 \0"s);
    EXPECT_EQ(recordClientCount, 1) << "a second record message does not count twice";
    deliver(b, clientB, "quillbeam_record b1 \0"s);
    EXPECT_EQ(recordClientCount, 2);

    // A record client that later sends a send line stays counted until it closes.
    StdoutCapture out;
    deliver(b, clientB, "quillbeam_send -e0\0"s);
    EXPECT_EQ(processed_lines(out.text()), line0);
    EXPECT_EQ(clientB->role, 'S');
    EXPECT_EQ(recordClientCount, 2);

    ::close(a);
    ASSERT_TRUE(wait_readable(clientA->clientSocket));
    service_clients();
    EXPECT_EQ(recordClientCount, 1);
    ::close(b);
    ASSERT_TRUE(wait_readable(clientB->clientSocket));
    service_clients();
    EXPECT_EQ(recordClientCount, 0);
    EXPECT_EQ(ClientList, nullptr);
}

// The peer that closes before accept is still accepted and announced. The next pass removes it
// while still serving the clients before and after it in the list.
TEST_F(Server, PeerThatClosesAtOnceIsRemovedAndTheOthersAreStillServed)
{
    int a = add_client();
    StdoutCapture out;
    int quick = connect_peer(port);
    ASSERT_GE(quick, 0);
    int quickPort = port_of(quick);
    ::close(quick);  // gone before the server even accepts it
    ASSERT_TRUE(wait_readable(listenSocket));
    accept_client();
    int c = add_client();
    EXPECT_EQ(out.text(), "New connection from (127.0.0.1 , " + std::to_string(quickPort) + ")\n" +
                              "New connection from (127.0.0.1 , " + std::to_string(port_of(c)) + ")\n");

    auto all = clients();
    ASSERT_EQ(all.size(), 3u);
    ASSERT_TRUE(send_text(a, "quillbeam_record x \0"s));
    ASSERT_TRUE(send_text(c, "quillbeam_record y \0"s));
    for (ClientConnection* client : all)
        ASSERT_TRUE(wait_readable(client->clientSocket));
    service_clients();  // one pass: the middle one closes, both others are served

    all = clients();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->role, 'R');
    EXPECT_EQ(all[1]->role, 'R');
    EXPECT_EQ(all[1]->next, nullptr);
    EXPECT_EQ(recordClientCount, 2);
}

// The index in the list of the peer that closes: head, middle or tail.
class DyingPeer : public Server, public ::testing::WithParamInterface<int> {};

// A peer that has closed takes the first code (its stack answers with a
// reset); the next send fails with EPIPE, which must not raise SIGPIPE.
TEST_P(DyingPeer, IsClosedWhileTheOthersGetEveryCode)
{
    int dying = GetParam();
    std::vector<int> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(add_client());
    // The descriptor is taken before the close because the ClientConnection is freed when the
    // server removes it. Later checks look it up by number.
    int dyingSocket = clients()[static_cast<std::size_t>(dying)]->clientSocket;
    ::close(peers[static_cast<std::size_t>(dying)]);

    const std::string code = "0000 0074 0001 0000 0020 0020\n\0"s;
    int broadcasts = 0;
    // The bound of 1000 turns a server that never notices the dead peer into a failed check
    // instead of a hang.
    while (client_by_socket(dyingSocket) != nullptr && broadcasts < 1000) {
        broadcast(code.data(), static_cast<int>(code.size()));
        ++broadcasts;
    }
    EXPECT_EQ(client_by_socket(dyingSocket), nullptr);
    EXPECT_EQ(clients().size(), 2u);

    // The survivors must have received every broadcast, including those sent while the dying peer
    // was still listed, each exactly once.
    std::string expected;
    for (int i = 0; i < broadcasts; ++i)
        expected += code;
    for (int i = 0; i < 3; ++i) {
        if (i == dying)
            continue;
        EXPECT_EQ(read_exactly(peers[static_cast<std::size_t>(i)], expected.size()), expected);
        EXPECT_TRUE(nothing_waiting(peers[static_cast<std::size_t>(i)]));
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, DyingPeer, ::testing::Values(0, 1, 2));

TEST_F(Server, PeerThatStopsReadingIsClosedInsteadOfBlockingTheDaemon)
{
    int slow = add_client();
    int slowSocket = ClientList->clientSocket;
    // With both buffers shrunk to 4096, a few 8002-byte codes fill the path. The send to a peer
    // that never reads would then block, and the server must close it instead.
    int small = 4096;
    ::setsockopt(slowSocket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    std::string code(8000, 'a');
    code += "\n";
    code += '\0';
    int broadcasts = 0;
    while (client_by_socket(slowSocket) != nullptr && broadcasts < 10000) {
        broadcast(code.data(), static_cast<int>(code.size()));
        ++broadcasts;
    }
    EXPECT_EQ(ClientList, nullptr);
    EXPECT_GT(broadcasts, 0);
}

TEST_F(Server, BroadcastWithoutClientsOrBytesDoesNothing)
{
    // With no clients, with length 0 and with length -1, nothing is sent and the one client stays.
    broadcast("x\0", 2);
    int peer = add_client();
    broadcast("x\0", 0);
    broadcast("x\0", -1);
    EXPECT_TRUE(nothing_waiting(peer));
    EXPECT_EQ(clients().size(), 1u);
}

TEST_F(Server, SweepClosesEveryMarkedClientIncludingTheLast)
{
    std::vector<int> peers;
    for (int i = 0; i < 4; ++i)
        peers.push_back(add_client());
    auto all = clients();
    // Makes the last client a record client, so the sweep must also lower recordClientCount for
    // it.
    deliver(peers[3], all[3], "quillbeam_record b1 \0"s);
    ASSERT_EQ(recordClientCount, 1);
    // The marked clients are the head, one in the middle and the tail. After the sweep the
    // survivor must be the head, and its next must be null.
    all[0]->dead = 1;
    all[2]->dead = 1;
    all[3]->dead = 1;
    ClientConnection* survivor = all[1];
    sweep_dead_clients();
    ASSERT_EQ(clients().size(), 1u);
    EXPECT_EQ(ClientList, survivor);
    EXPECT_EQ(survivor->next, nullptr);
    EXPECT_EQ(recordClientCount, 0);
    for (int i : {0, 2, 3}) {
        ASSERT_TRUE(wait_readable(peers[static_cast<std::size_t>(i)]));
        char c;
        // A return of 0 is end of stream: the server closed those connections.
        EXPECT_EQ(::recv(peers[static_cast<std::size_t>(i)], &c, 1, 0), 0) << "peer " << i << " sees the close";
    }
}

struct SizeCase {
    const char* name;
    std::size_t length;  // bytes of the message, its NUL included
    bool fits;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class MessageSize : public Server, public ::testing::WithParamInterface<SizeCase> {};

// The first 100 bytes arrive alone, so later receives do not line up with
// 1024 and the last one must be cut to the space left.
TEST_P(MessageSize, OnlyAMessageThatDoesNotFitClosesItsClient)
{
    const SizeCase& c = GetParam();
    int big = add_client();
    int other = add_client();
    int bigSocket = ClientList->clientSocket;
    int bigPort = port_of(big);
    ClientConnection* otherClient = ClientList->next;
    // 17 bytes of "quillbeam_record ", then length - 18 x's, then the NUL, give exactly length
    // bytes.
    std::string message = "quillbeam_record " + std::string(c.length - 18, 'x') + '\0';
    ASSERT_EQ(message.size(), c.length);

    StdoutCapture out;
    // The other client's unfinished prefix must survive whatever happens to the big client, and
    // its rest is delivered after.
    deliver(other, otherClient, "quillbeam_rec"s);
    deliver(big, ClientList, message.substr(0, 100));
    ASSERT_TRUE(send_text(big, message.substr(100)));
    // At most 40 passes. The loop stops once the big client is gone, has become a record client,
    // or has nothing more to read.
    for (int pass = 0; pass < 40; ++pass) {
        ClientConnection* client = client_by_socket(bigSocket);
        if (client == nullptr || client->role == 'R' || !wait_readable(bigSocket))
            break;
        service_clients();
    }
    deliver(other, otherClient, "ord b1 \0"s);
    std::string output = out.text();

    EXPECT_EQ(otherClient->role, 'R');
    ClientConnection* bigClient = client_by_socket(bigSocket);
    if (c.fits) {
        ASSERT_NE(bigClient, nullptr);
        EXPECT_EQ(bigClient->role, 'R');
        EXPECT_EQ(bigClient->receiveFill, 0u);
        EXPECT_EQ(recordClientCount, 2);
        // A record message prints nothing, so a message that fits leaves the output empty.
        EXPECT_EQ(output, "");
    } else {
        EXPECT_EQ(bigClient, nullptr);
        EXPECT_EQ(clients().size(), 1u);
        EXPECT_EQ(recordClientCount, 1);
        EXPECT_EQ(output, "Closing client (127.0.0.1 , " + std::to_string(bigPort) +
                              "): message longer than 16384 bytes\n");
        ASSERT_TRUE(wait_readable(big));
        char ch;
        EXPECT_LE(::recv(big, &ch, 1, 0), 0) << "the peer sees its connection end";
    }
}

// The message exactly filling the buffer, NUL included, fits; one byte more, or three buffers,
// closes the client.
INSTANTIATE_TEST_SUITE_P(Cases, MessageSize,
                         ::testing::Values(SizeCase{"ExactlyTheBuffer", clientBufferSize, true},
                                           SizeCase{"OneByteOver", clientBufferSize + 1, false},
                                           SizeCase{"FarOver", 3 * clientBufferSize, false}),
                         [](const ::testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.name); });

// The server watches its sockets with epoll; when it cannot have one it polls
// the whole client list instead. Both ways must find the same clients.
enum class Watch { Epoll, PollFallback };

void PrintTo(Watch watch, std::ostream* os) { *os << (watch == Watch::Epoll ? "Epoll" : "PollFallback"); }

class Watching : public Server, public ::testing::WithParamInterface<Watch> {
protected:
    // The epoll case uses the plain fixture; the fallback case needs a tight descriptor limit
    // while the server starts.
    void SetUp() override
    {
        if (GetParam() == Watch::Epoll) {
            Server::SetUp();
            return;
        }
        // One descriptor left for start_server: the listening socket takes
        // it and the epoll instance cannot be made. Nothing else runs under
        // that limit (the sanitizers need descriptors of their own).
        serverPort = 0;
        recordClientCount = 0;
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        int lowestFree = ::dup(STDERR_FILENO);
        ::close(lowestFree);
        rlimit tight = saved;
        // Every descriptor below lowestFree is in use, so a limit of lowestFree + 1 leaves exactly
        // one, which the listening socket takes.
        tight.rlim_cur = static_cast<rlim_t>(lowestFree + 1);
        ::setrlimit(RLIMIT_NOFILE, &tight);
        int started = start_server();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_EQ(started, 0);
        port = port_of(listenSocket);
        ASSERT_GT(port, 0);
        // The next free descriptor being lowestFree + 1 shows that start_server kept only the
        // listening socket open.
        int next = ::dup(STDERR_FILENO);
        ::close(next);
        ASSERT_EQ(next, lowestFree + 1) << "the server holds no descriptor beside its socket";
    }
};

INSTANTIATE_TEST_SUITE_P(Ways, Watching, ::testing::Values(Watch::Epoll, Watch::PollFallback),
                         [](const ::testing::TestParamInfo<Watch>& param) {
                             return std::string(param.param == Watch::Epoll ? "Epoll" : "PollFallback");
                         });

// One pass serves every client that sent something, however many, and no
// other; a client accepted on the descriptor number of a closed one is
// watched like any other.
TEST_P(Watching, OnePassServesEveryClientWithDataAndOnlyThose)
{
    // Peers 0, 3, ... 27 (10 of them) send record messages. Peer 1 sends the 13 bytes of
    // "quillbeam_rec", which stay waiting.
    constexpr int clientTotal = 30;
    std::vector<int> peers;
    for (int i = 0; i < clientTotal; ++i)
        peers.push_back(add_client());
    auto all = clients();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(clientTotal));
    for (int i = 0; i < clientTotal; i += 3)
        ASSERT_TRUE(send_text(peers[static_cast<std::size_t>(i)], "quillbeam_record a \0"s));
    for (int i = 0; i < clientTotal; i += 3)
        ASSERT_TRUE(wait_readable(all[static_cast<std::size_t>(i)]->clientSocket));
    ASSERT_TRUE(send_text(peers[1], "quillbeam_rec"));  // unfinished: kept, not run
    ASSERT_TRUE(wait_readable(all[1]->clientSocket));

    service_clients();
    EXPECT_EQ(recordClientCount, clientTotal / 3);
    for (int i = 0; i < clientTotal; ++i) {
        EXPECT_EQ(all[static_cast<std::size_t>(i)]->recording, i % 3 == 0 ? 1 : 0) << "client " << i;
        EXPECT_EQ(all[static_cast<std::size_t>(i)]->receiveFill, i == 1 ? 13u : 0u) << "client " << i;
    }

    // The newcomer below gets this freed descriptor number, so the pass must watch the reused
    // number as a new client.
    int freedSocket = all[2]->clientSocket;
    ::close(peers[2]);
    ASSERT_TRUE(wait_readable(freedSocket));
    service_clients();
    ASSERT_EQ(clients().size(), static_cast<std::size_t>(clientTotal - 1));
    int newcomer = add_client();
    ClientConnection* last = clients().back();
    ASSERT_EQ(last->clientSocket, freedSocket) << "the lowest free descriptor is reused";
    ASSERT_TRUE(send_text(newcomer, "quillbeam_record b \0"s));
    ASSERT_TRUE(wait_readable(last->clientSocket));
    service_clients();
    EXPECT_EQ(last->recording, 1);
    EXPECT_EQ(recordClientCount, clientTotal / 3 + 1);
}

TEST_P(Watching, WaitReportsConnectionsDataAndHangUpsAndTimesOutOtherwise)
{
    // A result of 0 means the bound ran out with nothing ready; a short bound of 20 ms keeps these
    // checks quick.
    EXPECT_EQ(server_wait(20), 0);
    int peer = connect_peer(port);
    ASSERT_GE(peer, 0);
    EXPECT_GT(server_wait(waitBoundMs), 0) << "pending connection";
    accept_client();
    ASSERT_EQ(clients().size(), 1u);
    EXPECT_EQ(server_wait(20), 0);

    ASSERT_TRUE(send_text(peer, "quillbeam_rec"));
    EXPECT_GT(server_wait(waitBoundMs), 0) << "data";
    service_clients();
    EXPECT_EQ(server_wait(20), 0) << "the data was taken";

    ::close(peer);
    EXPECT_GT(server_wait(waitBoundMs), 0) << "hang-up";
    service_clients();
    EXPECT_EQ(ClientList, nullptr);
    EXPECT_EQ(server_wait(20), 0);
}

// With no descriptor left, accept fails and the connection stays pending;
// waits must not keep returning at once because of it.
TEST_P(Watching, ConnectionThatCannotBeAcceptedDoesNotWakeEveryWait)
{
    int a = add_client();
    int aSocket = ClientList->clientSocket;
    int pending = connect_peer(port);
    ASSERT_GE(pending, 0);

    // From here, accept_client cannot get a descriptor for the pending connection.
    rlimit saved = leave_no_descriptor();

    EXPECT_GT(server_wait(waitBoundMs), 0);
    accept_client();
    EXPECT_EQ(clients().size(), 1u) << "accept cannot succeed without a descriptor";
    // Repeating the 20 ms wait shows the pending connection no longer makes every wait return at
    // once.
    EXPECT_EQ(server_wait(20), 0) << "the listening socket is left out";
    EXPECT_EQ(server_wait(20), 0);

    ::close(a);  // a client closing frees a descriptor
    ASSERT_TRUE(wait_readable(aSocket));
    service_clients();
    EXPECT_EQ(ClientList, nullptr);
    EXPECT_GT(server_wait(waitBoundMs), 0) << "the listening socket is watched again";
    accept_client();
    EXPECT_EQ(clients().size(), 1u);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// The server closes first, so its side of the connection is left in
// TIME_WAIT on the port; a restart must still bind it.
TEST_F(Server, RestartBindsThePortAgainAtOnce)
{
    int peer = add_client();
    // The server side closes first, then the peer, so the server's end of the connection goes into
    // TIME_WAIT.
    close_client(ClientList);
    ASSERT_TRUE(wait_readable(peer));
    ::close(peer);
    ::close(listenSocket);

    serverPort = static_cast<std::uint16_t>(port);
    // Exit code 7 means the restarted server bound the same port. "^$" requires no output on the
    // redirected streams.
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            std::exit(start_server() == 0 ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "^$");
}

TEST(ServerStart, BindFailureEndsTheProcessWithStatusOne)
{
    int holder = listen_any();
    ASSERT_GE(holder, 0);
    serverPort = static_cast<std::uint16_t>(port_of(holder));
    // No redirect here, so the bind failure message must itself go to stderr, where the death test
    // reads it.
    EXPECT_EXIT(start_server(), ::testing::ExitedWithCode(1), "^Could not assign address to socket\n$");
}

TEST(ServerStart, SocketFailureEndsTheProcessWithStatusMinusOne)
{
    serverPort = 0;
    // Exit status 255 is -1 as the low 8 bits of the process status; the descriptor limit is
    // restored only by the exit handler.
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            leave_no_descriptor_until_exit();
            start_server();
        },
        ::testing::ExitedWithCode(255), "^Could not create TCP/IP socket\n$");
}

}  // namespace
