// code_builder.cpp -- the durations of the code being received, their Pronto
// hex text, and where a finished code goes: the record clients, or the
// console and the button's file (replaced whole, never left half-written).
#include "receive/code_builder.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "hexword/hexword.h"
#include "net/server.h"
#include "platform/console.h"
#include "settings/settings.h"

// Starts with a 38 kHz carrier so a first code without a carrier record still
// has one; cleared after every finished code.
CodeBuilder codeBuilder{{}, 0, 1263, {}};

namespace {

constexpr int ticksPerMicrosecond = 48;  // the device counts a 48 MHz clock
constexpr int headerChars = 20;          // "0000 FFFF CCCC 0000 "
constexpr int wordChars = 5;             // four digits and a space
constexpr std::int64_t maxWordValue = 0xFFFF;
// Words after the header that fit in codeText with the line feed and the NUL
// that a broadcast adds: 814. Durations past this are left out of the text.
constexpr int maxTextWords = (codeTextSize - headerChars - 2) / wordChars;
static_assert(headerChars + maxTextWords * wordChars + 2 <= codeTextSize);

constexpr const char* defaultFileName = "testrec.txt";
constexpr std::size_t fileNameSize = 4096;  // room for a path and its temp suffix
constexpr const char* tempSuffix = ".XXXXXX";

// Writes value as four uppercase hex digits and a space at out; values
// outside 0..FFFF are held at the nearest end so every word stays four digits.
void put_word(char* out, std::int64_t value)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    if (value < 0)
        value = 0;
    if (value > maxWordValue)
        value = maxWordValue;
    out[0] = digits[(value >> 12) & 0xF];
    out[1] = digits[(value >> 8) & 0xF];
    out[2] = digits[(value >> 4) & 0xF];
    out[3] = digits[value & 0xF];
    out[4] = ' ';
}

// Microseconds to carrier cycles of period ticks, truncated.
std::int64_t cycles_of(std::int64_t microseconds, std::int32_t period)
{
    return microseconds * ticksPerMicrosecond / period;
}

[[noreturn]] void output_file_error()
{
    say("Error opening output file.\n");
    std::exit(1);
}

// Writes text to a fresh file beside path and renames it over path, so a
// reader (or a crash) sees the old code or the new one, never a part.
// Prints the "Press 'Enter'" line between creating and filling the file.
// Ends the process with status 1 when the file cannot be made.
void save_code(const char* path, std::string_view text, float frequency, std::int32_t gap)
{
    char tempPath[fileNameSize];
    int n = std::snprintf(tempPath, sizeof tempPath, "%s%s", path, tempSuffix);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof tempPath)
        output_file_error();
    int fd = ::mkstemp(tempPath);
    if (fd < 0)
        output_file_error();
    // mkstemp makes the file private; give it the mode an ordinary create would.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    std::FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(tempPath);
        output_file_error();
    }

    int length = static_cast<int>(text.size());
    if (gap > 0)
        say("Code at %5.2fkHz, gap %3.1f ms (Press 'Enter' to write to '%s'): %.*s", frequency * 0.001,
            gap * 0.001, path, length, text.data());
    else
        say("Code at %5.2fkHz (Press 'Enter' to write to '%s'): %.*s", frequency * 0.001, path, length,
            text.data());

    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    written = std::fflush(file) == 0 && written;
    written = ::fsync(::fileno(file)) == 0 && written;
    written = std::fclose(file) == 0 && written;
    if (!written || std::rename(tempPath, path) != 0) {
        ::unlink(tempPath);
        output_file_error();
    }
}

}  // namespace

void code_append(std::int32_t duration)
{
    // A full list keeps the start of the code; later durations are dropped.
    if (codeBuilder.durationCount >= maxDurations)
        return;
    codeBuilder.durations[static_cast<std::size_t>(codeBuilder.durationCount)] = duration;
    ++codeBuilder.durationCount;
}

void code_finish(std::int32_t gap)
{
    // Below 48 ticks a carrier cycle is under one microsecond and has no
    // frequency word; such a code is dropped like one without a carrier.
    std::int32_t microsecondsPerCycle = codeBuilder.carrierPeriod / ticksPerMicrosecond;
    if (microsecondsPerCycle <= 0) {
        codeBuilder.durationCount = 0;
        codeBuilder.carrierPeriod = 0;
        return;
    }
    // The two integer steps are part of the result (1263 ticks gives 107).
    std::int32_t frequencyHz = 1000000 / microsecondsPerCycle;
    int frequencyWord = static_cast<int>(1000000 / (frequencyHz * 0.241246));

    int length = code_format(frequencyWord, codeBuilder.carrierPeriod, gap);
    if (recordClientCount > 0) {
        codeBuilder.codeText[static_cast<std::size_t>(length)] = '\0';
        broadcast(codeBuilder.codeText.data(), length + 1);
    } else {
        code_output(std::string_view(codeBuilder.codeText.data(), static_cast<std::size_t>(length)), gap);
    }
    codeBuilder.carrierPeriod = 0;
    codeBuilder.durationCount = 0;
}

int code_format(int frequencyWord, std::int32_t carrierPeriod, std::int32_t gap)
{
    char* text = codeBuilder.codeText.data();
    if (carrierPeriod <= 0) {
        text[0] = '\0';
        return 0;
    }
    int gapWords = gap > 0 ? 1 : 0;
    int durationWords = codeBuilder.durationCount;
    if (durationWords > maxTextWords - gapWords)
        durationWords = maxTextWords - gapWords;

    char* out = text;
    put_word(out, 0);
    put_word(out + wordChars, frequencyWord);
    put_word(out + 2 * wordChars, durationWords + gapWords);
    put_word(out + 3 * wordChars, 0);
    out += headerChars;
    for (int i = 0; i < durationWords; ++i, out += wordChars) {
        std::int32_t entry = codeBuilder.durations[static_cast<std::size_t>(i)];
        put_word(out, (i % 2 == 0) ? entry : cycles_of(entry, carrierPeriod));
    }
    if (gapWords > 0) {
        put_word(out, cycles_of(gap, carrierPeriod));
        out += wordChars;
    }
    *out++ = '\n';
    *out = '\0';
    return static_cast<int>(out - text);
}

void code_output(std::string_view text, std::int32_t gap)
{
    // Word 2 sits at characters 5 to 8; without it, or with 0, the text has
    // no carrier and would only replace a good code with a useless one.
    constexpr std::size_t frequencyOffset = 5;
    constexpr std::size_t frequencyEnd = 9;
    std::uint32_t frequencyWord =
        text.size() >= frequencyEnd ? hex_word_value(text.substr(frequencyOffset), 4) : 0;
    if (frequencyWord == 0) {
        say("Ignoring code without a valid frequency word\n");
        return;
    }
    float frequency = static_cast<float>(4145146.448024009 / frequencyWord);
    int length = static_cast<int>(text.size());

    if (displayMode) {
        if (gap > 0)
            say("Code at %5.2fkHz (gap %3.1f ms): %.*s", frequency * 0.001, gap * 0.001, length, text.data());
        else
            say("Code at %5.2fkHz: %.*s", frequency * 0.001, length, text.data());
    }
    if (displayMode || quietMode)
        return;
    save_code(buttonName != nullptr ? buttonName : defaultFileName, text, frequency, gap);
}
