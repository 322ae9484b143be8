// settings.cpp -- storage of the library-wide settings.
#include "settings/settings.h"

std::uint8_t standaloneMode = 0;
std::uint8_t displayMode = 0;
std::uint8_t quietMode = 0;
const char* buttonName = nullptr;
std::int32_t gapSize = 50000;
