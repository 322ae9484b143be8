// main.cpp -- quillbeam_send: sends Pronto IR codes on the local Quillbeams,
// or hands the same command line to quillbeamd over TCP (-n).
#include "device/device.h"
#include "net/client.h"
#include "platform/console.h"
#include "send_line.h"
#include "settings/settings.h"
#include "transmit/send_command.h"

static void print_usage()
{
    say("quillbeam_send %s\n\n", versionText);
    say(" Send IR codes through a Quillbeam III\n\n");
    say("Usage: quillbeam_send [-n] [-sQUILLBEAM_NAME] [-bMASK] [-eEMITTER] [-dDELAY] CODE_FILE [CODE_FILE] ...\n");
    say("       quillbeam_send [-n] [-sQUILLBEAM_NAME] [-bMASK] [-eEMITTER] -r PRONTO_HEX_CODE\n\n");
    say(" -bMASK - Send on the emitters of a hex mask; the last digit is emitters 1 to 4\n");
    say(" -dDELAY - Wait DELAY milliseconds after each code file. Default: 200\n");
    say(" -eEMITTER - Send on emitter number EMITTER only (1 to 1024)\n");
    say(" -r - The rest of the command line is the Pronto hex code to send\n");
    say(" -sQUILLBEAM_NAME - Send from a specific Quillbeam (Firmware >=3.42 required)\n");
    say(" -n[HostName] - Send through the 'quillbeamd' daemon.\n");
    say("      Defaults to localhost daemon if no host is specified. \n");
    say("      Code files are then read by the daemon, on the daemon's host.\n\n");
    say("Example: quillbeam_send -b5 -r 0000 0074 0017 0000 0020 0020 0040 0040 0020 0021 0020 0020 "
        "0020 0021 0020 0020 0020 0021 003F 0021 0020 001F 0020 0021 0020 0020 0020\n");
}

// Static: the line is as large as the daemon's receive buffer.
static SendLine sendLine;

int main(int argc, char** argv)
{
    if (argc < 2) {
        print_usage();
        return 0;
    }
    if (build_send_line(argc, argv, &sendLine) != 0) {
        say("Command line too long: %d bytes, at most %d can be sent\n", sendLine.length,
            maxSendLine - 1);
        return 1;
    }

    if (sendLine.host != nullptr) {
        // Only -n options: there is no line to send.
        if (sendLine.words == 0) {
            print_usage();
            return 0;
        }
        tcp_connect(sendLine.host);  // exits with status -1 when it cannot connect
        int length = sendLine.length + 1;  // the NUL ends the message
        int sent = tcp_write(sendLine.text, length);
        tcp_close();
        if (sent != length) {
            say("Could not send to quillbeamd.\n");
            return -1;
        }
        return 0;
    }

    // Local mode: the interpreter scans and probes the devices itself.
    standaloneMode = 1;
    if (send_command_line(sendLine.text) != 0)
        return -1;
    if (deviceCount == 0) {
        say("No Quillbeams detected\n");
        return 1;
    }
    return 0;
}
