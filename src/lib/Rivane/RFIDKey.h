#pragma once
// A key entry of a MIFARE SAM: its position in the SAM's key storage, its
// version and, where the program holds it, the key bytes (empty for a key
// that only names an entry inside the SAM).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

class Key {
public:
    using Bytes = std::vector<uint8_t>;

    Key(int32_t position, int32_t version) : m_position(position), m_version(version) {}
    Key(int32_t position, int32_t version, const Bytes& data) : m_position(position), m_version(version), m_data(data) {}
    // Hexadecimal key text; text that does not decode is logged and gives no bytes.
    Key(int32_t position, int32_t version, const std::string& hex);

    // {"position": n, "version": n, "data": "hex"} ("data" optional); the
    // JSON library's type errors for anything else.
    static std::shared_ptr<Key> fromJson(const nlohmann::json& value);

    int32_t position() const { return m_position; }
    int32_t version() const { return m_version; }
    const Bytes& data() const { return m_data; }

private:
    int32_t m_position;
    int32_t m_version;
    Bytes m_data;
};

} // namespace RFID
