#include "RFIDKeyStore.h"

#include "Common/TDes.h"
#include "Log.h"
#include "Number.h"
#include "RegularFile.h"
#include "String.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

namespace RFID {

namespace {

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

} // namespace

const Key::Bytes& KeyStore::builtInSecret()
{
    static const Key::Bytes secret{0x3A, 0x91, 0x5C, 0x07, 0xE2, 0x48, 0xB6, 0x1D, 0x70, 0xC5, 0x2F, 0x8E,
                                   0x64, 0x13, 0xD9, 0xA8, 0x05, 0x7B, 0xF0, 0x36, 0x9C, 0x4E, 0x21, 0xB7};
    return secret;
}

Key::Bytes KeyStore::m_secret = KeyStore::builtInSecret();

void KeyStore::setSecret(const Key::Bytes& secret)
{
    m_secret = secret.size() == 24 ? secret : builtInSecret();
}

KeyStore::KeyStore(const std::string& path) { load(path); }

bool KeyStore::load(const std::string& path)
{
    // Far more than any key store holds; only a regular file is read.
    const RegularFile::Contents file = RegularFile::read(path, 1 << 20);
    if (!file) {
        Log::warning("[KeyStore] WARNING: could not load SAM Key Store file: %s.", file.problem.c_str());
        return false;
    }
    const Key::Bytes cipher(file.text.begin(), file.text.end());
    if (cipher.empty()) {
        Log::error("[KeyStore] Empty SAM Key Store file '%s'.", path.c_str());
        return false;
    }
    std::string text;
    if (!TDES::decryptECB(m_secret, cipher, text))
        return false;
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    size_t lineNo = 0;
    for (const std::string& line : split(text, '\n')) {
        ++lineNo;
        if (line.empty())
            continue;
        std::vector<std::string> pieces;
        for (const std::string& piece : split(line, ':'))
            if (!piece.empty())
                pieces.push_back(piece);
        Key::Bytes data;
        bool valid = pieces.size() >= 4;
        // The entry and its version are decimal bytes, as save() writes them.
        std::optional<uint8_t> position, version;
        if (valid) {
            position = Number::inRange<uint8_t>(Number::parseDecimal(pieces[1]));
            version = Number::inRange<uint8_t>(Number::parseDecimal(pieces[2]));
            valid = position && version;
        }
        if (valid) {
            try {
                data = String::fromHex(pieces[3]);
            } catch (const std::exception&) {
                valid = false;
            }
        }
        // The line itself would show key digits: only its number is logged.
        if (!valid) {
            Log::warning("[KeyStore] WARNING: invalid line %zu.", lineNo);
            continue;
        }
        m_keys[pieces[0]] = std::make_shared<Key>(*position, *version, data);
    }
    return true;
}

bool KeyStore::save(const std::string& path) const
{
    std::string text;
    for (const auto& [id, key] : m_keys)
        text += id + ":" + std::to_string(key->position()) + ":" + std::to_string(key->version()) + ":" +
                String::toHex(key->data()) + "\n";
    Key::Bytes cipher;
    if (!TDES::encryptECB(m_secret, text, cipher))
        return false;
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log::error("[KeyStore] ERROR: could not save file '%s'.", path.c_str());
        return false;
    }
    const bool written = ::write(fd, cipher.data(), cipher.size()) == static_cast<ssize_t>(cipher.size()) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        Log::error("[KeyStore] ERROR: could not save file '%s'.", path.c_str());
        return false;
    }
    return true;
}

std::shared_ptr<Key> KeyStore::find(const std::string& id) const
{
    auto it = m_keys.find(id);
    return it == m_keys.end() ? nullptr : it->second;
}

void KeyStore::add(const std::string& id, std::shared_ptr<Key> key) { m_keys[id] = std::move(key); }

std::vector<std::string> KeyStore::ids() const
{
    std::vector<std::string> out;
    for (const auto& [id, key] : m_keys)
        out.push_back(id);
    return out;
}

} // namespace RFID
