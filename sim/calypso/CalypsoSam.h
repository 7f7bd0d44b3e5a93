#pragma once
// A simulated Calypso SAM in a contact slot: its answer to reset (with the SAM
// type byte and serial number), GIVE RANDOM, READ KEY PARAMETERS (locking key,
// keys by index, by KIF, by KIF and KVC, system keys), GET RESPONSE, READ
// CEILINGS and counter values, the parameter record and WRITE CEILINGS. Like
// a T=0 card it answers READ KEY PARAMETERS with 90 00 and keeps the data for
// the GET RESPONSE that follows. For the cards' secure sessions it gives
// challenges, takes the card's serial number as diversifier, keeps the session
// digest (init, update, close, authenticate) and signs invalidations. Its keys and counters come from a scenario.
#include "common/SimCard.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class CalypsoSam : public ContactCard {
public:
    struct Key {
        uint8_t kif = 0;
        uint8_t kvc = 0;
        uint8_t algorithm = 0x20;
        uint8_t p1 = 0;
        uint8_t p2 = 0;
        uint8_t transfer = 0;
        uint8_t counter = 0; // 1..26, 0 none
        // Secret that the session signatures of this key are made from (the
        // simulated cards hold the same one).
        std::string secret = "ulvo-calypso";
    };

    struct Scenario {
        uint32_t serial = 0x12345678;
        uint8_t type = 0xE1;
        bool locked = false;
        std::vector<Key> keys;
        // System keys by number (READ KEY PARAMETERS with P2 C0).
        std::map<uint8_t, Key> systemKeys;
        std::map<int, uint32_t> counters; // counter number → value
        std::map<int, uint32_t> ceilings; // counter number → ceiling
    };

    explicit CalypsoSam(Scenario scenario = defaultScenario());

    // A scenario from a JSON file:
    // {"serial": "12345678", "type": "E1", "locked": false,
    //  "keys": [{"kif": "30", "kvc": "79", "counter": 0}, ...],
    //  "systemKeys": {"E7": {"kif": "E7", "kvc": "01"}},
    //  "counters": {"9": 100}, "ceilings": {"9": 5000}}
    static Scenario loadScenario(const std::string& path);
    static Scenario defaultScenario();

    Bytes atr() const override;
    Bytes apdu(const Bytes& command) override;
    void reset() override;

    // Commands received, as sent.
    std::vector<Bytes> commands() const;
    // A ceiling record (1..3) as the SAM holds it (29 bytes).
    Bytes ceilingRecord(int record) const;

private:
    struct Digest {
        Bytes key;
        Bytes transcript;
        Bytes cardSignature;
    };

    const Key* findKey(uint8_t kif, uint8_t kvc) const;
    Bytes keyOf(const Key& key) const;
    Bytes digestInit(uint8_t p2, const Bytes& data);
    Bytes sessionCommand(uint8_t ins, const Bytes& data);
    Bytes readKeyParameters(uint8_t p2, const Bytes& data);
    Bytes read(uint8_t p2);
    Bytes describe(const Key& key) const;

    mutable std::mutex m_mutex;
    Scenario m_scenario;
    std::optional<Bytes> m_response; // for GET RESPONSE
    size_t m_cursor = 0;             // last key found by KIF
    std::vector<Bytes> m_commands;
    Bytes m_challenge;       // the last GET CHALLENGE
    Bytes m_cardChallenge;   // the card's, given with GIVE RANDOM
    Bytes m_diversifier{0, 0, 0, 0};
    std::optional<Digest> m_digest;
    uint32_t m_challengeCounter = 0xC0DE0001;
};

} // namespace sim
