// send_command.h -- the quillbeam_send command-line interpreter: splits a
// line, applies -b -d -e -r -s, loads code files and transmits the codes.
#pragma once
#include <optional>
#include <string>

inline constexpr int maxSendArgs = 1024;
inline constexpr int maxInlineCode = 32767;
inline constexpr long maxCodeFileSize = 65501;  // files of this size or more are refused

// Cuts the line in place at every space and runs it. Returns 0 when the line
// ran to its end, -1 when an option (or an oversized line) stopped it.
int send_command_line(char* line);
int send_command_args(int count, char** args);
// First line of a code file, or nothing (after "File not found: %s\n" or
// "File too big\n").
std::optional<std::string> load_code_file(const char* name);
