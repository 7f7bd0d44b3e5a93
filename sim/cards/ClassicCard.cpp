#include "cards/ClassicCard.h"

#include "common/ClassicNullCipher.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr uint8_t READ = 0x30, WRITE = 0xA0, DECREMENT = 0xC0, INCREMENT = 0xC1, RESTORE = 0xC2, TRANSFER = 0xB0,
                  PERSONALIZE_UID = 0x40;
constexpr uint8_t ACK = 0x0A, NAK_INVALID = 0x04, NAK_CRC = 0x05;

uint16_t crcA(const uint8_t* data, size_t length)
{
    uint16_t crc = 0x6363;
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = uint8_t(data[i] ^ uint8_t(crc));
        b = uint8_t(b ^ (b << 4));
        crc = uint16_t((crc >> 8) ^ (uint16_t(b) << 8) ^ (uint16_t(b) << 3) ^ (b >> 4));
    }
    return crc;
}

Bytes withCrc(Bytes data)
{
    const uint16_t crc = crcA(data.data(), data.size());
    data.push_back(uint8_t(crc));
    data.push_back(uint8_t(crc >> 8));
    return data;
}

size_t blocksOf(ClassicCard::Kind kind)
{
    switch (kind) {
    case ClassicCard::Kind::Mini:
        return 20;
    case ClassicCard::Kind::OneK:
        return 64;
    default:
        return 256;
    }
}

// A value block: value, its complement, value, address, ~address twice.
bool valueFormat(const ClassicCard::Block& b)
{
    for (int i = 0; i < 4; ++i)
        if (b[size_t(i)] != b[size_t(8 + i)] || uint8_t(~b[size_t(i)]) != b[size_t(4 + i)])
            return false;
    return b[12] == b[14] && b[13] == b[15] && uint8_t(~b[12]) == b[13];
}

ClassicCard::Block valueBlock(int32_t value, uint8_t address)
{
    ClassicCard::Block b{};
    for (int i = 0; i < 4; ++i) {
        const uint8_t byte = uint8_t(uint32_t(value) >> (8 * i));
        b[size_t(i)] = b[size_t(8 + i)] = byte;
        b[size_t(4 + i)] = uint8_t(~byte);
    }
    b[12] = b[14] = address;
    b[13] = b[15] = uint8_t(~address);
    return b;
}

int32_t valueOf(const uint8_t* bytes)
{
    return int32_t(uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24);
}

} // namespace

ClassicCard::ClassicCard(Kind kind, Bytes uid) : m_kind(kind), m_uid(std::move(uid)), m_blocks(blocksOf(kind))
{
    for (uint8_t sector = 0; sectorOf(uint8_t(m_blocks.size() - 1)) >= sector; ++sector) {
        setSectorTrailer(sector, DEFAULT_KEY, TRANSPORT_ACCESS, DEFAULT_KEY);
        if (trailerOf(sector) == m_blocks.size() - 1)
            break;
    }
    // Manufacturer block: UID, BCC (4-byte UIDs), SAK and ATQA.
    Block& maker = m_blocks[0];
    std::copy_n(m_uid.begin(), std::min<size_t>(m_uid.size(), 7), maker.begin());
    if (m_uid.size() == 4)
        maker[4] = uint8_t(m_uid[0] ^ m_uid[1] ^ m_uid[2] ^ m_uid[3]);
    maker[5] = sak();
    maker[6] = uint8_t(atqa());
    maker[7] = uint8_t(atqa() >> 8);
}

uint16_t ClassicCard::atqa() const
{
    const uint16_t base = m_kind == Kind::FourK ? 0x0002 : 0x0004;
    return m_uid.size() == 4 ? base : uint16_t(base | 0x0040);
}

uint8_t ClassicCard::sak() const
{
    switch (m_kind) {
    case Kind::Mini:
        return 0x09;
    case Kind::OneK:
        return 0x08;
    default:
        return 0x18;
    }
}

uint8_t ClassicCard::sectorOf(uint8_t block) const { return block < 128 ? block / 4 : uint8_t(32 + (block - 128) / 16); }

uint8_t ClassicCard::trailerOf(uint8_t sector) const
{
    return sector < 32 ? uint8_t(sector * 4 + 3) : uint8_t(128 + (sector - 32) * 16 + 15);
}

void ClassicCard::setSectorTrailer(uint8_t sector, const Key& keyA, const std::array<uint8_t, 4>& access, const Key& keyB)
{
    Block& t = m_blocks.at(trailerOf(sector));
    std::copy(keyA.begin(), keyA.end(), t.begin());
    std::copy(access.begin(), access.end(), t.begin() + 6);
    std::copy(keyB.begin(), keyB.end(), t.begin() + 10);
}

// The access group of a block: 0 to 2 for data blocks (five blocks a group
// in the large sectors), 3 for the trailer.
uint8_t ClassicCard::accessBits(uint8_t block) const
{
    const uint8_t sector = sectorOf(block);
    const Block& t = m_blocks[trailerOf(sector)];
    const uint8_t inSector = sector < 32 ? uint8_t(block % 4) : uint8_t((block - 128) % 16);
    const uint8_t group = sector < 32 ? inSector : (inSector == 15 ? 3 : uint8_t(inSector / 5));
    const uint8_t c1 = (t[7] >> (4 + group)) & 1, c2 = (t[8] >> group) & 1, c3 = (t[8] >> (4 + group)) & 1;
    return uint8_t(c1 << 2 | c2 << 1 | c3);
}

bool ClassicCard::keyBReadable(uint8_t sector) const
{
    const uint8_t bits = accessBits(trailerOf(sector));
    return bits == 0b000 || bits == 0b010 || bits == 0b001;
}

bool ClassicCard::allowed(uint8_t block, Right right) const
{
    const uint8_t bits = accessBits(block);
    const bool a = !m_authKeyB, b = m_authKeyB;
    switch (right) {
    case Right::Read:
        return bits == 0b111 ? false : (bits == 0b011 || bits == 0b101) ? b : true;
    case Right::Write:
        return bits == 0b000 ? true : (bits == 0b100 || bits == 0b110 || bits == 0b011) ? b : false;
    case Right::Increment:
        return bits == 0b000 ? true : bits == 0b110 ? b : false;
    case Right::DecrementTransferRestore:
        return bits == 0b000 || bits == 0b110 || bits == 0b001 ? (a || b) : false;
    }
    return false;
}

bool ClassicCard::classicAuthenticate(uint8_t block, uint8_t keyType, const uint8_t* key)
{
    m_authSector.reset();
    m_pending.reset();
    if (block >= m_blocks.size() || (keyType != 0x0A && keyType != 0x0B))
        return false;
    const uint8_t sector = sectorOf(block);
    const Block& t = m_blocks[trailerOf(sector)];
    const bool keyB = keyType == 0x0B;
    if (keyB && keyBReadable(sector))
        return false; // a readable key B serves as data only
    if (!std::equal(key, key + 6, t.begin() + (keyB ? 10 : 0)))
        return false;
    m_authSector = sector;
    m_authKeyB = keyB;
    return true;
}

void ClassicCard::reset()
{
    m_airAuth.reset();
    m_authSector.reset();
    m_pending.reset();
    m_register.reset();
}

Bytes ClassicCard::nak(uint8_t code)
{
    reset();
    return {code};
}

Bytes ClassicCard::readBlock(uint8_t block) const
{
    Bytes data(m_blocks[block].begin(), m_blocks[block].end());
    if (block == trailerOf(sectorOf(block))) {
        std::fill(data.begin(), data.begin() + 6, 0); // key A never leaves the card
        if (!keyBReadable(sectorOf(block)))
            std::fill(data.begin() + 10, data.end(), 0);
    }
    return data;
}

// Each part of a trailer is written only where the access bits allow it.
bool ClassicCard::writeTrailer(uint8_t block, const Block& data)
{
    const uint8_t bits = accessBits(block);
    const bool a = !m_authKeyB, b = m_authKeyB;
    const bool keyA = bits == 0b000 || bits == 0b001 ? a : (bits == 0b100 || bits == 0b011) ? b : false;
    const bool access = bits == 0b001 ? a : (bits == 0b011 || bits == 0b101) ? b : false;
    const bool keyB = bits == 0b000 || bits == 0b001 ? a : (bits == 0b100 || bits == 0b011) ? b : false;
    if (!keyA && !access && !keyB)
        return false;
    Block& t = m_blocks[block];
    if (keyA)
        std::copy_n(data.begin(), 6, t.begin());
    if (access)
        std::copy_n(data.begin() + 6, 4, t.begin() + 6);
    if (keyB)
        std::copy_n(data.begin() + 10, 6, t.begin() + 10);
    return true;
}

std::optional<Bytes> ClassicCard::finishTwoPart(const Bytes& data)
{
    const auto [command, block] = *m_pending;
    m_pending.reset();
    if (command == WRITE) {
        if (data.size() != 16)
            return nak(NAK_INVALID);
        Block written{};
        std::copy(data.begin(), data.end(), written.begin());
        if (block == trailerOf(sectorOf(block))) {
            if (!writeTrailer(block, written))
                return nak(NAK_INVALID);
        } else {
            m_blocks[block] = written;
        }
        return Bytes{ACK};
    }
    if (data.size() != 4)
        return nak(NAK_INVALID);
    const Block& source = m_blocks[block];
    const int32_t value = valueOf(source.data()), operand = valueOf(data.data());
    const int32_t result = command == INCREMENT   ? int32_t(uint32_t(value) + uint32_t(operand))
                           : command == DECREMENT ? int32_t(uint32_t(value) - uint32_t(operand))
                                                  : value;
    m_register = std::pair{result, source[12]};
    if (m_ackValueData)
        return Bytes{ACK};
    return std::nullopt; // the value bytes are not answered
}

std::optional<Bytes> ClassicCard::startAirAuth(uint8_t command, uint8_t block)
{
    reset();
    if (block >= m_blocks.size())
        return std::nullopt;
    ++m_tokens;
    Bytes nt = {uint8_t(0x5A ^ m_tokens), uint8_t(m_tokens >> 8), uint8_t(m_uid.back()), uint8_t(0xC3 + m_tokens)};
    m_airAuth = AirAuth{block, uint8_t(command == 0x60 ? 0x0A : 0x0B), nt};
    return nt;
}

// The reader's number and proof; the card answers its own proof, or stays
// silent and idle when the reader did not hold the key.
std::optional<Bytes> ClassicCard::finishAirAuth(const Bytes& frame)
{
    const AirAuth auth = *m_airAuth;
    m_airAuth.reset();
    if (frame.size() != 8)
        return std::nullopt;
    const Block& t = m_blocks[trailerOf(sectorOf(auth.block))];
    const uint8_t* key = t.data() + (auth.keyType == 0x0B ? 10 : 0);
    const Bytes nr(frame.begin(), frame.begin() + 4);
    if (!std::equal(frame.begin() + 4, frame.end(), nullcipher::readerProof(key, auth.nt, nr).begin()))
        return std::nullopt;
    if (!classicAuthenticate(auth.block, auth.keyType, key))
        return std::nullopt;
    return nullcipher::cardProof(key, auth.nt, nr);
}

std::optional<Bytes> ClassicCard::transceive(const Bytes& frame)
{
    if (m_airAuth)
        return finishAirAuth(frame);
    if (frame.size() == 4 && (frame[0] == 0x60 || frame[0] == 0x61) && crcA(frame.data(), frame.size()) == 0)
        return startAirAuth(frame[0], frame[1]);
    if (frame.size() < 3 || crcA(frame.data(), frame.size()) != 0)
        return nak(NAK_CRC);
    const Bytes body(frame.begin(), frame.end() - 2);
    if (m_pending)
        return finishTwoPart(body);
    if (!m_authSector || body.size() != 2)
        return nak(NAK_INVALID);
    const uint8_t command = body[0], block = body[1];
    if (command == PERSONALIZE_UID) {
        if (*m_authSector != 0)
            return nak(NAK_INVALID);
        m_uidUsage = block;
        return Bytes{ACK};
    }
    if (block >= m_blocks.size() || sectorOf(block) != *m_authSector)
        return nak(NAK_INVALID);
    const bool trailer = block == trailerOf(sectorOf(block));
    switch (command) {
    case READ:
        if (!trailer && !allowed(block, Right::Read))
            return nak(NAK_INVALID);
        return withCrc(readBlock(block));
    case WRITE:
        if (block == 0 || (!trailer && !allowed(block, Right::Write)))
            return nak(NAK_INVALID);
        m_pending = std::pair{command, block};
        return Bytes{ACK};
    case INCREMENT:
    case DECREMENT:
    case RESTORE: {
        const Right right = command == INCREMENT ? Right::Increment : Right::DecrementTransferRestore;
        if (trailer || !allowed(block, right) || !valueFormat(m_blocks[block]))
            return nak(NAK_INVALID);
        m_pending = std::pair{command, block};
        return Bytes{ACK};
    }
    case TRANSFER:
        if (trailer || block == 0 || !m_register || !allowed(block, Right::DecrementTransferRestore))
            return nak(NAK_INVALID);
        m_blocks[block] = valueBlock(m_register->first, m_register->second);
        m_register.reset();
        return Bytes{ACK};
    default:
        return nak(NAK_INVALID);
    }
}

} // namespace sim
