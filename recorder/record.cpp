// record.cpp -- the recorder's local recording (the second pass over the
// command line: -d, -g, -s and button names) and its decimal reader.
#include "device/device.h"
#include "device/selection.h"
#include "platform/console.h"
#include "receive/record_loop.h"
#include "recorder.h"
#include "settings/settings.h"

// main sets this once it handles an -n option, and local recording runs only while it stays 0.
std::uint8_t networkMode = 0;

bool start_button(const char* name)
{
    // A -d that comes after a button name does not refuse that earlier name.
    if (displayMode) {
        say("Do not specify a filename if you want to display codes with -d.\n");
        return false;
    }
    buttonName = name;
    say("Recording %s ...\n", name);
    return true;
}

int parse_decimal(const char* text)
{
    const char* p = text;
    // Skips spaces and the characters tab through carriage return (codes 9 to 13).
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // The limit is 2147483648, not 2147483647, so "-2147483648" reaches exactly the int
        // minimum; past the limit, digits are ignored, and the largest value, 2147483648 * 10 + 9,
        // still fits in long long.
        if (value <= 2147483648LL)
            value = value * 10 + (*p - '0');
    }
    if (negative)
        value = -value;
    if (value > 2147483647LL)
        value = 2147483647LL;
    if (value < -2147483648LL)
        value = -2147483648LL;
    return static_cast<int>(value);
}

int record_command_line(int argc, char** argv)
{
    scan_devices();
    announce_devices();
    // Devices are checked before any option, so a bad option is not reported when no device is
    // found.
    if (DeviceList == nullptr) {
        say("No Quillbeams detected\n");
        return 1;
    }
    DeviceRecord* selected = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            switch (arg[1]) {
            case 'd':
                displayMode = 1;
                break;
            case 'g':
                // "-g" without digits parses as 0 and is refused like any value below 1000.
                gapSize = parse_decimal(arg + 2);
                if (gapSize < 1000) {
                    say("Please specify a larger gap size: %d is too small\n", gapSize);
                    return -1;
                }
                say("Setting gap size to %d\n", gapSize);
                break;
            case 's':
                // A later -s replaces the selection, so only buttons after it use that device.
                selected = find_device_by_name(arg + 2);
                if (selected == nullptr) {
                    say("Quillbeam %s not found!\n", arg + 2);
                    return -1;
                }
                say("Recording from %s.\n", arg + 2);
                break;
            default:
                say("Unknown command line argument %c\n", arg[1]);
                break;
            }
            continue;
        }
        if (!start_button(arg))
            return -1;
        // Until an -s is seen, the handle passed is null.
        record_loop(selected ? selected->handle : nullptr);
    }
    if (displayMode)
        record_loop(selected ? selected->handle : nullptr);
    return 0;
}
