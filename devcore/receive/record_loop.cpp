// record_loop.cpp -- reads a device's receive endpoint 0x83 into the decoder:
// in the recorder until the user presses a key, in the daemon one read per call.
// Owns the packet buffer that every read fills.
#include "receive/record_loop.h"

#include <array>
#include <cerrno>
#include <cstdint>

#include "device/device.h"
#include "platform/console.h"
#include "receive/decoder.h"
#include "settings/settings.h"

namespace {

constexpr int receiveEndpoint = 0x83;
constexpr int packetSize = 64;
constexpr int readTimeoutMs = 5000;
constexpr int pollPauseMs = 1;  // between reads in the recorder, so it never spins

// The last packet read from any device.
std::array<std::uint8_t, packetSize> receivePacket;

// One blocking read (up to 5000 ms) that feeds whatever arrived to the
// decoder. Returns the read's result; -ENODEV without a device.
int read_once(usb_dev_handle* handle)
{
    if (handle == nullptr)
        return -ENODEV;
    int n = usb_bulk_read(handle, receiveEndpoint, reinterpret_cast<char*>(receivePacket.data()), packetSize,
                          readTimeoutMs);
    if (n > packetSize)
        n = packetSize;
    if (n > 0)
        receive_decode(receivePacket.data(), n - 1);
    return n;
}

}  // namespace

int record_loop(usb_dev_handle* handle)
{
    if (!displayMode && !quietMode)
        say("Press the button on your remote a few times until the IR codes look 'stable'. \n"
            "Press 'enter' on the keyboard to save the most recent IR code to the file.\n");
    if (displayMode)
        say("Press buttons on your remote now, and press 'enter' (or Ctrl+C) on the keyboard to quit.\n");
    if (handle == nullptr)
        handle = deviceHandles[0];

    // The daemon serves its clients between reads and never waits on its console.
    if (!standaloneMode)
        return read_once(handle);

    while (!console_key_waiting()) {
        read_once(handle);
        sleep_ms(pollPauseMs);
    }
    // Display mode leaves the key for whoever reads the console next.
    if (displayMode)
        return 0;
    // The rest of the typed line goes too, or it would end the next button at once.
    int c = console_read_char();
    while (c >= 0 && c != '\n' && console_key_waiting())
        c = console_read_char();
    say("Saved %s.\n", buttonName != nullptr ? buttonName : "testrec.txt");
    return 0;
}
