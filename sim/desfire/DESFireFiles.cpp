/*
 * Holds the contents of one card file and applies reads and changes to it, reporting refusals as
 * status bytes. makeFile builds a File from the parameter bytes of a create command, and
 * settings() encodes it back in the same little-endian form. Changes to backup, value and record
 * files collect in the pending members until commit() moves them into the committed ones or
 * abort() drops them, while a standard file is written at once. The read methods see committed
 * data only. Access rights are not checked here.
 */
#include "desfire/DESFireFiles.h"

namespace sim::desfire {

// Lowest byte first: 10 27 00 read as three bytes gives 0x002710, or 10000. b.at throws
// std::out_of_range when the bytes run short, so check the length first.
uint32_t le(const Bytes& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes; i-- > 0;)
        v = v << 8 | b.at(at + static_cast<size_t>(i));
    return v;
}

void putLe(Bytes& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::optional<File> makeFile(uint8_t command, const Bytes& p, uint8_t& status) {
    // comm(1) access(2) then the type's parameters
    static const std::map<uint8_t, std::pair<FileType, size_t>> shapes{
        {0xCD, {FileType::Standard, 6}}, {0xCB, {FileType::Backup, 6}}, {0xCC, {FileType::Value, 16}},
        {0xC1, {FileType::Linear, 9}},   {0xC0, {FileType::Cyclic, 9}},
    };
    auto it = shapes.find(command);
    // Status is set before each group of checks so that an early return already carries the right
    // code. An unknown command also ends as LengthError.
    status = LengthError;
    if (it == shapes.end() || p.size() != it->second.second)
        return std::nullopt;
    status = ParameterError;
    File f;
    f.type = it->second.first;
    f.comm = p[0];
    if (f.comm != 0 && f.comm != 1 && f.comm != 3)
        return std::nullopt;
    f.access = static_cast<uint16_t>(le(p, 1, 2));
    switch (f.type) {
    case FileType::Standard:
    case FileType::Backup:
        f.data.assign(le(p, 3, 3), 0);
        break;
    case FileType::Value:
        f.lower = static_cast<int32_t>(le(p, 3, 4));
        f.upper = static_cast<int32_t>(le(p, 7, 4));
        f.value = static_cast<int32_t>(le(p, 11, 4));
        f.limitedCreditEnabled = p[15] & 0x01;
        f.freeGetValue = p[15] & 0x02;
        // credit() and debit() rely on lower <= value <= upper holding from the start.
        if (f.lower > f.upper || f.value < f.lower || f.value > f.upper)
            return std::nullopt;
        break;
    case FileType::Linear:
    case FileType::Cyclic:
        f.recordSize = le(p, 3, 3);
        f.maxRecords = le(p, 6, 3);
        // A cyclic file keeps one spare record for the one being written.
        if (f.recordSize == 0 || f.maxRecords < (f.type == FileType::Cyclic ? 2u : 1u))
            return std::nullopt;
        break;
    }
    status = Ok;
    return f;
}

Bytes File::settings() const {
    Bytes out{static_cast<uint8_t>(type), comm};
    putLe(out, access, 2);
    switch (type) {
    case FileType::Standard:
    case FileType::Backup:
        putLe(out, static_cast<uint32_t>(data.size()), 3);
        break;
    case FileType::Value:
        putLe(out, static_cast<uint32_t>(lower), 4);
        putLe(out, static_cast<uint32_t>(upper), 4);
        putLe(out, limitedCreditValue, 4);
        out.push_back(static_cast<uint8_t>((limitedCreditEnabled ? 1 : 0) | (freeGetValue ? 2 : 0)));
        break;
    case FileType::Linear:
    case FileType::Cyclic:
        putLe(out, recordSize, 3);
        putLe(out, maxRecords, 3);
        putLe(out, static_cast<uint32_t>(records.size()), 3);
        break;
    }
    return out;
}

uint8_t File::read(uint32_t offset, uint32_t length, Bytes& out) const {
    if (type != FileType::Standard && type != FileType::Backup)
        return NotAllowed;
    if (offset > data.size() || (length == 0 && offset == data.size()))
        return BoundaryError;
    if (length == 0)
        length = static_cast<uint32_t>(data.size() - offset);
    // The sum is taken in 64 bits because offset 0x10 plus length 0xFFFFFFF8 would wrap to 8 in 32
    // bits and pass.
    if (uint64_t(offset) + length > data.size())
        return BoundaryError;
    out.assign(data.begin() + offset, data.begin() + offset + length);
    return Ok;
}

uint8_t File::write(uint32_t offset, const Bytes& bytes) {
    if (type != FileType::Standard && type != FileType::Backup)
        return NotAllowed;
    if (uint64_t(offset) + bytes.size() > data.size())
        return BoundaryError;
    // The first write to a backup file copies the committed data; later writes in the same
    // transaction build on that copy.
    Bytes& target = type == FileType::Backup ? (pendingData ? *pendingData : pendingData.emplace(data)) : data;
    std::copy(bytes.begin(), bytes.end(), target.begin() + offset);
    return Ok;
}

uint8_t File::credit(int32_t amount, bool limited) {
    if (type != FileType::Value)
        return NotAllowed;
    if (amount < 0)
        return ParameterError;
    // A limited credit must be the first value change of its transaction. The cast is sound
    // because negative amounts were refused above.
    if (limited && (!limitedCreditEnabled || pendingLimitedCredit || pendingValue ||
                    static_cast<uint32_t>(amount) > limitedCreditValue))
        return BoundaryError;
    const int64_t next = int64_t(pendingValue.value_or(value)) + amount;
    if (next > upper)
        return BoundaryError;
    pendingValue = static_cast<int32_t>(next);
    pendingLimitedCredit = limited;
    return Ok;
}

uint8_t File::debit(int32_t amount) {
    if (type != FileType::Value)
        return NotAllowed;
    if (amount < 0)
        return ParameterError;
    // Limits apply at every step, not just at commit: with value 0 and lower 0, debit 5 then
    // credit 5 fails at the debit, while the reverse order passes.
    const int64_t next = int64_t(pendingValue.value_or(value)) - amount;
    if (next < lower)
        return BoundaryError;
    pendingValue = static_cast<int32_t>(next);
    pendingDebits += amount;
    return Ok;
}

uint8_t File::writeRecord(uint32_t offset, const Bytes& bytes) {
    if (type != FileType::Linear && type != FileType::Cyclic)
        return NotAllowed;
    if (bytes.empty() || uint64_t(offset) + bytes.size() > recordSize)
        return BoundaryError;
    // A pending clear counts as already done, so a full linear file can take a new record in the
    // same transaction.
    const size_t kept = pendingClear ? 0 : records.size();
    if (!newRecord && type == FileType::Linear && kept >= maxRecords)
        return BoundaryError;
    // All writes before a commit go into this one record; bytes never written stay zero.
    Bytes& record = newRecord ? *newRecord : newRecord.emplace(recordSize, 0);
    std::copy(bytes.begin(), bytes.end(), record.begin() + offset);
    return Ok;
}

uint8_t File::readRecords(uint32_t offset, uint32_t count, Bytes& out) const {
    if (type != FileType::Linear && type != FileType::Cyclic)
        return NotAllowed;
    // Also refuses an empty file, which keeps the subtraction for last from wrapping.
    if (offset >= records.size())
        return BoundaryError;
    const size_t available = records.size() - offset;
    if (count == 0)
        count = static_cast<uint32_t>(available);
    if (count > available)
        return BoundaryError;
    out.clear();
    // Oldest first, ending with the record `offset` places before the newest.
    const size_t last = records.size() - 1 - offset;
    // With 5 records, offset 1 and count 2, last is 3 and records 2 and 3 are returned.
    for (size_t i = last + 1 - count; i <= last; ++i)
        out.insert(out.end(), records[i].begin(), records[i].end());
    return Ok;
}

uint8_t File::clearRecords() {
    if (type != FileType::Linear && type != FileType::Cyclic)
        return NotAllowed;
    pendingClear = true;
    // Drops a record written before the clear; one written afterwards survives, since commit()
    // clears before it appends.
    newRecord.reset();
    return Ok;
}

// Tests whether a change is held, not whether it differs: a credit of 0 counts as pending.
bool File::pending() const { return pendingData || pendingValue || newRecord || pendingClear; }

void File::commit() {
    if (pendingData)
        data = *pendingData;
    if (pendingValue) {
        value = *pendingValue;
        // A limited credit uses up the whole allowance, even when smaller. Otherwise the debits
        // set a new one, not reduced by credits: debits of 30 and 20 with a credit of 10 leave 50.
        // A commit with credits alone keeps the old allowance.
        if (pendingLimitedCredit)
            limitedCreditValue = 0;
        else if (pendingDebits > 0)
            limitedCreditValue = static_cast<uint32_t>(pendingDebits);
    }
    if (pendingClear)
        records.clear();
    if (newRecord) {
        records.push_back(*newRecord);
        // The spare record of a cyclic file is never readable.
        const size_t capacity = type == FileType::Cyclic ? maxRecords - 1 : maxRecords;
        // A cyclic file with maxRecords 4 holds 3 records, so committing a fourth drops the
        // oldest.
        while (records.size() > capacity)
            records.pop_front();
    }
    // The changes are applied by now, so this only empties the pending state for the next
    // transaction.
    abort();
}

void File::abort() {
    pendingData.reset();
    pendingValue.reset();
    pendingDebits = 0;
    pendingLimitedCredit = false;
    newRecord.reset();
    pendingClear = false;
}

} // namespace sim::desfire
