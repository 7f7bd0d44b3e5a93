// EncipherData of the MIFARE SAM, chained over frames. Kept apart from
// MifareSAM.cpp because Orsine's build sends it as one frame.
#include "Protocols/MifareSAM.h"
#include "Protocols/MifareSAMFrames.h"

namespace NFC {

using namespace samframes;

MifareSAM::ErrorCode MifareSAM::encipherData(const Bytes& plain, Bytes& cipher, int offset) {
    const uint8_t p2 = static_cast<uint8_t>(offset & 0x0F);
    std::vector<Frame> frames;
    for (Bytes& f : cut(plain, EncipherFrame))
        frames.push_back({std::move(f), {0xED, MoreFrames, p2, true}});
    if (!frames.empty())
        frames.back().apdu.p1 = 0x00;
    return chain(frames, [&](Bytes& answer) { cipher.insert(cipher.end(), answer.begin(), answer.end()); });
}

} // namespace NFC
