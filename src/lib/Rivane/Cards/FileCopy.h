#pragma once
// The bytes of one DESFire data file known to be on the card: a read is
// answered from memory only when the known bytes cover all it asks for, and
// a write records exactly the range it wrote.
#include <cstdint>
#include <vector>

namespace RFID {

struct FileCopy {
    std::vector<uint8_t> bytes;
    std::vector<bool> known;

    // A new file of `size` zero bytes.
    static FileCopy zeros(unsigned size) { return {std::vector<uint8_t>(size, 0), std::vector<bool>(size, true)}; }

    bool covers(unsigned offset, unsigned size) const;
    // True when the known bytes at offset already equal data.
    bool holds(unsigned offset, const std::vector<uint8_t>& data) const;
    void store(unsigned offset, const std::vector<uint8_t>& data);
};

} // namespace RFID
