#pragma once
// One general-purpose pin of the IO board: direction, encoding, pull
// resistor and value, with the names and JSON form the interfaces use.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace ulvo::Board {

class GPIO {
public:
    enum Mode { Input = 0, Output = 1 };
    enum Encoding { Digital = 0, Analog = 1 };
    enum Resistor { Floating = 0, PullUp = 1, PullDown = 2 };

    GPIO(Mode mode, Encoding encoding, Resistor resistor, unsigned value);
    GPIO(Mode mode, Encoding encoding, unsigned value);

    // "digitalIn", "digitalOut", "analogIn"; else std::runtime_error
    // "Mode %s is invalid".
    static Mode strToMode(const std::string& text);
    static Encoding strToEncoding(const std::string& text);
    // "floating" (or empty), "pullUp", "pullDown"; else "Resistor %s is invalid".
    static Resistor strToResistor(const std::string& text);
    // The board's pin type code: 0 output, 1 digital input, 2 analog input.
    static int typeToInt(Mode mode, Encoding encoding);

    nlohmann::json toJson() const;
    void updateFromJson(const nlohmann::json& request);

    Mode mode;
    Encoding encoding;
    bool hasResistor;
    Resistor resistor;
    uint16_t value;

private:
    // A digital pin holds 0 or 1; an analog pin the low 16 bits.
    uint16_t normalised(uint64_t raw) const;
};

} // namespace ulvo::Board
