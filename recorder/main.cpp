// main.cpp -- quillbeam_record's entry: the first pass over the command line
// (-d, -n, button names; all the work in network mode), then local recording.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "device/device.h"
#include "device/selection.h"
#include "net/client.h"
#include "platform/console.h"
#include "receive/record_loop.h"
#include "recorder.h"
#include "settings/settings.h"

namespace {

// Both buffer sizes count the terminating NUL: the request holds at most 16383 characters and the
// host name at most 159.
constexpr std::size_t requestSize = 16384;  // request with its NUL
constexpr std::size_t hostSize = 160;       // host name with its NUL

void print_usage()
{
    say("quillbeam_record %s\n\n", versionText);
    say(" Record IR codes from a Quillbeam III\n\n");
    say("Usage: quillbeam_record [-n] [-sQUILLBEAM_NAME] [-gGAP_SIZE] BUTTON_NAME [BUTTON_NAME] ...\n");
    say("       quillbeam_record [-n] [-sQUILLBEAM_NAME] [-gGAP_SIZE] -d\n\n");
    say(" -gGAP_SIZE - in microseconds (us): calibrate the recorder to distinguish between repeat signals. Default: 50000\n");
    say("            - If -g is not specified, quillbeam_record will try to determine it.\n");
    say(" -d - Display Hex String only, do not save to file.\n");
    say(" -sQUILLBEAM_NAME - Record from a specific Quillbeam (Firmware >=3.42 required)\n");
    say(" -n[HostName] - Record from a Quillbeam via the 'quillbeamd' daemon.\n");
    say("      Defaults to localhost daemon if no host is specified. \n");
}

bool starts_with(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Builds "quillbeam_record " + every argument not beginning with -n, each
// followed by a space, then the NUL. Returns its length with the NUL, or 0
// when it does not fit.
std::size_t build_request(int argc, char** argv, char* request)
{
    std::size_t length = 0;
    auto append = [&](std::string_view part) {
        // The +1 keeps one byte free for the NUL written at the end, so a request that exactly
        // fills 16384 bytes with its text is refused and the function returns 0.
        if (length + part.size() + 1 > requestSize)
            return false;
        std::memcpy(request + length, part.data(), part.size());
        length += part.size();
        return true;
    };
    if (!append("quillbeam_record "))
        return 0;
    // Every -n argument is left out wherever it stands, so the daemon receives -d, -s, -g and the
    // button names in their order.
    for (int i = 1; i < argc; ++i) {
        if (starts_with(argv[i], "-n"))
            continue;
        if (!append(argv[i]) || !append(" "))
            return 0;
    }
    request[length] = '\0';
    return length + 1;
}

}  // namespace

int main(int argc, char** argv)
{
    standaloneMode = 1;
    // Without arguments only the usage is shown, and the exit status is 0.
    if (argc < 2) {
        print_usage();
        return 0;
    }

    static char request[requestSize];
    static char host[hostSize];
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            if (arg[1] == 'd') {
                displayMode = 1;
            } else if (arg[1] == 'n' && !networkMode) {
                std::string_view name = arg[2] ? std::string_view(arg + 2) : std::string_view("127.0.0.1");
                // The message shows only the first 20 characters of the over-long name.
                if (name.size() >= hostSize) {
                    say("Host name too long (at most %d characters): %.20s...\n", static_cast<int>(hostSize - 1), arg + 2);
                    return -1;
                }
                // The request is built from the whole command line, so button names before this -n
                // are sent too, although their own loop step ran without network_record.
                std::size_t requestLength = build_request(argc, argv, request);
                if (requestLength == 0) {
                    say("Command line too long for the request to quillbeamd (at most %d bytes).\n",
                        static_cast<int>(requestSize - 1));
                    return -1;
                }
                std::memcpy(host, name.data(), name.size());
                host[name.size()] = '\0';
                networkMode = 1;
                tcp_connect(host);
                // requestLength counts the NUL, so the daemon receives the terminated string.
                tcp_write(request, static_cast<int>(requestLength));
            }
            continue;
        }
        // Button names go through start_button in both modes, so a -d given earlier makes main
        // return -1 here.
        if (!start_button(arg))
            return -1;
        // Each button name gets one network recording, which ends at the first key press.
        if (networkMode)
            network_record();
    }

    // With -d in network mode, one recording shows codes after all arguments, then the connection
    // is closed.
    if (networkMode) {
        if (displayMode)
            network_record();
        tcp_close();
        return 0;
    }

    say("quillbeam_record %s\n\n", versionText);
    // The second pass reads the same arguments again, including any -d already set in the first
    // pass.
    return record_command_line(argc, argv);
}
