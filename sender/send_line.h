// send_line.h -- turns quillbeam_send's arguments into the one send command
// line that the interpreter (local mode) or quillbeamd (network mode) runs,
// and picks the daemon host out of the -n options.
#pragma once

// Bytes of a send line, its terminating NUL included: what quillbeamd can
// collect of one message.
inline constexpr int maxSendLine = 16384;
inline constexpr const char* defaultDaemonHost = "127.0.0.1";

struct SendLine {
    char text[maxSendLine]; // "quillbeam_send", then each kept argument after one space
    int length;             // bytes before the terminating NUL
    int words;              // arguments kept in text (the -n options are left out)
    const char* host;       // daemon host of the last -n option; null = local mode
};

// Builds line from argv[1] to argv[argc - 1]. Every argument that begins
// with "-n" selects network mode (the host is the rest of it, or
// defaultDaemonHost when there is none; the last one wins) and is left out of
// the text. Returns 0; or -1 when the text and its NUL would need more than
// maxSendLine bytes, with length set to the length the text would have had
// and text left empty. host points into argv or at defaultDaemonHost.
int build_send_line(int argc, char** argv, SendLine* line);
