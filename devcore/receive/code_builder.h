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

void code_append(std::int32_t duration);
// Finishes the current code (gap in us, 0 for none) and empties the builder.
void code_finish(std::int32_t gap);
// Writes the Pronto text of the current durations into codeText; returns its
// length (no NUL).
int code_format(int frequencyWord, std::int32_t carrierPeriod, std::int32_t gap);
// Shows a finished code and, unless displayMode or quietMode, writes it to
// the button's file (default "testrec.txt").
void code_output(std::string_view text, std::int32_t gap);
