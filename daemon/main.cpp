// main.cpp -- quillbeamd's entry: command line, usage text and the endless
// main loop around the service steps.
#include <array>
#include <csignal>
#include <cstdlib>

#include "daemon.h"
#include "device/selection.h"
#include "platform/console.h"
#include "settings/settings.h"

namespace {

// Prints the usage text through say. main calls it, returning 0, when neither -d nor -v is given,
// and after an unknown option, returning -1.
void print_usage()
{
    say("quillbeamd %s\n\n", versionText);
    say(" Daemon for programs to send and receive from Quillbeam III's via Pipes and TCP/IP\n\n");
    say("Usage: quillbeamd [-d] [-v] [-sQUILLBEAM_NAME] [-sQUILLBEAM_NAME2] ...\n\n");
    say(" Run with -d or -v to setup network and pipe servers.\n");
    say(" -d - run as a daemon\n");
    say(" -v - Verbose - do not daemonize; display all activity\n");
    say(" -sQUILLBEAM_NAME - Use only specific Quillbeams (Firmware >=3.42 required)\n\n");
    say("TCP/IP Networking: quillbeamd accepts TCP connections on port 65123\n");
    say("  Simply use quillbeam_record and quillbeam_send in network mode (with the -n switch)\n");
    say("  to use quillbeamd remotely\n\n");
    say("Pipes: quillbeamd uses two pipes by default:\n");
    say("  /tmp/quillbeam_tx: Create with 'mkfifo /tmp/quillbeam_tx'\n");
    say("    To use this tx pipe, send a quillbeam_send command line to the pipe. \n");
    say("    Example:  \n");
    say("    echo \"quillbeam_send -b5 -r 0000 0074 0017 0000 0020 0020 0040 0040 0020 0021 0020 0020 "
        "0020 0021 0020 0020 0020 0021 003F 0021 0020 001F 0020 0021 0020 0020 0020\" > /tmp/quillbeam_tx\n");
    say("  quillbeam_rx: Create with 'mkfifo /tmp/quillbeam_rx'\n");
    say("    To use this rx pipe, simply read the pipe to see the hex code data. \n");
    say("    Example:  \n");
    say("    cat /tmp/quillbeam_rx\n");
}

}  // namespace

int main(int argc, char** argv)
{
    standaloneMode = 0;
    // A client that vanishes mid-send must cost a failed send, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    bool start = false;
    bool verbose = false;
    // Each argument is judged only by its second character, and only when it starts with '-'. So
    // "-vx" counts as -v, and other arguments are skipped.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-')
            continue;
        switch (arg[1]) {
        case 'd':
            start = true;
            break;
        case 'v':
            start = true;
            verbose = true;
            break;
        // The text after -s is not read here; start_service walks argv again and adds each -s name
        // in command-line order.
        case 's':
            break;  // names are taken in order at start-up, below
        default:
            say("Unknown command line argument %c\n", arg[1]);
            print_usage();
            return -1;
        }
    }
    // Without -d or -v the daemon starts nothing, not even device scanning, and exits successfully
    // after the usage text.
    if (!start) {
        print_usage();
        return 0;
    }

    // start_service opens devices and the server before the first pass. Each service_pass then
    // waits up to 100 ms when its poll read nothing, so the loop never ends.
    start_service(verbose, argc, argv);
    for (;;)
        service_pass();
}
