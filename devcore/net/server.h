// server.h -- the daemon's TCP server on port 65123: accepts clients, collects
// their NUL-terminated messages, runs send lines, registers record clients
// and broadcasts finished codes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr int clientBufferSize = 16384;
inline constexpr int receiveChunk = 1024;

struct ClientConnection {
    int clientSocket;        // connected, non-blocking socket
    char role;               // 0, 'S' after a send message, 'R' after a record message
    std::uint8_t dead;       // 1 once a send to this client failed
    ClientConnection* next;  // next client; null at the end
    std::uint8_t recording;  // 1 while counted in recordClientCount
    std::size_t receiveFill; // bytes collected in receiveBuffer
    std::array<char, clientBufferSize> receiveBuffer;  // this client's unfinished message
    std::array<char, 16> peerAddress;  // the peer's dotted IPv4 address, for messages
    std::uint16_t peerPort;            // the peer's port, host byte order
};

// Accepted clients, in order of acceptance.
extern ClientConnection* ClientList;
// Number of connected record clients.
extern std::int32_t recordClientCount;
// TCP port of the server (and of the recorder's connection); 0 lets the
// system pick a free port for the listening socket.
extern std::uint16_t serverPort;
// The listening socket; -1 before start_server.
extern int listenSocket;

// Creates the non-blocking listening socket on serverPort, all local
// addresses, backlog 3; returns the result of listen. Ends the process when
// the socket cannot be created (status -1) or bound (status 1).
int start_server();
// Accepts at most one pending connection; never waits.
void accept_client();
// One receive pass: at most one receive of at most receiveChunk bytes per
// client, made only for clients that have something to read; runs every
// message that a receive completes; never waits (except inside the send
// lines that it runs).
void service_clients();
// Sends length bytes of text to every client without waiting; a client that
// does not take all of them is closed.
void broadcast(const char* text, int length);
// Closes the socket, counts a record client down, unlinks and frees the record.
void close_client(ClientConnection* client);
// Closes every client whose dead flag is set, after running the complete
// messages still waiting in its socket.
void sweep_dead_clients();
// Waits at most timeoutMs (in epoll, or poll() when epoll is not available)
// for a connection, data or a hang-up on the listening socket or any client.
// Returns >0 when something is pending, 0 on time-out (at once when
// timeoutMs is 0 or less), <0 when the wait failed
// (e.g. interrupted by a signal). While accept fails for lack of file
// descriptors the listening socket is not watched (until an accept succeeds
// or a client closes), so a connection that cannot be taken does not wake
// the caller again and again.
int server_wait(int timeoutMs);
