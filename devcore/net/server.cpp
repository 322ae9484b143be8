// server.cpp -- the daemon's non-blocking TCP server: the listening socket,
// the client list with one receive buffer per client, the framing of client
// messages, and the broadcast of finished codes to every client.
#include "net/server.h"

#include "platform/console.h"
#include "transmit/send_command.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

ClientConnection* ClientList = nullptr;
std::int32_t recordClientCount = 0;  // connected clients with recording set
std::uint16_t serverPort = 65123;    // TCP port; 0 = any free port
int listenSocket = -1;

// 1 after accept failed for lack of file descriptors: server_wait then leaves
// the listening socket out, since its pending connection would wake every
// wait at once. Cleared when an accept succeeds or a client closes.
static bool acceptStalled = false;

// The poll table of server_wait; keeps its capacity between calls.
static std::vector<pollfd> waitTable;

static constexpr std::string_view sendWord = "quillbeam_send ";
static constexpr std::string_view recordWord = "quillbeam_record ";

static void set_non_blocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int start_server()
{
    ClientList = nullptr;
    acceptStalled = false;

    listenSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listenSocket < 0) {
        say("Could not create TCP/IP socket\n");
        std::exit(-1);
    }
    // A restarted daemon must bind at once, not after its old connections
    // leave TIME_WAIT.
    int on = 1;
    ::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(serverPort);
    if (::bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fputs("Could not assign address to socket\n", stderr);
        std::fflush(stderr);
        std::exit(1);
    }
    set_non_blocking(listenSocket);
    return ::listen(listenSocket, 3);
}

void accept_client()
{
    if (listenSocket < 0)
        return;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    int fd = ::accept(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE)
            acceptStalled = true;
        return;
    }
    acceptStalled = false;
    set_non_blocking(fd);

    std::array<char, 16> dotted{};
    if (::inet_ntop(AF_INET, &peer.sin_addr, dotted.data(), dotted.size()) == nullptr)
        dotted[0] = '\0';
    say("New connection from (%s , %d)\n", dotted.data(), static_cast<int>(ntohs(peer.sin_port)));

    auto* client = new (std::nothrow) ClientConnection{};
    if (client == nullptr) {
        say("Closing client (%s , %d): out of memory\n", dotted.data(), static_cast<int>(ntohs(peer.sin_port)));
        ::close(fd);
        return;
    }
    client->clientSocket = fd;
    client->role = 0;
    client->dead = 0;
    client->next = nullptr;
    client->recording = 0;
    client->receiveFill = 0;
    client->peerAddress = dotted;
    client->peerPort = ntohs(peer.sin_port);

    ClientConnection** tail = &ClientList;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = client;
}

static bool starts_with(const ClientConnection* client, std::string_view word)
{
    return client->receiveFill >= word.size() &&
           std::memcmp(client->receiveBuffer.data(), word.data(), word.size()) == 0;
}

// Runs the complete message in the client's buffer and empties the buffer.
// The buffer's last byte (at receiveFill - 1) is NUL, so every line in it is
// terminated.
static void run_message(ClientConnection* client)
{
    char* buffer = client->receiveBuffer.data();
    std::size_t fill = client->receiveFill;
    if (starts_with(client, sendWord)) {
        client->role = 'S';
        std::size_t offset = 0;
        while (offset < fill) {
            // Taken before the line runs: the interpreter cuts it at spaces.
            std::size_t length = ::strnlen(buffer + offset, fill - offset);
            send_command_line(buffer + offset);
            offset += length + 1;
        }
    } else if (starts_with(client, recordWord)) {
        client->role = 'R';
        if (client->recording == 0) {
            client->recording = 1;
            recordClientCount++;
        }
    }
    client->receiveFill = 0;
}

// One receive for one client. Returns false when the client was closed.
static bool service_client(ClientConnection* client)
{
    std::size_t space = clientBufferSize - client->receiveFill;
    if (space == 0) {
        // Not reached: a buffer that fills up without a complete message is
        // closed below. Never receive 0 bytes, which would read as a close.
        close_client(client);
        return false;
    }
    std::size_t want = space < receiveChunk ? space : receiveChunk;
    ssize_t got = ::recv(client->clientSocket, client->receiveBuffer.data() + client->receiveFill, want, 0);
    if (got < 0)
        return true;  // nothing waiting, or an error: the client stays
    if (got == 0) {
        close_client(client);
        return false;
    }
    client->receiveFill += static_cast<std::size_t>(got);
    if (client->receiveBuffer[client->receiveFill - 1] == '\0') {
        run_message(client);
        return true;
    }
    if (client->receiveFill == clientBufferSize) {
        say("Closing client (%s , %d): message longer than %d bytes\n", client->peerAddress.data(),
            static_cast<int>(client->peerPort), clientBufferSize);
        close_client(client);
        return false;
    }
    return true;
}

void service_clients()
{
    // next is saved before the client is served: a close frees the record.
    ClientConnection* client = ClientList;
    while (client != nullptr) {
        ClientConnection* next = client->next;
        service_client(client);
        client = next;
    }
}

// Sends all length bytes without waiting; false when the socket did not take
// them all (an error, or its send buffer is full).
static bool send_all(int fd, const char* text, std::size_t length)
{
    std::size_t sent = 0;
    while (sent < length) {
        ssize_t n = ::send(fd, text + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

void broadcast(const char* text, int length)
{
    if (text == nullptr || length <= 0)
        return;
    int failures = 0;
    for (ClientConnection* client = ClientList; client != nullptr; client = client->next) {
        if (client->dead != 0)
            continue;
        if (!send_all(client->clientSocket, text, static_cast<std::size_t>(length))) {
            client->dead = 1;
            failures++;
        }
    }
    if (failures > 0)
        sweep_dead_clients();
}

void close_client(ClientConnection* client)
{
    if (client == nullptr)
        return;
    ::close(client->clientSocket);
    if (client->recording != 0) {
        client->recording = 0;
        recordClientCount--;
    }
    for (ClientConnection** link = &ClientList; *link != nullptr; link = &(*link)->next) {
        if (*link == client) {
            *link = client->next;
            break;
        }
    }
    delete client;
    acceptStalled = false;  // a file descriptor came free
}

// A client whose send failed may still have complete messages in its socket:
// one that sends its line and closes at once is reset by its own stack when a
// code reaches it unread, and its line must not be lost to that code. Runs
// them as receive passes would, taking at most one buffer's worth of bytes.
static void run_waiting_messages(ClientConnection* client)
{
    std::size_t taken = 0;
    while (taken < clientBufferSize && client->receiveFill < clientBufferSize) {
        std::size_t space = clientBufferSize - client->receiveFill;
        std::size_t want = space < receiveChunk ? space : receiveChunk;
        ssize_t got = ::recv(client->clientSocket, client->receiveBuffer.data() + client->receiveFill, want,
                             MSG_DONTWAIT);
        if (got <= 0)
            return;
        client->receiveFill += static_cast<std::size_t>(got);
        taken += static_cast<std::size_t>(got);
        if (client->receiveBuffer[client->receiveFill - 1] == '\0')
            run_message(client);
    }
}

void sweep_dead_clients()
{
    ClientConnection* client = ClientList;
    while (client != nullptr) {
        ClientConnection* next = client->next;
        if (client->dead != 0) {
            run_waiting_messages(client);
            close_client(client);
        }
        client = next;
    }
}

int server_wait(int timeoutMs)
{
    waitTable.clear();
    if (listenSocket >= 0 && !acceptStalled)
        waitTable.push_back(pollfd{listenSocket, POLLIN, 0});
    for (ClientConnection* client = ClientList; client != nullptr; client = client->next)
        waitTable.push_back(pollfd{client->clientSocket, POLLIN, 0});
    return ::poll(waitTable.data(), waitTable.size(), timeoutMs < 0 ? 0 : timeoutMs);
}
