// send_command.cpp -- stub.
#include "transmit/send_command.h"
int send_command_line(char*) { return 0; }
int send_command_args(int, char**) { return 0; }
std::optional<std::string> load_code_file(const char*) { return std::nullopt; }
