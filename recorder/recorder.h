// recorder.h -- the recorder's state and its two recording paths.
#pragma once
#include <cstdint>

struct DeviceRecord;

// 1 once an -n option has been handled: codes come from quillbeamd.
extern std::uint8_t networkMode;

// Local recording: scans the devices, then records every button name of the
// command line. Returns 0, -1 for an option error, 1 when no device is found.
int record_command_line(int argc, char** argv);

// Takes a button name from the command line: refused (false, after the
// message) while displayMode is set; else it becomes buttonName, announced.
bool start_button(const char* name);

// One network recording on the open connection, until the first key.
void network_record();

// Hands every NUL-terminated code in buffer[0, fill) to code_output and moves
// the unfinished tail to the front. Returns the tail's length; 0 when the tail
// fills the whole capacity (it cannot be a code and is dropped).
int take_received_codes(char* buffer, int fill, int capacity);

// Decimal value as the option parsers read it: leading blanks, an optional
// sign, the leading digits; 0 without digits; clamped to the int range.
int parse_decimal(const char* text);
