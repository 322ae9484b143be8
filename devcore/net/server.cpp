// server.cpp -- the daemon's non-blocking TCP server: the listening socket,
// the client list with one receive buffer per client, the framing of client
// messages, and the broadcast of finished codes to every client.
#include "net/server.h"

#include "platform/console.h"
#include "transmit/send_command.h"

#include <algorithm>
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
#include <sys/epoll.h>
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

// One epoll instance watches the listening socket and every client, so that
// the idle wait and the search for clients with data cost the same with one
// or a thousand idle clients. -1 when it could not be set up or kept
// complete; poll() tables over the whole client list serve instead.
static int eventQueue = -1;
// The listening socket's events in eventQueue: EPOLLIN, or 0 while stalled.
static std::uint32_t listenEvents = 0;
// Events of service_clients' look into eventQueue, and the client sockets
// among them, sorted; both keep their capacity between passes.
static std::vector<epoll_event> eventTable;
static std::vector<int> readySockets;

// The poll tables of server_wait and service_clients when eventQueue is -1.
static std::vector<pollfd> waitTable;
static std::vector<pollfd> readyTable;

static void drop_event_queue()
{
    if (eventQueue >= 0)
        ::close(eventQueue);
    eventQueue = -1;
}

static void watch_socket(int fd, int operation, std::uint32_t events)
{
    if (eventQueue < 0)
        return;
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (::epoll_ctl(eventQueue, operation, fd, &event) != 0)
        drop_event_queue();  // a socket it would miss: poll the whole list from now on
}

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
    int result = ::listen(listenSocket, 3);

    drop_event_queue();
    eventQueue = ::epoll_create1(EPOLL_CLOEXEC);
    listenEvents = EPOLLIN;
    watch_socket(listenSocket, EPOLL_CTL_ADD, listenEvents);
    return result;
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
    // Closing the socket takes it out of eventQueue again.
    watch_socket(fd, EPOLL_CTL_ADD, EPOLLIN);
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
// Receives at most receiveChunk bytes into the client's buffer, which must
// have room, and runs the message when they end with its NUL (which empties
// the buffer). Returns recv's result.
static ssize_t receive_chunk(ClientConnection* client)
{
    std::size_t space = clientBufferSize - client->receiveFill;
    std::size_t want = space < receiveChunk ? space : receiveChunk;
    ssize_t got = ::recv(client->clientSocket, client->receiveBuffer.data() + client->receiveFill, want,
                         MSG_DONTWAIT);
    if (got > 0) {
        client->receiveFill += static_cast<std::size_t>(got);
        if (client->receiveBuffer[client->receiveFill - 1] == '\0')
            run_message(client);
    }
    return got;
}

static void service_client(ClientConnection* client)
{
    if (client->receiveFill == clientBufferSize) {
        // Not reached: a buffer that fills up without a complete message is
        // closed below. Never receive 0 bytes, which would read as a close.
        close_client(client);
        return;
    }
    ssize_t got = receive_chunk(client);
    if (got < 0)
        return;  // nothing waiting, or an error: the client stays
    if (got == 0) {
        close_client(client);
        return;
    }
    // Still no NUL with the buffer full: the message can never fit.
    if (client->receiveFill == clientBufferSize) {
        say("Closing client (%s , %d): message longer than %d bytes\n", client->peerAddress.data(),
            static_cast<int>(client->peerPort), clientBufferSize);
        close_client(client);
    }
}

// Finds the clients with something to read (data, a close or an error):
// sorts their sockets into readySockets. False when that could not be
// found out; every client is then asked.
static bool find_ready_clients()
{
    std::size_t clientCount = 0;
    for (ClientConnection* client = ClientList; client != nullptr; client = client->next)
        ++clientCount;
    readySockets.clear();
    if (clientCount == 0)
        return true;
    if (eventQueue >= 0) {
        // Room for every watched socket, so one look returns them all.
        eventTable.resize(clientCount + 1);
        int got = ::epoll_wait(eventQueue, eventTable.data(), static_cast<int>(eventTable.size()), 0);
        if (got < 0)
            return false;
        for (int i = 0; i < got; ++i)
            if (eventTable[static_cast<std::size_t>(i)].data.fd != listenSocket)
                readySockets.push_back(eventTable[static_cast<std::size_t>(i)].data.fd);
    } else {
        readyTable.clear();
        for (ClientConnection* client = ClientList; client != nullptr; client = client->next)
            readyTable.push_back(pollfd{client->clientSocket, POLLIN, 0});
        if (::poll(readyTable.data(), readyTable.size(), 0) < 0)
            return false;
        for (const pollfd& row : readyTable)
            if (row.revents != 0)
                readySockets.push_back(row.fd);
    }
    std::sort(readySockets.begin(), readySockets.end());
    return true;
}

void service_clients()
{
    // A receive from a client with nothing to read would cost a system call
    // for every idle client in every pass.
    bool known = find_ready_clients();
    // next is saved before the client is served: a close frees the record.
    ClientConnection* client = ClientList;
    while (client != nullptr) {
        ClientConnection* next = client->next;
        if (!known || std::binary_search(readySockets.begin(), readySockets.end(), client->clientSocket))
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
        ssize_t got = receive_chunk(client);
        if (got <= 0)
            return;
        taken += static_cast<std::size_t>(got);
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
    if (timeoutMs < 0)
        timeoutMs = 0;
    if (eventQueue >= 0 && listenSocket >= 0) {
        std::uint32_t wanted = acceptStalled ? 0u : static_cast<std::uint32_t>(EPOLLIN);
        if (wanted != listenEvents) {
            listenEvents = wanted;
            watch_socket(listenSocket, EPOLL_CTL_MOD, listenEvents);
        }
    }
    if (eventQueue >= 0) {
        epoll_event event{};
        return ::epoll_wait(eventQueue, &event, 1, timeoutMs);
    }
    waitTable.clear();
    if (listenSocket >= 0 && !acceptStalled)
        waitTable.push_back(pollfd{listenSocket, POLLIN, 0});
    for (ClientConnection* client = ClientList; client != nullptr; client = client->next)
        waitTable.push_back(pollfd{client->clientSocket, POLLIN, 0});
    return ::poll(waitTable.data(), waitTable.size(), timeoutMs);
}
