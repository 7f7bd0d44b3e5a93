#pragma once
// A MIFARE Plus card (4 KB memory, 7-byte UID) after the public data sheet:
// security level 0 with write perso and commit perso, the AES first and
// following authentication at levels 1 and 2 over ISO 14443-3 framing and at
// level 3 over ISO 14443-4, level switching with the level-2 and level-3
// switch keys, and at level 3 the secure messaging: transaction identifier,
// read and write counters, session keys, MACs on command and response
// truncated to the odd bytes, plain and encrypted reads and writes, value
// blocks with the transfer buffer, and the proximity check whose round
// answer time the test sets. Errors are the card's one-byte codes on layer
// 4 and 4-bit NAKs on layer 3. At levels 1 and 2 the MIFARE Classic
// authentication sent over the air (a SAM holding the key) runs the null
// cipher's three passes (common/ClassicNullCipher.h) with the keys of the
// sector trailer; the frames after it, the AES authentication among them,
// travel as the null cipher leaves them: in plain, CRC included.
#include <array>
#include <deque>
#include <map>
#include <optional>

#include "common/SimCard.h"

namespace sim {

class MifarePlusCard : public ContactlessCard {
public:
    using Key = std::array<uint8_t, 16>;
    using Block = std::array<uint8_t, 16>;

    // Key addresses of the data sheet.
    static constexpr uint16_t CardMasterKey = 0x9000;
    static constexpr uint16_t CardConfigKey = 0x9001;
    static constexpr uint16_t Level2SwitchKey = 0x9002;
    static constexpr uint16_t Level3SwitchKey = 0x9003;
    static constexpr uint16_t Level1AuthKey = 0x9004;
    static uint16_t sectorKey(uint8_t sector, bool keyB) { return uint16_t(0x4000 + 2 * sector + (keyB ? 1 : 0)); }
    static uint8_t sectorOf(uint16_t block) { return block < 128 ? uint8_t(block / 4) : uint8_t(32 + (block - 128) / 16); }

    // One-byte error codes.
    static constexpr uint8_t ErrAuth = 0x06;
    static constexpr uint8_t ErrCommandOverflow = 0x07;
    static constexpr uint8_t ErrMac = 0x08;
    static constexpr uint8_t ErrBlockNumber = 0x09;
    static constexpr uint8_t ErrNotExisting = 0x0A;
    static constexpr uint8_t ErrCondition = 0x0B;
    static constexpr uint8_t ErrLength = 0x0C;
    static constexpr uint8_t ErrGeneral = 0x0F;

    MifarePlusCard(Bytes uid, int level);

    // ContactlessCard
    Bytes uid() const override { return m_uid; }
    uint16_t atqa() const override { return 0x0044; }
    uint8_t sak() const override;
    Bytes ats() const override { return {0x05, 0x78, 0x80, 0x70, 0x02}; }
    std::optional<Bytes> transceive(const Bytes& frame) override;
    std::optional<Bytes> exchange4(const Bytes& field) override;
    std::optional<TimedAnswer> unframed(const Bytes& onAir) override;
    void reset() override;

    // Set-up and inspection.
    int level() const { return m_level; }
    void setLevelAfterCommit(int level) { m_levelAfterCommit = level; }
    void setKey(uint16_t address, const Key& key) { m_keys[address] = key; }
    std::optional<Key> key(uint16_t address) const;
    void setBlock(uint16_t number, const Block& data) { m_blocks.at(number) = data; }
    const Block& block(uint16_t number) const { return m_blocks.at(number); }
    void queueRandom(const Bytes& bytes) { m_random.insert(m_random.end(), bytes.begin(), bytes.end()); }
    void setCapabilities(const Bytes& caps6) { m_piccCaps = caps6; }
    // Proximity check: the round answer time as a reader chip measures it, and PPS1.
    void setRoundTimeUs(uint32_t us) { m_roundTimeUs = us; }
    void setPps1(uint8_t pps1) { m_pps1 = pps1; }
    bool proximityChecked() const { return m_proximityChecked; }
    // The sector of the last MIFARE Classic authentication over the air.
    std::optional<uint8_t> classicSector() const { return m_classicSector; }

    struct Session {
        bool open = false;
        uint16_t keyAddress = 0;
        std::array<uint8_t, 4> ti{};
        uint16_t readCounter = 0;
        uint16_t writeCounter = 0;
        Key kenc{}, kmac{};
        std::array<uint8_t, 6> kx{};
    };
    const Session& session() const { return m_session; }

private:
    struct Pending {
        bool first = false;
        bool layer4 = false;
        uint16_t keyAddress = 0;
        Key key{};
        Block rndB{};
        Block iv{};
        Bytes pcdCaps;
    };
    enum class Pc { Idle, Prepared, Verified };

    Bytes command(const Bytes& request, bool layer4);
    std::optional<Bytes> startAirAuth(uint8_t command, uint8_t block);
    std::optional<Bytes> finishAirAuth(const Bytes& frame);
    Bytes authenticate1(const Bytes& request, bool layer4);
    Bytes authenticate2(const Bytes& request, bool layer4);
    Bytes read(const Bytes& request);
    Bytes write(const Bytes& request);
    Bytes perso(const Bytes& request);
    Bytes prepareProximity(const Bytes& request);
    Bytes verifyProximity(const Bytes& request);
    Bytes draw(size_t n);
    Block receivedIv() const;
    Block sentIv() const;
    bool accessible(uint16_t first, size_t count) const;
    Bytes ok(const Bytes& data = {}) const;

    Bytes m_uid;
    int m_level;
    int m_levelAfterCommit = 1;
    std::array<Block, 256> m_blocks{};
    std::map<uint16_t, Key> m_keys;
    std::deque<uint8_t> m_random;
    Bytes m_piccCaps{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    std::optional<Pending> m_pending;
    Session m_session;
    Bytes m_readChain;   // response MAC input of reads without MAC on response
    bool m_newChain = true;
    std::optional<Block> m_transfer; // value block in the transfer buffer
    Pc m_pc = Pc::Idle;
    Bytes m_rndR, m_rndRC;
    size_t m_pcSent = 0;
    uint32_t m_roundTimeUs = 20;
    uint8_t m_pps1 = 0;
    bool m_proximityChecked = false;
    bool m_layer4Frame = false; // the frame being answered came over layer 4
    struct AirAuth {
        uint8_t block = 0;
        bool keyB = false;
        Bytes nt;
    };
    std::optional<AirAuth> m_airAuth;
    std::optional<uint8_t> m_classicSector;
    uint16_t m_tokens = 0;
};

} // namespace sim
