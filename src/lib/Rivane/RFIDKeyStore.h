#pragma once
// Keys with values under text identifiers, kept in one file enciphered as a
// whole (3DES ECB): one line "id:position:version:HEX" per key.
#include "RFIDKey.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RFID {

class KeyStore {
public:
    explicit KeyStore(const std::string& path);

    bool load(const std::string& path);
    // Writes a temporary file beside the target (mode 0600), syncs it and
    // renames it over the target, so a power loss keeps the old keys.
    bool save(const std::string& path) const;
    std::shared_ptr<Key> find(const std::string& id) const;
    void add(const std::string& id, std::shared_ptr<Key> key);
    std::vector<std::string> ids() const;
    size_t size() const { return m_keys.size(); }

    // The file's cipher key: 24 bytes, the built-in one unless a setting gives another.
    static void setSecret(const Key::Bytes& secret);
    static const Key::Bytes& secret() { return m_secret; }
    static const Key::Bytes& builtInSecret();

private:
    static Key::Bytes m_secret;
    std::map<std::string, std::shared_ptr<Key>> m_keys;
};

} // namespace RFID
