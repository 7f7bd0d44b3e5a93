// Card images: text files describing a card's applications and committed
// files, one item a line ('#' starts a comment):
//   application AID KEYSETTINGS KEYCOUNT     (hex, hex, decimal; zero 2K3DES keys)
//   standard|backup FILE ACCESS SIZE [HEX]   (content; zeros when absent)
//   value FILE ACCESS LOWER UPPER VALUE [limited] [free]
//   linear|cyclic FILE ACCESS RECORDSIZE MAXRECORDS
//   record FILE HEX                          (appended, oldest first)
//   key KEYNO TYPE HEX [diversified]         (tdes, tdes3k or aes; diversified:
//                                             HEX is a master key, the card's
//                                             key is derived for its UID, AN10922)
// Files belong to the application above them; ACCESS is four hex digits,
// optionally followed by /plain, /mac or /enc (the file's communication mode).
#include "desfire/DESFireCard.h"
#include "sam/SamCrypto.h"

#include <fstream>
#include <sstream>

namespace sim {

using namespace desfire;

namespace {

// Decodes two digits at a time, so "0A1F" gives 0A 1F. Odd length or a bad digit gives nullopt,
// while empty text gives an empty but present value, which is why callers also check the size.
std::optional<Bytes> fromHex(const std::string& text) {
    if (text.size() % 2)
        return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        try {
            size_t used = 0;
            // stoul stops quietly at the first character it can't use: "1G" converts as 1 with
            // used at 1. Comparing used with 2 turns that into an error, and text with no leading
            // digit throws and ends in the catch.
            const unsigned long byte = std::stoul(text.substr(i, 2), &used, 16);
            if (used != 2)
                return std::nullopt;
            out.push_back(static_cast<uint8_t>(byte));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return out;
}

// Create-command parameters (after the file number) of one image line.
std::optional<std::pair<uint8_t, Bytes>> createParameters(const std::string& kind, std::istringstream& in) {
    // An unknown kind fails the lookup in this table, so it also serves as the check on the first
    // word of a file line.
    static const std::map<std::string, uint8_t> commands{
        {"standard", 0xCD}, {"backup", 0xCB}, {"value", 0xCC}, {"linear", 0xC1}, {"cyclic", 0xC0}};
    auto command = commands.find(kind);
    static const std::map<std::string, uint8_t> comms{{"plain", 0x00}, {"mac", 0x01}, {"enc", 0x03}};
    std::string access;
    if (command == commands.end() || !(in >> access))
        return std::nullopt;
    uint8_t comm = 0x00;
    // The suffix is cut off before the access digits are decoded. "EEF0/enc" gives comm 0x03 and
    // access "EEF0"; without a slash the file stays plain.
    if (const size_t slash = access.find('/'); slash != std::string::npos) {
        auto it = comms.find(access.substr(slash + 1));
        if (it == comms.end())
            return std::nullopt;
        comm = it->second;
        access.resize(slash);
    }
    auto accessBytes = access.size() == 4 ? fromHex(access) : std::nullopt;
    if (!accessBytes)
        return std::nullopt;
    Bytes p{comm};
    // The text has the high byte first but the parameters carry it low byte first, so "1234"
    // becomes 34 12 after the communication byte.
    putLe(p, (uint32_t((*accessBytes)[0]) << 8) | (*accessBytes)[1], 2);
    if (kind == "value") {
        int64_t lower = 0, upper = 0, value = 0;
        if (!(in >> lower >> upper >> value))
            return std::nullopt;
        // Bit 0x80 only marks an unknown word. It is tested after the loop and never reaches the
        // parameters, where flags holds just 0x01 for limited and 0x02 for free.
        uint8_t flags = 0;
        for (std::string flag; in >> flag;)
            flags |= flag == "limited" ? 0x01 : flag == "free" ? 0x02 : 0x80;
        if (flags & 0x80)
            return std::nullopt;
        // Negative numbers go out in two's complement: -1 becomes FF FF FF FF. With these three
        // values and the flags byte, a value file has 1 + 2 + 12 + 1 = 16 parameter bytes.
        for (int64_t v : {lower, upper, value})
            putLe(p, static_cast<uint32_t>(v), 4);
        p.push_back(flags);
    } else if (kind == "linear" || kind == "cyclic") {
        uint32_t size = 0, count = 0;
        if (!(in >> size >> count))
            return std::nullopt;
        putLe(p, size, 3);
        putLe(p, count, 3);
    } else {
        uint32_t size = 0;
        if (!(in >> size))
            return std::nullopt;
        putLe(p, size, 3);
    }
    return std::make_pair(command->second, p);
}

} // namespace

// Returns an empty string on success, else a message with path and line number. Loading stops at
// the first bad line and leaves what earlier lines added. Lines are applied in order, so an
// application has to come before its keys and files, and a file before its records. Diversified
// keys use m_uid as it is now, so the UID must be set before the call.
std::string DESFireCard::loadImage(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        return "cannot open " + path;
    // The application that following lines belong to. It is empty until the first application
    // line, and key, file and record lines are refused while it is.
    std::optional<uint32_t> aid;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        // Without a '#', find returns npos and substr keeps the whole line. A line that is blank
        // or only a comment then yields no first word and is skipped.
        std::istringstream in(line.substr(0, line.find('#')));
        std::string kind;
        if (!(in >> kind))
            continue;
        if (kind == "application") {
            std::string id, settings;
            size_t keys = 0;
            if (!(in >> id >> settings >> keys) || keys < 1 || keys > 14)
                return where + "bad application line";
            aid = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
            // Each default Key is TDES with 16 zero bytes, so key lines are needed only for keys
            // that differ from that.
            addApplication(*aid, static_cast<uint8_t>(std::stoul(settings, nullptr, 16)), std::vector<Key>(keys));
            continue;
        }
        if (kind == "key") {
            static const std::map<std::string, std::pair<KeyType, size_t>> types{
                {"tdes", {KeyType::TDES, 16}}, {"tdes3k", {KeyType::TDES3K, 24}}, {"aes", {KeyType::AES, 16}}};
            unsigned keyNo = 0;
            std::string type, hex, flag;
            // The order of the tests matters: aid is checked before it is dereferenced, and keyNo
            // is read before it is compared. With 3 keys, numbers 0 to 2 pass.
            if (!aid || !(in >> keyNo >> type >> hex) || keyNo >= m_apps[*aid].keys.size())
                return where + "a key line needs an application above it holding that key";
            const auto t = types.find(type);
            auto value = fromHex(hex);
            if (t == types.end() || !value || value->size() != t->second.second)
                return where + "bad key";
            if (in >> flag) {
                // The value read from the line is the master key here. It is replaced by the
                // derived key before setKey, so the card holds only the derived one.
                if (flag != "diversified")
                    return where + "unknown key flag " + flag;
                *value = samcrypto::diversify(samcrypto::Cipher(*value, t->second.first != KeyType::AES), m_uid);
            }
            setKey(*aid, static_cast<uint8_t>(keyNo), Key{t->second.first, *value});
            continue;
        }
        unsigned fileNo = 0;
        if (!aid || !(in >> fileNo) || fileNo > 31)
            return where + "a file line needs an application above it and a file number";
        auto& files = m_apps[*aid].files;
        std::string hex;
        if (kind == "record") {
            auto it = files.find(static_cast<uint8_t>(fileNo));
            auto bytes = (in >> hex) ? fromHex(hex) : std::nullopt;
            // A record size of 0 marks a file that holds no records. The bytes must fill a record
            // exactly; short ones are not padded.
            if (it == files.end() || it->second.recordSize == 0 || !bytes || bytes->size() != it->second.recordSize)
                return where + "bad record";
            File& f = it->second;
            // Appending keeps the order of the lines, which makes the last record line the newest
            // record. With a maximum of 4, a cyclic file accepts 3 records and a linear one 4.
            f.records.push_back(*bytes);
            // A cyclic file keeps one record fewer than its maximum.
            const size_t keep = f.maxRecords - (f.type == FileType::Cyclic ? 1 : 0);
            if (f.records.size() > keep)
                return where + "more records than the file holds";
            continue;
        }
        auto parameters = createParameters(kind, in);
        uint8_t status = Ok;
        // The parameters are those of the card's create command, so makeFile gets an image file in
        // the same form, command code first.
        auto made = parameters ? makeFile(parameters->first, parameters->second, status) : std::nullopt;
        if (!made)
            return where + "bad " + kind + " file";
        // The flag loop of a value file has read the line to its end, so this read fails there and
        // no content is taken. A file whose data is empty refuses content.
        if (in >> hex) {
            auto content = fromHex(hex);
            if (!content || made->data.empty() || content->size() != made->data.size())
                return where + "content must be hex of the file's size";
            made->data = *content;
        }
        // A second line with the same file number replaces the whole file, including records
        // already appended to it.
        files[static_cast<uint8_t>(fileNo)] = *made;
    }
    return {};
}

// Nothing is added to the name, so it must include the file's extension.
std::string imagePath(const std::string& name) { return std::string(SIM_IMAGES_DIR) + "/" + name; }

} // namespace sim
