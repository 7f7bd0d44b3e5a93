#include "RFIDSAM.h"

#include "Protocols/MifareSAM.h"
#include "String.h"

namespace RFID {

namespace {

const std::string Rule(33, '-');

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
    return nlohmann::json{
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
}

SAM::SAM(std::shared_ptr<NFC::SAM> sam)
    : m_info(readSamInfo(sam)), m_mifare(std::dynamic_pointer_cast<NFC::MifareSAM>(sam))
{
}

SAM::Info SAM::readSamInfo(const std::shared_ptr<NFC::SAM>& sam)
{
    Info info;
    if (!sam)
        return info;
    info.slot = sam->slot();
    info.type = sam->type();
    info.atr = String::toHex(sam->atr());
    // The version record (uid, vendor, production data) comes with SAM
    // discovery; this handle reports what the slot told.
    return info;
}

SAM::Info SAM::info() const
{
    Info info = m_info;
    info.unlocked = m_mifare && m_mifare->unlocked();
    return info;
}

bool SAM::check()
{
    return m_mifare && m_mifare->check();
}

std::shared_ptr<NFC::SAM> SAM::nfcSam() const
{
    return m_mifare;
}

Error SAM::unlock(int, const std::shared_ptr<Key>&)
{
    // Unlocking comes with SAM management; until then no SAM is active.
    return Error(Error::NoActiveSAM);
}

} // namespace RFID
