#pragma once
// Base of the configuration file's sections: a JSON object holding the
// section's defaults with the file's section merged over them one level deep,
// and typed reading of its keys.
//
// Values are typed when they are read: an accessor meeting a value of the
// wrong JSON type throws the JSON library's type error (302), a lookup inside
// something that is not an object its error 305, and merging a value that is
// not an object its error 312. A nested key that the merge lost (a file's
// object naming only some of its keys) reads as that key's default.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>

class ConfigSection : public nlohmann::json {
public:
    using Path = std::initializer_list<const char*>;

    ConfigSection() : nlohmann::json(nlohmann::json::object()) {}
    virtual ~ConfigSection() = default;
    ConfigSection(const ConfigSection&) = default;
    ConfigSection& operator=(const ConfigSection&) = default;

    // The section itself as a JSON value.
    nlohmann::json toJson() const { return static_cast<const nlohmann::json&>(*this); }

protected:
    // Every key of the value replaces the section's key of that name (objects
    // and arrays whole) or is added; the value must be an object (error 312).
    void merge(const nlohmann::json& value);

    // The section's defaults, for keys the merge lost.
    virtual const nlohmann::json& defaultValues() const = 0;

    // The value at the path: the section's, else the default's.
    const nlohmann::json& value(Path path) const;
    std::string readString(Path path) const;
    bool readBool(Path path) const;
    // Integers give their low 32 bits, floating-point numbers are cut toward
    // zero, booleans give 0 or 1.
    uint32_t readUInt32(Path path) const;
    int32_t readInt32(Path path) const;
};
