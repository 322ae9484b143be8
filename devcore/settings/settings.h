// settings.h -- the library-wide settings that both programs set from their
// command lines and that reception, recording and sending read.
#pragma once
#include <cstdint>

// 1 in the recorder (record loop runs until a key; the send interpreter opens
// devices itself), 0 in the daemon (one read per poll; devices already open).
extern std::uint8_t standaloneMode;
// 1 = codes are only shown on the console, never written to a file.
extern std::uint8_t displayMode;
// 1 = no button file is written and the record loop prints no prompt.
extern std::uint8_t quietMode;
// Name of the button being recorded, which is also its file name; null = none.
extern const char* buttonName;
// Microseconds; a received space of at least half of this ends a code.
extern std::int32_t gapSize;

// Version text shown by every program's banner.
inline constexpr const char* versionText = "0.61 Beta";
