// record_loop.h -- reads a device's receive endpoint 0x83 and feeds the
// decoder: until a key in the recorder, one read per call in the daemon.
#pragma once
#include <usb.h>

// handle null = the first device of the initial scan. Daemon: returns the
// read's result (negative for an error or time-out). Recorder: returns 0
// when the user ends the recording.
int record_loop(usb_dev_handle* handle);
