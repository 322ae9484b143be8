// client.h -- the recorder's TCP connection to quillbeamd: connect, one
// request, then receives of the code stream.
#pragma once

// Longest host name that tcp_connect accepts.
inline constexpr int maxHostName = 159;

// The connected socket; -1 before tcp_connect and after tcp_close.
extern int tcpSocket;

// Connects to host (a name or a dotted IPv4 address) at port serverPort
// (65123, see server.h); blocks until connected; returns 1. On failure
// prints the message and exits with status -1.
int tcp_connect(const char* host);
// One blocking receive; bytes received, 0 when the daemon closed, <0 on error
// (also when no socket is open or size is not above 0).
int tcp_read(char* buffer, int size);
// Sends all length bytes (blocking); returns the number sent or a negative
// error.
int tcp_write(const char* data, int length);
// Closes the socket if one was created.
void tcp_close();
