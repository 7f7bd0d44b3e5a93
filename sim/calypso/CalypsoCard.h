#pragma once
// A simulated Calypso card (ISO 14443 type B, application layer ISO 7816-4)
// for the simulated readers' fields: selection of its application by name
// with a Calypso FCI, record files by short file identifier (environment 07,
// event log 08 which is cyclic, contracts 09, counters 19, special events 1D,
// contract list 1E; 29-byte records) and binary files, READ RECORD, READ
// BINARY, UPDATE, WRITE and APPEND RECORD, DECREASE, GET CHALLENGE,
// INVALIDATE and REHABILITATE, and OPEN and CLOSE SECURE SESSION: changes
// made in a session are kept aside and applied only when the SAM's signature
// at the close is right. Revision 2 cards take class 94h, revision 3 class 00h.
#include "common/SimCard.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class CalypsoCard : public ContactlessCard {
public:
    static constexpr size_t RecordSize = 29;

    struct File {
        bool cyclic = false;
        std::vector<Bytes> records; // record 1 first
        Bytes binary;               // binary files only
    };

    struct Scenario {
        int revision = 2;
        Bytes uid{0x11, 0x22, 0x33, 0x44};
        std::string aid = "1TIC.ICA";
        Bytes serialNumber{0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
        uint8_t applicationType = 0x07;
        uint8_t structure = 0x06;
        uint8_t kindByte = 0x08;
        bool invalidated = false;
        uint8_t kvc = 0x79;
        // Secret of the card's keys, by KIF; keys not listed use `secret`.
        std::string secret = "ulvo-calypso";
        std::map<uint8_t, std::string> secrets;
        std::map<uint8_t, File> files; // by short file identifier
    };

    explicit CalypsoCard(Scenario scenario = defaultScenario());
    static Scenario defaultScenario();

    // Card images from a scenario file, one entry per card:
    // {"cards": {"name": {"revision": 2, "serialNumber": "0000000012345678",
    //   "aid": "1TIC.ICA", "applicationType": "07", "structure": "06",
    //   "kindByte": "08", "invalidated": false, "kvc": "79",
    //   "records": {"07": ["<29 bytes in hex>"], "09": {"3": "<hex>"}},
    //   "binary": {"0A": "<hex>"}}}}
    // Files not named keep their empty default records. A file that does
    // not parse, or an entry that is not right, throws std::runtime_error
    // with "<file>:<line>: <reason>".
    static std::map<std::string, Scenario> loadScenarios(const std::string& path);

    Bytes uid() const override;
    uint16_t atqa() const override { return 0; }
    uint8_t sak() const override { return 0x20; }
    std::optional<Bytes> transceive(const Bytes&) override { return std::nullopt; }
    std::optional<Bytes> exchange4(const Bytes& apdu) override;
    void reset() override;

    // --- inspection ---------------------------------------------------------
    std::vector<Bytes> apdus() const;
    void clearLog();
    Bytes record(uint8_t sfi, int number) const;
    void setRecord(uint8_t sfi, int number, const Bytes& bytes);
    // Counter n (1..) of the counter file, 24 bits.
    uint32_t counter(int number, uint8_t sfi = 0x19) const;
    bool invalidated() const;
    bool sessionOpen() const;
    Scenario scenario() const;

private:
    struct State {
        std::map<uint8_t, File> files;
        bool invalidated = false;
    };
    struct Session {
        uint8_t kif = 0;
        Bytes key;
        Bytes samChallenge;
        Bytes transcript;
        State pending;
    };

    Bytes handle(const Bytes& apdu);
    Bytes select(const Bytes& data);
    Bytes openSession(uint8_t p1, uint8_t p2, const Bytes& data);
    Bytes closeSession(const Bytes& data);
    Bytes invalidate(bool rehabilitate, const Bytes& header, const Bytes& data);
    Bytes fileCommand(State& state, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t le, const Bytes& data);
    Bytes keyFor(uint8_t kif) const;
    Bytes nextChallenge(size_t length);

    mutable std::mutex m_mutex;
    Scenario m_scenario;
    State m_state;
    std::optional<Session> m_session;
    Bytes m_challenge;
    uint32_t m_challengeCounter = 0x5A000001;
    uint8_t m_binaryFile = 0;
    std::vector<Bytes> m_apdus;
};

} // namespace sim
