// daemon.h -- the daemon's own service steps, called by its entry and main loop.
#pragma once

// One receive poll of every open device for the record clients; returns the
// bytes read. A device whose read fails (other than a time-out) is removed.
int poll_devices();

// Start-up after the command line: devices, the names of the command line's
// -s options (argv lives as long as the process) or the listing, the server,
// quiet mode.
void start_service(bool verbose, int argc, char** argv);

// One pass of the main loop; returns the bytes its device poll read.
int service_pass();
