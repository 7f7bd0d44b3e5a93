/*
 * Reads a SAM's description once, when the object is built, and afterwards asks the SAM itself
 * whether it is alive and unlocked. The constructor fills m_info through readSamInfo() and keeps
 * the MIFARE command set, if there is one, in m_mifare. That pointer decides what the other
 * methods can do: without it unlock() is refused and check() falls back to the caller's callback.
 */
#include "RFIDSAM.h"

#include "Protocols/MifareSAM.h"
#include "RFIDMqttAdapter.h"
#include "String.h"

#include <cstdarg>

namespace RFID {

namespace {

const std::string Rule(33, '-');
// Bit 10 of a key entry's SET: the entry is a lock/unlock key.
constexpr uint16_t LockUnlockKey = 0x0400;

// A mode byte other than 0xA2 and 0xA3 gives "AV1", so the result is never null.
const char* modeName(uint8_t mode)
{
    switch (mode) {
    case 0xA2:
        return "AV2";
    case 0xA3:
        return "AV3";
    default:
        return "AV1";
    }
}

} // namespace

std::string SAM::Info::toString() const
{
    return Rule + "\nSAM (Slot#" + std::to_string(slot) + ")\n" + Rule + "\nType       : " + std::to_string(type) +
           "\nName       : " + name + "\nUID        : " + uid + "\nMode       : " + mode +
           "\nVersion    : " + version + "\nVendor     : " + vendor + "\nBatch      : " + batch +
           "\nProduction : " + production.toString("%Y-%m-%d") + "\nUnlocked   : " + (unlocked ? "Yes" : "No") +
           "\n" + Rule;
}

nlohmann::json SAM::Info::toJson() const
{
    nlohmann::json json{
        {"slot", slot},
        {"type", type},
        {"unlocked", unlocked},
        {"uid", uid},
        {"name", name},
        {"production", production.toString("%Y-%m-%d")},
        {"batch", batch},
        {"mode", mode},
        {"vendor", vendor},
        {"version", version},
        {"atr", atr},
    };
    // Written only when true: a reader has to take a missing member as false, as
    // SAMManager::discover() does.
    if (remote)
        json["remote"] = true;
    return json;
}

SAM::SAM(std::shared_ptr<NFC::SAM> sam, std::function<bool()> present)
    : m_info(readSamInfo(sam)), m_mifare(std::dynamic_pointer_cast<NFC::MifareSAM>(sam)), m_present(std::move(present))
{
}

// Walks the interface bytes to find where the historical bytes start. For 3B 81 80 01 41 the count
// is 1; 0x81 announces a further indicator at index 2, and 0x80 there another at index 3. 0x01
// announces nothing more, so the text starts at index 4 and is "A".
std::string SAM::historicalBytesFromAtr(const std::vector<uint8_t>& atr)
{
    if (atr.empty())
        return "unknown";
    if (atr.size() < 2)
        return "";
    const size_t count = atr[1] & 0x0F;
    size_t at = 2;
    uint8_t indicator = atr[1];
    for (;;) {
        // Each of these bits announces one interface byte, which is stepped over unread. Bit 0x80
        // announces the next indicator byte, which is read below.
        for (uint8_t bit : {0x10, 0x20, 0x40})
            if (indicator & bit)
                ++at;
        if (!(indicator & 0x80) || at >= atr.size())
            break;
        indicator = atr[at++];
    }
    if (at >= atr.size())
        return "";
    // The count leaves a trailing check byte out of the name, and the bound keeps a truncated ATR
    // from being read past its end.
    const size_t end = std::min(atr.size(), at + count);
    return std::string(atr.begin() + static_cast<std::ptrdiff_t>(at), atr.begin() + static_cast<std::ptrdiff_t>(end));
}

SAM::Info SAM::readSamInfo(const std::shared_ptr<NFC::SAM>& sam)
{
    Info info;
    if (!sam)
        return info;
    info.slot = sam->slot();
    info.type = sam->type();
    const std::vector<uint8_t> atr = sam->atr();
    info.atr = String::toHex(atr);
    info.name = historicalBytesFromAtr(atr);
    info.remote = std::dynamic_pointer_cast<MqttAdapter>(sam) != nullptr;
    const auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam);
    if (!mifare)
        return info;
    NFC::MifareSAM::Version version;
    // On failure the fields filled so far (slot, type, ATR, name, remote) are still returned; the
    // UID and the other version fields stay empty.
    if (const auto status = mifare->getVersion(version); status != NFC::MifareSAM::Success) {
        Log::print(Log::Error, String::format("[SAM-%d] ERROR: Could not read version: %s", info.slot,
                                              NFC::MifareSAM::errorToStr(status).c_str()));
        return info;
    }
    info.vendor = "NXP";
    info.uid = String::toHex(version.uid);
    info.version = String::format("v%d.%d", version.hardware.majorVersion, version.hardware.minorVersion);
    // The bytes are day, month and two-digit year: 5, 3, 24 gives 2024-03-05.
    info.production = Date(2000 + version.production[2], version.production[1], version.production[0]);
    info.batch = String::toHex(version.batch);
    info.mode = modeName(version.mode);
    return info;
}

SAM::Info SAM::info() const
{
    Info info = m_info;
    // The stored flag is replaced in the copy, so callers see the SAM's present state.
    info.unlocked = m_mifare && m_mifare->unlocked();
    return info;
}

bool SAM::check()
{
    if (m_mifare)
        return m_mifare->check();
    return m_present && m_present();
}

std::shared_ptr<NFC::SAM> SAM::nfcSam() const
{
    return m_mifare;
}

Error SAM::unlock(int channel, const std::shared_ptr<Key>& key)
{
    log(Log::Debug, "Unlocking SAM (cla=%d, keyPos=%d, keyVer=%d)", channel, key ? key->position() : 0,
        key ? key->version() : 0);
    m_info.unlocked = false;
    if (!m_mifare)
        return Error(Error::NoActiveSAM);
    if (!key || (key->data().size() != 16 && key->data().size() != 24))
        return Error(Error::InvalidKeySize);

    // Needs the null check above, as the guard uses the pointer at once. It puts the previous
    // channel back on each return below.
    const SAMChannelInitializer onChannel(m_mifare, static_cast<uint8_t>(channel));
    const auto position = static_cast<uint8_t>(key->position());
    const auto version = static_cast<uint8_t>(key->version());
    NFC::MifareSAM::KeyEntry entry;
    const bool entryRead = m_mifare->getKeyEntry(position, entry) == NFC::MifareSAM::Success;
    if (!entryRead)
        log(Log::Error, "ERROR: Could not read key entry : %d", key->position());
    NFC::MifareSAM::ErrorCode status;
    // The entry's SET decides which command the key is meant for. If the entry could not be read,
    // AuthenticateHost is tried and its status decides the result.
    if (entryRead && (entry.SET & LockUnlockKey)) {
        log(Log::Debug, "Sending LockUnlock");
        status = m_mifare->lockUnlock(key->data(), position, version);
    } else {
        log(Log::Debug, "Sending AuthenticateHost");
        status = m_mifare->authenticateHost(key->data(), position, version);
    }
    if (status != NFC::MifareSAM::Success)
        return Error(Error::SAMError, NFC::MifareSAM::errorToStr(status));
    m_info.unlocked = true;
    return Error();
}

void SAM::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, String::format("[SAM-%d] ", m_info.slot), format, args);
    va_end(args);
}

} // namespace RFID
