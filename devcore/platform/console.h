// console.h -- the small platform layer under the programs: messages that
// leave at once, the console key test and character read, a millisecond sleep.
#pragma once

// printf to standard output, flushed at once: under a service manager stdout
// is a pipe and a message that waits in a buffer is a message lost on a crash.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Non-blocking: true when standard input has something to read (a key, a
// line, or its end: a closed console counts as a key so that loops end).
bool console_key_waiting();

// Reads one character from standard input (blocks until one is there);
// returns it, or -1 at the end of input.
int console_read_char();

// Sleeps the calling thread for ms milliseconds (0 or less: returns at once).
void sleep_ms(int ms);
