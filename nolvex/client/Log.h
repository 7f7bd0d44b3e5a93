#pragma once
// Diagnostic lines of the library: every message ends in the terminal's log
// as an error line (levels 7 then 3) or an information line (level 7).
// printf-style formatting into one static 1024-byte line (longer text is
// cut); one thread at a time.
#include <cstddef>
#include <cstdint>

namespace nfc {

void logErrorLine(const char* text);
void logInfoLine(const char* text);
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Info lines of at most 16 bytes each: "%02X " per byte, "- " after the
// eighth when more follow on the line.
void logHexDump(const uint8_t* data, size_t length);

} // namespace nfc
