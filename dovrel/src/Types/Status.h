#pragma once
// The printer's condition as a 32-bit set of bits. Fourteen bits have a name
// (their JSON key) and a severity; any error-severity bit set makes the
// printer be in error. Unnamed bits are kept and compared but never shown.
#include <bitset>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace ulvo::Dovrel::Types {

class Status {
public:
    enum Severity : int32_t { State = 0, Warning = 1, Error = 2 };
    struct Flag {
        Severity severity;
        std::string name;
    };
    using Bits = std::bitset<32>;
    using FlagTable = std::map<uint8_t, Flag>;

    Status() = default;
    explicit Status(Bits bits) : mBits(bits) {}
    virtual ~Status() = default;

    // The table of named bits, the same for every record.
    static const FlagTable& flags();

    virtual void fromBitset(Bits bits) { mBits = bits; }
    virtual bool hasError() const;
    // One boolean per named bit, keyed by its name.
    virtual nlohmann::json toJson() const;
    virtual Bits toBitset() const { return mBits; }

    bool getIsMotorRunning() const { return mBits[1]; }
    bool hasPlatenOpen() const { return mBits[5]; }
    bool hasAutoCutterError() const { return mBits[11]; }
    bool hasOutOfPaper() const { return mBits[18]; }

private:
    Bits mBits;
};

} // namespace ulvo::Dovrel::Types
