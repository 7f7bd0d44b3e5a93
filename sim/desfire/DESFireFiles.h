#pragma once
// File model of the simulated DESFire card: standard and backup data files,
// value files, linear and cyclic record files. Backup, value and record
// files keep their changes pending until commit; abort drops them. Every
// operation answers a DESFire status byte.
#include "common/SimCard.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace sim::desfire {

enum Status : uint8_t {
    Ok = 0x00,
    NoChanges = 0x0C,
    CommandNotSupported = 0x1C,
    IntegrityError = 0x1E,
    NoSuchKey = 0x40,
    LengthError = 0x7E,
    NotAllowed = 0x9D,
    ParameterError = 0x9E,
    ApplicationNotFound = 0xA0,
    AuthenticationError = 0xAE,
    AdditionalFrame = 0xAF,
    BoundaryError = 0xBE,
    CommandAborted = 0xCA,
    CountError = 0xCE,
    DuplicateError = 0xDE,
    FileNotFound = 0xF0,
};

enum class FileType : uint8_t { Standard = 0, Backup = 1, Value = 2, Linear = 3, Cyclic = 4 };

struct File {
    FileType type = FileType::Standard;
    uint8_t comm = 0;
    uint16_t access = 0xEEEE; // read, write, read&write, change (high to low nibble)

    // data files
    Bytes data;
    std::optional<Bytes> pendingData; // backup files
    // value files
    int32_t lower = 0, upper = 0, value = 0;
    std::optional<int32_t> pendingValue;
    uint32_t limitedCreditValue = 0;
    bool limitedCreditEnabled = false;
    bool freeGetValue = false;
    int32_t pendingDebits = 0;
    bool pendingLimitedCredit = false;
    // record files
    uint32_t recordSize = 0, maxRecords = 0;
    std::deque<Bytes> records; // oldest first
    std::optional<Bytes> newRecord;
    bool pendingClear = false;

    uint8_t readKey() const { return access >> 12; }
    uint8_t writeKey() const { return (access >> 8) & 0x0F; }
    uint8_t readWriteKey() const { return (access >> 4) & 0x0F; }
    uint8_t changeKey() const { return access & 0x0F; }

    // File settings as GetFileSettings answers them.
    Bytes settings() const;
    uint8_t read(uint32_t offset, uint32_t length, Bytes& out) const;
    uint8_t write(uint32_t offset, const Bytes& bytes);
    uint8_t credit(int32_t amount, bool limited);
    uint8_t debit(int32_t amount);
    uint8_t writeRecord(uint32_t offset, const Bytes& bytes);
    // offset 0 is the newest record; count 0 reads all from offset on.
    uint8_t readRecords(uint32_t offset, uint32_t count, Bytes& out) const;
    uint8_t clearRecords();
    bool pending() const;
    void commit();
    void abort();
};

// A file from a create command's parameters (after the file number).
std::optional<File> makeFile(uint8_t command, const Bytes& parameters, uint8_t& status);

uint32_t le(const Bytes& b, size_t at, int bytes);
void putLe(Bytes& out, uint32_t value, int bytes);

} // namespace sim::desfire
