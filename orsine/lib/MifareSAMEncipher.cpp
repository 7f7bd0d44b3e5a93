// Orsine's MIFARE SAM additions: EncipherData, GenerateMAC and VerifyMAC as
// single APDUs (no chaining in this build), the factory and the byte helpers.
#include "Protocols/MifareSAM.h"

#include "Common/NFCCrypto.h"

#include <algorithm>

namespace NFC {

std::shared_ptr<MifareSAM> MifareSAM::make(std::shared_ptr<ISO7816> iso7816, const Bytes& atr)
{
    return std::make_shared<MifareSAM>(std::move(iso7816), atr);
}

// Only the low four bits of the offset are sent, so 18 goes out as 2. The last header field is
// true in the calls that collect an answer.
MifareSAM::ErrorCode MifareSAM::encipherData(const Bytes& plain, Bytes& cipher, int offset)
{
    return command({0xED, 0x00, uint8_t(offset & 0x0F), true}, &plain, &cipher);
}

MifareSAM::ErrorCode MifareSAM::generateMAC(const Bytes& data, Bytes& mac)
{
    return command({0x7C, 0x00, 0x00, true}, &data, &mac);
}

// No answer buffer is passed and the last header field is false; the returned code is the whole
// verdict.
MifareSAM::ErrorCode MifareSAM::verifyMAC(const Bytes& data)
{
    return command({0x5C, 0x00, 0x00, false}, &data, nullptr);
}

MifareSAM::Bytes MifareSAM::pad(const Bytes& data, size_t blockSize)
{
    return Crypto::pad(data, blockSize);
}

MifareSAM::Bytes MifareSAM::unpad(const Bytes& data, size_t blockSize)
{
    return Crypto::unpad(data, blockSize);
}

MifareSAM::Bytes MifareSAM::XOR(const uint8_t* a, const uint8_t* b, size_t count)
{
    return Crypto::XOR(a, b, count);
}

// The count is capped at the size, where a rotation changes nothing. 01 02 03 rotated by 1 becomes
// 02 03 01.
void MifareSAM::rotateLeft(Bytes& data, size_t count)
{
    std::rotate(data.begin(), data.begin() + static_cast<long>(std::min(count, data.size())), data.end());
}

// The same left rotation over reverse iterators moves bytes right: 01 02 03 by 1 becomes 03 01 02.
void MifareSAM::rotateRight(Bytes& data, size_t count)
{
    std::rotate(data.rbegin(), data.rbegin() + static_cast<long>(std::min(count, data.size())), data.rend());
}

} // namespace NFC
