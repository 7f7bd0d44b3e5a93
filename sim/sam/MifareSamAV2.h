#pragma once
// A MIFARE SAM AV2 in a contact slot, simulated at APDU level.
//
// The command set is the one the card manager uses: ISO/IEC 7816-4 short
// APDUs with class 0x80 | logical channel. The SAM starts locked; LockUnlock
// or host authentication (three passes, AES-128 or AES-192 host keys) opens
// it. Per logical channel it keeps a host authentication, an offline key
// (optionally diversified with NXP AN10922), a PICC authentication (DESFire
// native, DESFire ISO/AES, Ultralight C) and one chained command in progress.
// Chained frames are checked one by one: P1 0xAF announces more data, non-final
// frames must be full, P2 and Le must be as the command needs.
//
// MIFARE Classic (SamClassic.cpp): authentication in two steps (0x1C) with
// a key entry of the MIFARE type, then EncipherData and DecipherData (0xED,
// 0xDD) turn frames into what goes on air and back while it holds. The
// Classic cipher is the null cipher the card models share
// (common/ClassicNullCipher.h): frames keep their bytes, gain their CRC_A and
// carry their parity bits as data. This SAM's command set is not public:
// ISO/IEC 7816-4 framing and the published AES, CMAC and DES algorithms are
// followed, the rest as the reader library expects it.
#include "common/SimCard.h"

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace sim {

class MifareSamAV2 : public ContactCard {
public:
    // Key type, bits 3-5 of a key entry's SET.
    enum class KeyType : uint16_t {
        DESFireNative = 0x00, // 2-key 3DES (DES when the halves are equal), DESFire native protocol
        ISO3DES = 0x08,       // 2-key 3DES, ISO protocol (DESFire 0x1A, Ultralight C)
        ThreeKey3DES = 0x18,  // 3-key 3DES, ISO protocol
        AES128 = 0x20,
        AES192 = 0x28,
        MIFARE = 0x10, // key A in bytes 0-5 and key B in bytes 6-11 of a 16-byte value
    };
    static constexpr uint16_t KeyTypeMask = 0x38;

    struct Key {
        uint8_t version = 0;
        Bytes value; // 16 or 24 bytes by key type
    };
    struct KeyEntry {
        std::array<Key, 3> keys{};
        uint32_t dfAid = 0;
        uint8_t dfKeyNo = 0;
        uint8_t keyNoCEK = 0;
        uint8_t keyVCEK = 0;
        uint8_t refNoKUC = 0xFF;
        uint16_t set = static_cast<uint16_t>(KeyType::AES128);
        uint8_t extSet = 0;
    };
    struct KucEntry {
        uint32_t limit = 0xFFFFFFFF;
        uint8_t keyNoCKUC = 0;
        uint8_t keyVCKUC = 0;
        uint32_t curVal = 0;
    };

    static constexpr int KeyEntries = 128;
    static constexpr int KucEntries = 16;

    MifareSamAV2();
    ~MifareSamAV2() override;

    // ContactCard
    Bytes atr() const override;
    Bytes apdu(const Bytes& command) override;
    void reset() override;

    // ISO/IEC 7816-3 PPS: a well-formed request (PPSS FF, T=1, valid PCK)
    // is echoed; anything else gets no answer.
    Bytes pps(const Bytes& request) const override;

    // Set-up and inspection for tests.
    void setKeyEntry(uint8_t n, const KeyEntry& entry);
    const KeyEntry& keyEntry(uint8_t n) const;
    void setKucEntry(uint8_t n, const KucEntry& entry);
    const KucEntry& kucEntry(uint8_t n) const;
    bool locked() const;
    void lock();
    void unlock();
    // Applies a SAM set-up file (see SamImage.cpp); an empty text on
    // success, else what is wrong and where.
    std::string loadImage(const std::string& path);
    // The next random bytes the SAM draws are taken from this queue first.
    void queueRandom(const Bytes& bytes);
    // Every APDU received since construction or clearLog, as sent.
    const std::vector<Bytes>& log() const;
    void clearLog();
    // The answer to GetVersion (31 bytes).
    void setVersion(const Bytes& version);
    // Generation 1 (AV1) or 2 (AV2, the default): the last version byte
    // follows (A1 or A2).
    void setGeneration(int generation);
    int generation() const;
    // Encryption and MAC session keys of the last host authentication of a
    // logical channel (empty when none holds).
    std::pair<Bytes, Bytes> hostSessionKeys(int channel = 0) const;
    // A MIFARE Classic authentication holds on the channel.
    bool classicAuthenticated(int channel = 0) const;

    struct State; // per-SAM state, defined in the source file

private:
    std::unique_ptr<State> m_state;
};

} // namespace sim
