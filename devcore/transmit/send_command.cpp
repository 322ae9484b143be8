// send_command.cpp -- the quillbeam_send interpreter: cuts a line into
// arguments, applies the options, loads code files and transmits each code.
#include "transmit/send_command.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "device/device.h"
#include "device/selection.h"
#include "device/status.h"
#include "platform/console.h"
#include "settings/settings.h"
#include "transmit/emitter_map.h"
#include "transmit/pronto.h"

namespace {

constexpr std::int32_t defaultDelayMs = 200;

// Decimal value in the manner of atoi: leading blanks, an optional sign,
// digits up to the first other character, 0 without digits. Saturates
// instead of overflowing.
std::int32_t decimal_value(const char* text)
{
    std::size_t i = 0;
    while (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))
        ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-')
        negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<std::int64_t>(INT32_MAX) + 1)
            value = static_cast<std::int64_t>(INT32_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        value = INT32_MAX;
    return static_cast<std::int32_t>(value);
}

// Length of the inline code that -r at entry k builds: every later entry
// followed by one space.
std::size_t inline_code_length(int count, char** args, int k)
{
    std::size_t length = 0;
    for (int j = k + 1; j < count; ++j)
        length += std::strlen(args[j]) + 1;
    return length;
}

std::string inline_code_text(int count, char** args, int k)
{
    std::string text;
    text.reserve(inline_code_length(count, args, k));
    for (int j = k + 1; j < count; ++j) {
        text += args[j];
        text += ' ';
    }
    return text;
}

// Sends one code: to the named device when there is one, else to every
// device with a selected emitter.
void send_code(std::string_view text, const char* sourceName, DeviceRecord* named)
{
    if (named == nullptr) {
        transmit_code(text, sourceName);
        return;
    }
    std::optional<TransmitBlock> block = pronto_encode(text, sourceName);
    if (block)
        transmit_to_device(*block, named);
}

}  // namespace

int send_command_line(char* line)
{
    std::size_t length = std::strlen(line);
    say("Processing cmd line (%d): %s\n", static_cast<int>(length), line);

    // A line with more arguments than the table holds is refused whole
    // rather than run in part: nothing of it is cut, selected or sent.
    std::size_t count = 1;
    for (std::size_t j = 0; j < length; ++j)
        count += line[j] == ' ' ? 1 : 0;
    if (count > static_cast<std::size_t>(maxSendArgs)) {
        say("Too many arguments in cmd line (%zu, at most %d), nothing sent\n", count, maxSendArgs);
        return -1;
    }

    std::array<char*, maxSendArgs> args{};
    int used = 1;
    args[0] = line;
    for (std::size_t j = 0; j < length; ++j) {
        if (line[j] != ' ')
            continue;
        line[j] = '\0';
        args[static_cast<std::size_t>(used++)] = line + j + 1;  // used < count <= maxSendArgs
    }
    say("Detected %d command line args\n", used);
    return send_command_args(used, args.data());
}

int send_command_args(int count, char** args)
{
    if (count > maxSendArgs) {
        say("Too many arguments in cmd line (%d, at most %d), nothing sent\n", count, maxSendArgs);
        return -1;
    }
    // An inline code longer than its buffer is refused before any option
    // acts; the first -r builds the longest text, so checking each is enough.
    for (int k = 1; k < count; ++k) {
        if (args[k][0] != '-' || args[k][1] != 'r')
            continue;
        std::size_t length = inline_code_length(count, args, k);
        if (length > static_cast<std::size_t>(maxInlineCode)) {
            say("Inline code too long (%zu bytes, at most %d), nothing sent\n", length, maxInlineCode);
            return -1;
        }
    }

    std::int32_t delayMs = defaultDelayMs;
    DeviceRecord* named = nullptr;
    std::optional<std::string> inlineCode;

    for (int k = 1; k < count; ++k) {
        const char* arg = args[k];
        if (arg[0] != '-')
            continue;
        const char* value = arg[1] != '\0' ? arg + 2 : arg + 1;
        switch (arg[1]) {
        case 'b':
            emitter_map_clear(0);
            emitter_map_set_hex(value, std::strlen(value));
            break;
        case 'd':
            delayMs = decimal_value(value);
            break;
        case 'e': {
            emitter_map_clear(0);
            std::int32_t n = decimal_value(value);
            if (n < 1 || n > maxEmitters) {
                say("Invalid emitter number\n");
                return -1;
            }
            emitter_map_set(n);
            break;
        }
        case 'r':
            inlineCode = inline_code_text(count, args, k);
            break;
        case 's':
            if (standaloneMode == 1) {
                scan_devices();
                named = find_device_by_name(value);
            } else {
                // The daemon must outlive a device that does not answer.
                bool pdataFailed = false;
                named = find_device_by_name(value, &pdataFailed);
                if (pdataFailed)
                    return -1;
            }
            if (named == nullptr) {
                say("Quillbeam %s not found!\n", value);
                return -1;
            }
            break;
        default:
            break;
        }
    }

    if (named == nullptr && standaloneMode == 1) {
        say("Detecting Quillbeams...\n");
        scan_devices();
        probe_emitter_counts();
        say("Completed detecting Quillbeams\n");
    }

    if (inlineCode) {
        send_code(*inlineCode, nullptr, named);
        return 0;
    }

    std::int32_t waitMs = delayMs > 0 ? delayMs : 0;  // a negative delay waits nothing
    for (int k = 1; k < count; ++k) {
        if (args[k][0] == '-')
            continue;
        std::optional<std::string> code = load_code_file(args[k]);
        if (!code)
            continue;
        send_code(*code, args[k], named);
        code.reset();
        if (k != count - 1)
            sleep_ms(waitMs);
    }
    return 0;
}

std::optional<std::string> load_code_file(const char* name)
{
    std::FILE* file = std::fopen(name, "r");
    if (file == nullptr) {
        say("File not found: %s\n", name);
        return std::nullopt;
    }
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        // Cannot be sized (not a regular file): as good as missing.
        std::fclose(file);
        say("File not found: %s\n", name);
        return std::nullopt;
    }
    if (size >= maxCodeFileSize) {
        say("File too big\n");
        std::fclose(file);
        return std::nullopt;
    }
    // Only the first line is a code; the rest of the file is never read.
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    for (long i = 0; i < size; ++i) {
        int c = std::getc(file);
        if (c == EOF)
            break;
        text += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    std::fclose(file);
    return text;
}
