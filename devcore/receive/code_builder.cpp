// code_builder.cpp -- stub.
#include "receive/code_builder.h"
CodeBuilder codeBuilder{{}, 0, 1263, {}};
void code_append(std::int32_t) {}
void code_finish(std::int32_t) {}
int code_format(int, std::int32_t, std::int32_t) { return 0; }
void code_output(std::string_view, std::int32_t) {}
