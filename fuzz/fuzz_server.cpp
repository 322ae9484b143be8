// fuzz_server.cpp -- the daemon's TCP server: message framing and
// classification for several clients at once, over real loopback
// connections, with byte streams split at the points the input chooses.
// Accepts and receive passes are driven directly; nothing is left to timing.
//
// Input: one byte (1 + value % 3 clients), then steps. A step's first byte
// names the client (bits 0-1, modulo the count) and the action (bits 6-7):
//   0, 1  send: the chunk length is 1 + (bits 2-6 << 8 | next byte); the
//         chunk's bytes follow (fewer at the end of the input);
//   2     the peer resets its connection and a new peer takes its place; with
//         bit 2 set, the server is not told until later and the new peer
//         comes with the client's next send; with bit 3 set, the peer sends
//         1 + next byte more bytes and closes the ordinary way at once (the
//         server again told later, the new peer again with the next send);
//   3     the server broadcasts a code to every client.
// After every step the server has received everything that was sent.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "net/server.h"

// Waits inside send lines return at once.
extern "C" void __wrap__Z8sleep_msi(int) {}

namespace {

constexpr int maxPeers = 3;
constexpr int waitBoundMs = 2000;   // a loopback delivery takes far less
constexpr int maxSettlePasses = 512; // 16384 bytes in 1024-byte receives, with room
constexpr char code[] = "0000 006D 0002 0000 0010 0020 \n";
constexpr std::string_view sendWord = "quillbeam_send ";
constexpr std::string_view recordWord = "quillbeam_record ";

struct Peer {
    int fd;     // our end of the connection; -1 when none
    int port;   // its local port, which the server shows as peerPort
    // What the server must hold for this peer, worked out from the bytes sent:
    bool open;            // the client is in ClientList
    std::size_t fill;     // its receiveFill
    std::string head;     // the first bytes (up to 17) of its unfinished message
    char role;            // its role
    bool recording;       // its recording flag
};
std::array<Peer, maxPeers> peers;
int listenPort = 0;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_server: %s\n", what);
    std::abort();
}

int local_port(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return -1;
    return ntohs(a.sin_port);
}

// libFuzzer's time-out alarm interrupts system calls now and then (EINTR);
// the target's own calls start again, the server's must cope as they are.
bool wait_for(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    int r;
    while ((r = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    return r > 0;
}

bool wait_readable(int fd, int timeoutMs) { return wait_for(fd, POLLIN, timeoutMs); }

ClientConnection* server_side(const Peer& peer)
{
    if (peer.fd < 0)
        return nullptr;
    for (ClientConnection* c = ClientList; c != nullptr; c = c->next)
        if (c->peerPort == peer.port)
            return c;
    return nullptr;
}

// Receive passes until no client socket has anything left to read: data, a
// reset or an end of stream.
void settle()
{
    for (int pass = 0; pass < maxSettlePasses; ++pass) {
        bool pending = false;
        for (ClientConnection* c = ClientList; c != nullptr && !pending; c = c->next)
            pending = wait_readable(c->clientSocket, 0);
        if (!pending)
            return;
        service_clients();
    }
    fail("a client still has input after every receive pass");
}

// Passes until every client whose peer has gone is closed.
void close_orphans()
{
    for (int pass = 0; pass < maxSettlePasses; ++pass) {
        settle();
        bool orphan = false;
        for (ClientConnection* c = ClientList; c != nullptr && !orphan; c = c->next) {
            orphan = true;
            for (const Peer& p : peers)
                orphan = orphan && !(p.fd >= 0 && p.port == c->peerPort);
        }
        if (!orphan)
            return;
        wait_readable(ClientList->clientSocket, 1);
    }
    fail("a client whose peer has gone stays open");
}

// Connects a new peer and lets the server accept it. Leaves the peer empty
// when the connection cannot be made or accepted.
void connect_peer(Peer& peer)
{
    peer = Peer{-1, -1, false, 0, {}, 0, false};
    // The new connection may get the port of a client that is gone.
    close_orphans();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(listenPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // An interrupted connect goes on; it has succeeded once writable
        // without a pending error.
        int error = errno;
        socklen_t length = sizeof error;
        if (error == EINTR && wait_for(fd, POLLOUT, waitBoundMs))
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            ::close(fd);
            return;
        }
    }
    peer = Peer{fd, local_port(fd), true, 0, {}, 0, false};
    // The daemon takes one connection per loop; an accept that fails (an
    // interrupted one) leaves the connection for the next.
    for (int tries = 0; tries < 8 && server_side(peer) == nullptr; ++tries)
        if (wait_readable(listenSocket, waitBoundMs))
            accept_client();
    if (server_side(peer) == nullptr) {
        std::fprintf(stderr, "peer port %d, errno %d; clients:", peer.port, errno);
        for (ClientConnection* c = ClientList; c != nullptr; c = c->next)
            std::fprintf(stderr, " %d", c->peerPort);
        std::fprintf(stderr, "\n");
        fail("a connection was not accepted");
    }
    // Nagle's algorithm would hold a small send back until the other end's
    // delayed ack (40 ms); what is checked does not depend on it, the speed does.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(server_side(peer)->clientSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Closes our end with a reset (no TIME_WAIT left behind, so millions of
// connections do not run out of ports). Unless lazy, the server is given a
// pass at once and must have closed the client; a lazy reset leaves the dead
// client for a broadcast to find.
void reset_peer(Peer& peer, bool lazy = false)
{
    if (peer.fd < 0)
        return;
    ClientConnection* client = server_side(peer);
    int serverFd = client != nullptr ? client->clientSocket : -1;
    linger abortive{1, 0};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(peer.fd);
    if (serverFd >= 0)
        wait_readable(serverFd, waitBoundMs);
    if (!lazy) {
        settle();
        if (server_side(peer) != nullptr)
            fail("a reset connection was not closed");
    }
    peer = Peer{-1, -1, false, 0, {}, 0, false};
}

// The server's framing, worked out independently: with everything sent
// waiting, each pass receives at most receiveChunk bytes and no more than
// the buffer's room; a receive that ends in NUL ends the message, which is
// classified by its first bytes; a full buffer without one closes the client.
void expect_received(Peer& peer, const std::uint8_t* bytes, std::size_t length)
{
    std::size_t at = 0;
    while (at < length && peer.open) {
        std::size_t room = static_cast<std::size_t>(clientBufferSize) - peer.fill;
        std::size_t n = std::min({static_cast<std::size_t>(receiveChunk), room, length - at});
        for (std::size_t i = 0; i < n && peer.head.size() < recordWord.size(); ++i)
            peer.head.push_back(static_cast<char>(bytes[at + i]));
        peer.fill += n;
        at += n;
        if (bytes[at - 1] == 0) {
            if (peer.head.starts_with(sendWord)) {
                peer.role = 'S';
            } else if (peer.head.starts_with(recordWord)) {
                peer.role = 'R';
                peer.recording = true;
            }
            peer.fill = 0;
            peer.head.clear();
        } else if (peer.fill == static_cast<std::size_t>(clientBufferSize)) {
            peer.open = false;
        }
    }
}

// Sends all bytes on the peer's blocking socket; sent tells how many went.
void write_all(const Peer& peer, const std::uint8_t* bytes, std::size_t length, std::size_t& sent)
{
    sent = 0;
    while (sent < length) {
        ssize_t n = ::send(peer.fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
}

// The peer sends its last bytes and closes at once, the ordinary way; the
// server learns of it in a later pass, or when a broadcast finds the client
// gone with those bytes still unread.
void quit_peer(Peer& peer, const std::uint8_t* bytes, std::size_t length)
{
    if (!peer.open) {
        reset_peer(peer);
        connect_peer(peer);
    }
    if (peer.fd < 0)
        return;
    std::size_t sent = 0;
    write_all(peer, bytes, length, sent);
    ::close(peer.fd);
    peer = Peer{-1, -1, false, 0, {}, 0, false};
}

void send_chunk(Peer& peer, const std::uint8_t* bytes, std::size_t length)
{
    // A client that the server has closed (an oversized message) cannot
    // carry more: a new peer takes its place.
    if (!peer.open) {
        reset_peer(peer);
        connect_peer(peer);
    }
    ClientConnection* client = server_side(peer);
    if (client == nullptr)
        return;
    int serverFd = client->clientSocket;
    std::size_t sent = 0;
    write_all(peer, bytes, length, sent);
    expect_received(peer, bytes, sent);
    // Everything sent is waiting at the server before the pass.
    for (int waited = 0; waited < waitBoundMs; ++waited) {
        int queued = 0;
        if (::ioctl(serverFd, FIONREAD, &queued) != 0 || queued >= static_cast<int>(sent))
            break;
        wait_readable(serverFd, 1);
    }
    settle();
}

// Every peer whose client is open has the code and its NUL, and nothing more.
void expect_broadcast(int peerCount)
{
    for (int i = 0; i < peerCount; ++i) {
        const Peer& p = peers[static_cast<std::size_t>(i)];
        if (p.fd < 0 || !p.open)
            continue;
        char got[sizeof code + 1];
        std::size_t have = 0;
        while (have < sizeof code && wait_readable(p.fd, waitBoundMs)) {
            ssize_t n = ::recv(p.fd, got + have, sizeof got - have, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            have += static_cast<std::size_t>(n);
        }
        if (have != sizeof code || std::memcmp(got, code, sizeof code) != 0 || wait_readable(p.fd, 0))
            fail("a client did not get the broadcast code exactly");
    }
}

// What must hold between steps, whatever the clients sent.
void check_state(int peerCount)
{
    int clients = 0;
    int recording = 0;
    for (ClientConnection* c = ClientList; c != nullptr; c = c->next) {
        ++clients;
        recording += c->recording != 0 ? 1 : 0;
        if (c->receiveFill >= static_cast<std::size_t>(clientBufferSize))
            fail("a receive buffer is full");
        if (c->role != 0 && c->role != 'S' && c->role != 'R')
            fail("a client has an unknown role");
    }
    if (clients > peerCount)
        fail("more clients than peers");
    for (int i = 0; i < peerCount; ++i) {
        const Peer& p = peers[static_cast<std::size_t>(i)];
        if (p.fd < 0)
            continue;
        ClientConnection* c = server_side(p);
        if ((c != nullptr) != p.open)
            fail(p.open ? "a client was closed" : "a client with a full buffer stays open");
        if (c != nullptr && (c->receiveFill != p.fill || c->role != p.role || (c->recording != 0) != p.recording))
            fail("a client's fill, role or recording flag differs from the bytes it sent");
    }
    if (recording != recordClientCount)
        fail("recordClientCount differs from the recording clients");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::discard_stdout();
    serverPort = 0;  // any free port
    recordClientCount = 0;
    if (start_server() != 0)
        fail("listen failed");
    listenPort = local_port(listenSocket);
    for (Peer& p : peers)
        p = Peer{-1, -1, false, 0, {}, 0, false};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    int peerCount = 1 + data[0] % maxPeers;
    for (int i = 0; i < peerCount; ++i)
        connect_peer(peers[static_cast<std::size_t>(i)]);

    std::size_t at = 1;
    while (at < size) {
        std::uint8_t step = data[at++];
        Peer& peer = peers[static_cast<std::size_t>((step & 3) % peerCount)];
        switch (step >> 6) {
        case 0:
        case 1: {
            std::size_t length = static_cast<std::size_t>((step >> 2) & 0x1F) << 8;
            if (at < size)
                length |= data[at++];
            length += 1;
            if (length > size - at)
                length = size - at;
            send_chunk(peer, data + at, length);
            at += length;
            break;
        }
        case 2:
            if ((step & 8) != 0) {
                std::size_t length = at < size ? 1 + static_cast<std::size_t>(data[at++]) : 0;
                if (length > size - at)
                    length = size - at;
                quit_peer(peer, data + at, length);  // reconnected by its next send
                at += length;
            } else if ((step & 4) != 0) {
                reset_peer(peer, true);  // reconnected by its next send
            } else {
                reset_peer(peer);
                connect_peer(peer);
            }
            break;
        default:
            broadcast(code, static_cast<int>(sizeof code));  // the text and its NUL
            expect_broadcast(peerCount);
            break;
        }
        check_state(peerCount);
    }

    // Every peer leaves; the server must close every client and count every
    // record client down.
    for (int i = 0; i < peerCount; ++i)
        reset_peer(peers[static_cast<std::size_t>(i)]);
    close_orphans();
    if (ClientList != nullptr)
        fail("a client is left after every peer left");
    if (recordClientCount != 0)
        fail("recordClientCount is not 0 after every client left");
    return 0;
}
