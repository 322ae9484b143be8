// code_builder.h -- collects received bursts and spaces and turns each
// finished code into a line of Pronto hex text, which goes to the record
// clients, or to the console and the button's file.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

inline constexpr int maxDurations = 1000;
inline constexpr int codeTextSize = 4096;

struct CodeBuilder {
    std::array<std::int32_t, maxDurations> durations;  // even: bursts (cycles), odd: spaces (us)
    std::int32_t durationCount;                        // entries in durations
    std::int32_t carrierPeriod;                        // ticks of 1/48 us; 0 = none since last code
    std::array<char, codeTextSize> codeText;           // Pronto text of the code being finished
};

extern CodeBuilder codeBuilder;

// Appends one duration; once maxDurations are held, further ones are dropped.
void code_append(std::int32_t duration);
// Finishes the current code (gap in us, 0 for none) and empties the builder.
// A carrier period below 48 ticks (0 = none) drops the code silently.
// With record clients the text and its NUL are broadcast; else code_output.
void code_finish(std::int32_t gap);
// Writes the Pronto text of the current durations into codeText, NUL behind
// it; returns its length (no NUL). Only the first durations that fit in
// codeText are written (813 and a gap word, or 814); every word is held to
// 0..FFFF. carrierPeriod <= 0 writes an empty text.
int code_format(int frequencyWord, std::int32_t carrierPeriod, std::int32_t gap);
// Shows a finished code and, unless displayMode or quietMode, writes it to
// the button's file (default "testrec.txt") through a temporary file beside
// it, so the file holds exactly the newest code. A text without a frequency
// word (under 9 characters, or word 0) is reported and not saved. Exits with
// status 1 when the file cannot be written.
void code_output(std::string_view text, std::int32_t gap);
