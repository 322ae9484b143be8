// send_line.cpp -- joins quillbeam_send's arguments into one send command
// line under the size of quillbeamd's receive buffer.
#include "send_line.h"

#include <cstring>

static constexpr const char commandWord[] = "quillbeam_send";

int build_send_line(int argc, char** argv, SendLine* line)
{
    line->host = nullptr;
    line->words = 0;
    line->text[0] = '\0';

    // First the length, so that an oversized line is refused before anything
    // is copied; long counts cannot overflow for any argv the kernel passes.
    long needed = static_cast<long>(sizeof commandWord) - 1;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "-n", 2) == 0) {
            line->host = argv[i][2] != '\0' ? argv[i] + 2 : defaultDaemonHost;
            continue;
        }
        needed += 1 + static_cast<long>(std::strlen(argv[i]));
        line->words++;
    }
    if (needed + 1 > maxSendLine) {
        line->length = needed > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(needed);
        return -1;
    }

    int at = static_cast<int>(sizeof commandWord) - 1;
    std::memcpy(line->text, commandWord, static_cast<std::size_t>(at));
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "-n", 2) == 0)
            continue;
        std::size_t n = std::strlen(argv[i]);
        line->text[at++] = ' ';
        std::memcpy(line->text + at, argv[i], n);  // fits: needed was checked
        at += static_cast<int>(n);
    }
    line->text[at] = '\0';
    line->length = at;
    return 0;
}
