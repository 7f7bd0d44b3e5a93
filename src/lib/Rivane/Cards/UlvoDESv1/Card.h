#pragma once
// Typed views of UlvoDESv1 card data: the card's fields over its data map and
// one transaction of its log ring.
#include "Date.h"
#include "DateTime.h"
#include "RFIDCard.h"
#include "VariantMap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace UlvoDESv1 {

// Text forms of the dates in the card data.
inline const char* const DateFormat = "%Y-%m-%d";
inline const char* const TimestampFormat = "%Y%m%d%H%M%S";

// A card record held as a map, with its byte form.
class Element {
public:
    Element() = default;
    explicit Element(const VariantMap& map) : m_map(map) {}
    virtual ~Element() = default;

    virtual VariantMap toMap() const { return m_map; }
    virtual void fromMap(const VariantMap& map) { m_map = map; }
    virtual std::vector<uint8_t> toVector() const = 0;
    virtual void fromVector(const std::vector<uint8_t>& bytes) = 0;

protected:
    VariantMap m_map;
};

// One transaction of the log ring (16 bytes on the card): terminal
// identifier, date and time, amount.
class LogEntry : public Element {
public:
    static constexpr size_t Size = 16;
    static constexpr size_t TerminalIdSize = 5;

    LogEntry();

    int32_t amount() const;
    void setAmount(int32_t amount);
    std::string terminalID() const;
    void setTerminalID(const std::string& id);
    DateTime timestamp() const;
    void setTimestamp(const DateTime& when);

    // Terminal identifier cut or padded with NULs to 5 bytes; day, month,
    // year (high, low), hour, minute, second; amount, high byte first.
    std::vector<uint8_t> toVector() const override;
    // Shorter byte strings are taken as padded with zeros.
    void fromVector(const std::vector<uint8_t>& bytes) override;
};

// An UlvoDESv1 card: the getters use the map's read-only look-up, which
// throws "Key not found: <key>" for a missing key.
class Card : public RFID::Card {
public:
    using RFID::Card::Card;
    explicit Card(const RFID::Card& card) : RFID::Card(card) {}

    std::shared_ptr<RFID::Card> clone() const override { return std::make_shared<Card>(*this); }

    uint32_t balance() const;
    void setBalance(uint32_t balance);
    std::string passengerName() const;
    void setPassengerName(const std::string& name);
    std::string studentSN() const;
    void setStudentSN(const std::string& serial);
    Date expiryDate() const;
    void setExpiryDate(const Date& date);
    bool blocked() const;
    void setBlocked(bool blocked);
    Date blockDate() const;
    void setBlockDate(const Date& date);
    int logCapacity() const;
    int logSize() const;
    // The entry the next write appends to the card's log.
    void setLastLogEntry(const LogEntry& entry);
};

} // namespace UlvoDESv1
