#include "Cards/FileCopy.h"

#include <algorithm>

namespace RFID {

bool FileCopy::covers(unsigned offset, unsigned size) const
{
    if (size_t(offset) + size > known.size())
        return false;
    return std::all_of(known.begin() + offset, known.begin() + offset + size, [](bool k) { return k; });
}

bool FileCopy::holds(unsigned offset, const std::vector<uint8_t>& data) const
{
    return covers(offset, static_cast<unsigned>(data.size())) &&
           std::equal(data.begin(), data.end(), bytes.begin() + offset);
}

void FileCopy::store(unsigned offset, const std::vector<uint8_t>& data)
{
    const size_t end = size_t(offset) + data.size();
    if (bytes.size() < end) {
        bytes.resize(end, 0);
        known.resize(end, false);
    }
    std::copy(data.begin(), data.end(), bytes.begin() + offset);
    std::fill(known.begin() + offset, known.begin() + end, true);
}

} // namespace RFID
