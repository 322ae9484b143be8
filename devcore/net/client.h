// client.h -- the recorder's TCP connection to quillbeamd: connect, one
// request, then receives of the code stream.
#pragma once

// The connected socket; -1 before tcp_connect.
extern int tcpSocket;

// Connects to host:65123; returns 1. On failure prints the message and exits
// with status -1.
int tcp_connect(const char* host);
// One blocking receive; bytes received, 0 when the daemon closed, <0 on error.
int tcp_read(char* buffer, int size);
// Sends all length bytes; returns the number sent or a negative error.
int tcp_write(const char* data, int length);
// Closes the socket if one was created.
void tcp_close();
