#pragma once
// Authentication and secure messaging of the simulated DESFire card:
// native (0x0A, DES/2-key 3DES, legacy send mode), ISO (0x1A, 2- and 3-key
// 3DES with IV chaining), AES (0xAA) and EV2 first (0x71, AES, session keys
// from the SV1/SV2 vectors, MAC mode with TI and command counter).
// Secure messaging is offered for native sessions (MAC and enciphered,
// CRC16) and EV2 sessions (MAC mode).
#include "common/SimCard.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace sim::desfire {

enum class KeyType { TDES, TDES3K, AES }; // TDES: DES or 2-key 3DES (16 bytes)

struct Key {
    KeyType type = KeyType::TDES;
    Bytes value = Bytes(16, 0);
};

enum class AuthKind { None, Native, ISO, AES, EV2 };

// How the data of one command travel.
enum class Comm { Plain, NativeMac, NativeEnc, EV2Mac, Unsupported };

class Session {
public:
    using Random = std::function<Bytes(size_t)>;

    struct Answer {
        uint8_t status;
        Bytes data;
    };

    explicit Session(Random random) : m_random(std::move(random)) {}

    // First step of an authentication command (0x0A, 0x1A, 0xAA, 0x71).
    Answer begin(uint8_t command, uint8_t keyNo, const Key& key);
    // The reader's 0xAF answer to the challenge.
    Answer finish(const Bytes& data);
    bool authenticating() const { return m_pending.has_value(); }

    void reset();
    AuthKind kind() const { return m_kind; }
    int keyNo() const { return m_kind == AuthKind::None ? -1 : m_keyNo; }

    // Communication of a file (or value) whose access needs authentication.
    Comm comm(uint8_t fileComm) const;
    // Bytes on the wire for plainLength payload bytes sent to the card.
    size_t wireLength(Comm comm, size_t plainLength) const;
    // Payload sent to the card: plain data, or nothing on an integrity error.
    std::optional<Bytes> unwrap(Comm comm, const Bytes& wire, size_t plainLength) const;
    // Payload sent by the card.
    Bytes wrap(Comm comm, const Bytes& plain) const;

    // EV2: MAC of a command (over command, counter, TI and body).
    bool checkCommandMac(uint8_t command, const Bytes& body, const Bytes& mac) const;
    // EV2: MAC of a successful answer, over the counter after this command.
    Bytes responseMac(const Bytes& data) const;
    // EV2: one command completed.
    void advance() { ++m_counter; }
    uint16_t counter() const { return m_counter; }
    const Bytes& ti() const { return m_ti; }

private:
    struct Pending {
        uint8_t command;
        uint8_t keyNo;
        Key key;
        Bytes rndB;
        Bytes iv;
    };
    Bytes ev2Mac(const Bytes& input) const;
    Bytes nativeMac(const Bytes& data) const;

    Random m_random;
    std::optional<Pending> m_pending;
    AuthKind m_kind = AuthKind::None;
    uint8_t m_keyNo = 0;
    Bytes m_sessionKey;
    Bytes m_macKey; // EV2
    Bytes m_ti;     // EV2
    uint16_t m_counter = 0;
};

} // namespace sim::desfire
