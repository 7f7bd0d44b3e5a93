#pragma once
// MIFARE Classic Mini, 1K and 4K card models after the MF1S20/MF1S50/MF1S70
// data sheets: sectors of 4 blocks (the last eight sectors of the 4K hold 16)
// ending in a sector trailer with key A, the access bits and key B; the
// access conditions of data blocks and trailers; value blocks with their
// redundancy; READ, WRITE, INCREMENT, DECREMENT, RESTORE and TRANSFER with
// the 4-bit ACK and NAK of the data sheets; PERSONALIZE UID USAGE.
//
// The authentication's Crypto1 runs in the reader chip; between the chip
// and this model frames travel as the null cipher leaves them: in plain, CRC
// included. AUTH (0x60, 0x61) sent over the air starts the null cipher's
// three passes (common/ClassicNullCipher.h) for a reader whose SAM holds the
// key. Frames with a bad CRC get NAK 0x5, operations the keys, the
// access bits or the block's format do not allow NAK 0x4; after a NAK the
// authentication is lost.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/SimCard.h"

namespace sim {

class ClassicCard : public ContactlessCard {
public:
    enum class Kind { Mini, OneK, FourK };
    using Block = std::array<uint8_t, 16>;
    using Key = std::array<uint8_t, 6>;
    static constexpr Key DEFAULT_KEY = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Access bytes 6 to 9 of the transport configuration (FF 07 80 69).
    static constexpr std::array<uint8_t, 4> TRANSPORT_ACCESS = {0xFF, 0x07, 0x80, 0x69};

    ClassicCard(Kind kind, Bytes uid);

    Bytes uid() const override { return m_uid; }
    uint16_t atqa() const override;
    uint8_t sak() const override;
    std::optional<Bytes> transceive(const Bytes& frame) override;
    bool classicAuthenticate(uint8_t block, uint8_t keyType, const uint8_t* key) override;
    void reset() override;

    size_t blockCount() const { return m_blocks.size(); }
    Block block(uint8_t number) const { return m_blocks.at(number); }
    // Direct memory access for test set-up (no access rules).
    void setBlock(uint8_t number, const Block& data) { m_blocks.at(number) = data; }
    // Keys and access bits (bytes 6 to 9) of a sector's trailer.
    void setSectorTrailer(uint8_t sector, const Key& keyA, const std::array<uint8_t, 4>& access, const Key& keyB);
    // A faulty card that acknowledges the value bytes of INCREMENT,
    // DECREMENT and RESTORE.
    void acknowledgeValueData(bool on) { m_ackValueData = on; }
    uint8_t uidUsage() const { return m_uidUsage; }
    bool authenticated() const { return m_authSector.has_value(); }

    uint8_t sectorOf(uint8_t block) const;
    uint8_t trailerOf(uint8_t sector) const;

private:
    enum class Right { Read, Write, Increment, DecrementTransferRestore };
    bool allowed(uint8_t block, Right right) const;
    uint8_t accessBits(uint8_t block) const; // C1 C2 C3 as a 3-bit number
    bool keyBReadable(uint8_t sector) const;
    Bytes readBlock(uint8_t block) const;
    bool writeTrailer(uint8_t block, const Block& data);
    Bytes nak(uint8_t code);
    std::optional<Bytes> finishTwoPart(const Bytes& data);
    // Authentication over the air (a SAM computes the reader's side).
    std::optional<Bytes> startAirAuth(uint8_t command, uint8_t block);
    std::optional<Bytes> finishAirAuth(const Bytes& frame);

    struct AirAuth {
        uint8_t block;
        uint8_t keyType;
        Bytes nt;
    };
    std::optional<AirAuth> m_airAuth;
    uint32_t m_tokens = 0;

    Kind m_kind;
    Bytes m_uid;
    std::vector<Block> m_blocks;
    std::optional<uint8_t> m_authSector;
    bool m_authKeyB = false;
    // The command waiting for its second part, and its block.
    std::optional<std::pair<uint8_t, uint8_t>> m_pending;
    // The value register of INCREMENT, DECREMENT and RESTORE.
    std::optional<std::pair<int32_t, uint8_t>> m_register; // value, address byte
    bool m_ackValueData = false;
    uint8_t m_uidUsage = 0;
};

} // namespace sim
