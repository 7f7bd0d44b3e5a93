#pragma once
// Trace output of the card library. A module traces while a file named after
// its switch ("morvask", "tessamir", "smartcardreader", "CscCore", "CscIso")
// exists in the trace folder; the test is made at every call, so creating or
// deleting the file takes effect at once. Output goes to standard error when
// the folder holds "stdoutput", else appended to "csc.log" when it holds
// "logfile", else to the system log. No trace call changes errno.
#include <cstdint>
#include <string>

constexpr const char* CscTraceDefaultFolder = "/usr/local/data/options/trace";

// Longest formatted message; longer texts are cut.
constexpr int CscTraceMaxText = 255;

// Tests point the trace at a private folder (empty: back to the default).
void CscTraceSetFolder(const std::string& folder);
const std::string& CscTraceFolder();

bool CscTraceOn(const char* sw);

// One message of a module: tag such as "DFT", function name, an unused level,
// a header flag (a timestamped header line goes first) and a printf format.
void CscTrace(const char* sw, const char* tag, const char* function, int level, int header,
              const char* format, ...) __attribute__((format(printf, 6, 7)));
// Bytes as "%02X " with a line break every 24 bytes.
void CscTraceHex(const char* sw, const uint8_t* bytes, int length);
// Eight bytes per line, each line with a header: hex, then the characters.
void CscTraceHexText(const char* sw, const char* tag, const char* function, const uint8_t* bytes,
                     int length);
