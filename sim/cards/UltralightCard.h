#pragma once
// MIFARE Ultralight card models after the cards' public data sheets:
// UltralightEV1Card (MF0UL21, 41 pages) and UltralightCCard (48 pages).
//
// Frames carry their CRC_A: a request with a bad CRC gets NAK 0x1, data
// answers carry a CRC, ACK (0xA) and NAKs are single bytes. Addresses outside
// the memory, or pages the session may not touch, get NAK 0x0. After any NAK
// the card is idle: it stays silent and unauthenticated until selected again
// (reset()).
#include "common/SimCard.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using Page = std::array<uint8_t, 4>;

// Memory, READ/WRITE and frame handling shared by the Ultralight models.
class UltralightCard : public ContactlessCard {
public:
    Bytes uid() const override;
    uint16_t atqa() const override { return 0x0044; }
    uint8_t sak() const override { return 0x00; }
    std::optional<Bytes> transceive(const Bytes& frame) override;
    void interrupt(const Bytes& frame) override;
    void setUid(const Bytes& uid) override;
    void reset() override;

    size_t pageCount() const { return m_pages.size(); }
    Page page(uint8_t page) const { return m_pages.at(page); }
    // Direct memory access for test set-up (no access rules).
    void setPage(uint8_t page, const Page& data) { m_pages.at(page) = data; }
    bool authenticated() const { return m_authenticated; }
    // Card image from a text file, one page a line ("NN: 8 hex digits", NN
    // the decimal page number; '#' starts a comment; pages not listed keep
    // their content) and for an Ultralight C "key: 32 hex digits". An empty
    // text on success, else what is wrong and where. The card is then as
    // freshly selected.
    std::string loadPages(const std::string& path);

    // CRC_A of ISO/IEC 14443-3 (initial 0x6363, reflected 0x8408).
    static uint16_t crcA(const Bytes& bytes);

protected:
    UltralightCard(size_t pages, const Bytes& uid);

    using Handler = std::function<Bytes(const Bytes& request)>;
    // Card commands by command byte; the request excludes the CRC.
    std::map<uint8_t, Handler> m_commands;

    static Bytes ack() { return {0x0A}; }
    static Bytes nak(uint8_t code) { return {code}; }
    // Data answer with its CRC_A appended.
    static Bytes answer(Bytes data);

    // First page past the readable memory (READ rolls over to 0 here).
    virtual uint8_t readEnd() const = 0;
    // First protected page (AUTH0) and whether protection covers reading.
    virtual uint8_t auth0() const = 0;
    virtual bool readProtected() const = 0;
    // The page as READ returns it (secrets read as zeros).
    virtual Page readPage(uint8_t page) const { return m_pages[page]; }
    // Stores one page after the access checks; false answers NAK 0x0.
    virtual bool storePage(uint8_t page, const Page& data);
    // The key line of an image; false: this card has no such key.
    virtual bool loadKey(const Bytes&) { return false; }
    // Called after every completed command except the card's own multi-step
    // sequences (which then lose their step).
    virtual void onOtherCommand() {}

    bool mayRead(uint8_t page) const;
    bool mayWrite(uint8_t page) const;
    Bytes readPages(uint8_t first, uint8_t last) const;

    std::vector<Page> m_pages;
    bool m_authenticated = false;
    bool m_halted = false;  // after a NAK, silent until selected again

private:
    Bytes read(const Bytes& request);
    Bytes write(const Bytes& request);
    bool lockedByStaticBits(uint8_t page) const;
};

// Ultralight EV1 MF0UL21: 41 pages; CFG0 at 0x25 (AUTH0 in byte 3), CFG1 at
// 0x26 (ACCESS: PROT bit 7, CFGLCK bit 6, AUTHLIM bits 0-2), PWD at 0x27,
// PACK at 0x28. FAST_READ, GET_VERSION and PWD_AUTH on top of READ/WRITE.
class UltralightEV1Card : public UltralightCard {
public:
    static constexpr uint8_t CFG0 = 0x25;
    static constexpr uint8_t CFG1 = 0x26;
    static constexpr uint8_t PWD = 0x27;
    static constexpr uint8_t PACK = 0x28;

    explicit UltralightEV1Card(const Bytes& uid);

    // Set-up helpers writing the configuration pages (in effect at once).
    void configure(uint8_t auth0, bool protectReads, uint32_t password, uint16_t pack, uint8_t authLimit = 0);
    int failedPasswordAttempts() const { return m_failedAttempts; }
    // The chip reads AUTH0 and ACCESS when it is activated: a WRITE of CFG0
    // or CFG1 takes effect at the next selection.
    void reset() override;

protected:
    uint8_t readEnd() const override { return 41; }
    uint8_t auth0() const override { return m_auth0; }
    bool readProtected() const override { return (m_access & 0x80) != 0; }
    Page readPage(uint8_t page) const override;

private:
    Bytes fastRead(const Bytes& request);
    Bytes getVersion(const Bytes& request);
    Bytes pwdAuth(const Bytes& request);

    int m_failedAttempts = 0;
    uint8_t m_auth0 = 0xFF;   // AUTH0 and ACCESS as loaded at activation
    uint8_t m_access = 0x00;
};

// Ultralight C: 48 pages; lock bytes 2-3 at 0x28, counter at 0x29, AUTH0 at
// 0x2A, AUTH1 at 0x2B (bit 0 set: only writes protected), the 2-key 3DES key
// in the write-only pages 0x2C-0x2F (each 8-byte half stored byte-reversed).
// Three-pass authentication 1A 00 / AF ... with CBC chaining across passes.
class UltralightCCard : public UltralightCard {
public:
    static constexpr uint8_t AUTH0 = 0x2A;
    static constexpr uint8_t AUTH1 = 0x2B;
    static constexpr uint8_t KEY = 0x2C;

    // The data sheet's default key "BREAKMEIFYOUCAN!".
    static const Bytes defaultKey;

    explicit UltralightCCard(const Bytes& uid);

    void setKey(const Bytes& key16);
    Bytes key() const;
    bool loadKey(const Bytes& key16) override
    {
        setKey(key16);
        return key16.size() == 16;
    }
    void configure(uint8_t auth0, bool protectReads);
    // RndB for the next authentication (else random).
    void setNextRndB(const Bytes& rndB) { m_nextRndB = rndB; }

protected:
    uint8_t readEnd() const override { return KEY; }
    uint8_t auth0() const override { return m_pages[AUTH0][0]; }
    bool readProtected() const override { return (m_pages[AUTH1][0] & 0x01) == 0; }
    bool storePage(uint8_t page, const Page& data) override;
    void onOtherCommand() override { m_step = Step::Idle; }

private:
    enum class Step { Idle, WaitingPart2 };

    Bytes authenticate(const Bytes& request);
    Bytes authenticatePart2(const Bytes& request);

    Step m_step = Step::Idle;
    Bytes m_rndB;
    Bytes m_chain;  // last ciphertext block exchanged
    std::optional<Bytes> m_nextRndB;
};

} // namespace sim
