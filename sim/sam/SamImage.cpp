// SAM set-ups: text files describing a MIFARE SAM AV2's key entries, one item
// a line ('#' starts a comment):
//   entry ENTRY TYPE VERSION HEX [lockunlock]   (hex, type name, decimal, key)
//   version HEX                                  (the 31-byte GetVersion answer)
//   unlocked                                     (the SAM starts open)
// TYPE is desfire (DESFire native 2-key 3DES), iso3des, 3k3des, aes128 or
// aes192; lockunlock marks the entry as a lock/unlock key (SET bit 10).
#include "sam/MifareSamAV2.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace sim {

namespace {

std::optional<Bytes> hexBytes(const std::string& text) {
    if (text.size() % 2)
        return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return out;
}

} // namespace

std::string MifareSamAV2::loadImage(const std::string& path) {
    static const std::map<std::string, std::pair<KeyType, size_t>> types{
        {"desfire", {KeyType::DESFireNative, 16}}, {"iso3des", {KeyType::ISO3DES, 16}},
        {"3k3des", {KeyType::ThreeKey3DES, 24}},   {"aes128", {KeyType::AES128, 16}},
        {"aes192", {KeyType::AES192, 24}},
    };
    std::ifstream file(path);
    if (!file)
        return "cannot open " + path;
    bool open = false;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        std::istringstream in(line.substr(0, line.find('#')));
        std::string kind;
        if (!(in >> kind))
            continue;
        if (kind == "unlocked") {
            open = true;
        } else if (kind == "version") {
            std::string hex;
            auto bytes = (in >> hex) ? hexBytes(hex) : std::nullopt;
            if (!bytes || bytes->size() != 31)
                return where + "version needs 31 bytes of hex";
            setVersion(*bytes);
        } else if (kind == "entry") {
            std::string entry, type, hex, flag;
            unsigned version = 0;
            if (!(in >> entry >> type >> version >> hex))
                return where + "entry needs ENTRY TYPE VERSION HEX";
            const auto t = types.find(type);
            auto key = hexBytes(hex);
            const unsigned long n = std::stoul(entry, nullptr, 16);
            if (t == types.end() || !key || key->size() != t->second.second || n >= KeyEntries || version > 255)
                return where + "bad entry";
            KeyEntry e;
            e.keys[0] = {static_cast<uint8_t>(version), *key};
            e.set = static_cast<uint16_t>(t->second.first);
            while (in >> flag) {
                if (flag != "lockunlock")
                    return where + "unknown flag " + flag;
                e.set |= 0x0400;
            }
            setKeyEntry(static_cast<uint8_t>(n), e);
        } else {
            return where + "unknown item " + kind;
        }
    }
    if (open)
        unlock();
    else
        lock();
    return {};
}

} // namespace sim
