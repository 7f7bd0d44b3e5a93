#pragma once
// Module logger of the NFC layer. Every line is written at debug level with
// the module's prefix; frames are dumped as upper-case hex with their length.
#include "Common/NFCDriver.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NFC::Log {

// Bit values of the module mask; every module starts enabled.
enum Module : unsigned {
    NFCReader = 1,
    NFCCrypto = 2,
    Card = 4,
    SAM = 8,
    ISO7816 = 16,
    ISO14443 = 32,
};

void print(Module module, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text as it is (no format).
void print(Module module, const std::string& text);

// The process-wide mask of modules whose lines are written.
void enable(Module module);
void disable(Module module);
unsigned mask();

// Bytes sent to / received from the tag in the field. Bytes from `visible`
// on are masked as "**" (secrets in a frame).
void outgoingPICC(const std::vector<uint8_t>& bytes, size_t visible = SIZE_MAX);
void incomingPICC(const std::vector<uint8_t>& bytes);

// APDU sent to / answer received from a contact card; data may be null.
void outgoingPDU(const Driver::APDUHeader& header, const std::vector<uint8_t>* data);
void incomingPDU(const std::vector<uint8_t>* data, int sw);
// A T=0 command to a contact card: its five header bytes and the data.
void outgoingPDU(const Driver::TPDUHeader& header, const std::vector<uint8_t>* data);

// While one is alive on the calling thread, the data bytes of every frame and
// APDU are logged as "**": for exchanges that carry key material, such as a
// session key computed by a SAM. Headers, lengths and status words stay.
class SecretScope {
public:
    SecretScope();
    ~SecretScope();
    SecretScope(const SecretScope&) = delete;
    SecretScope& operator=(const SecretScope&) = delete;
};

// True while a SecretScope is alive on the calling thread; for frame logs
// written outside this module (a serial transport's) that mask the same way.
bool secretActive();

// Frame bytes as written in a log line: hex, or "**" per byte inside a SecretScope.
std::string dataHex(const std::vector<uint8_t>& bytes);

} // namespace NFC::Log
