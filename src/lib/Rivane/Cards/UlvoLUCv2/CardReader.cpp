#include "Cards/UlvoLUCv2/CardReader.h"

#include <vector>

namespace UlvoLUCv2 {

uint8_t CardReader::readCardVersion(NFC::Ultralight& card)
{
    std::vector<uint8_t> pages;
    if (card.read(3, pages) != NFC::Ultralight::Error::None || pages.empty())
        return 0;
    return pages[0];
}

} // namespace UlvoLUCv2
