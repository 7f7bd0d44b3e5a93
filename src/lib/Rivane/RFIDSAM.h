#pragma once
// The card manager's handle on one SAM, local or of another instance: its
// description, read once, and its MIFARE SAM command set for card readers.
#include "Common/NFCSam.h"
#include "Date.h"
#include "Log.h"
#include "RFIDError.h"
#include "RFIDKey.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NFC {
class MifareSAM;
}

namespace RFID {

class SAM {
public:
    struct Info {
        int slot = 0;
        int type = 0;
        bool unlocked = false;
        std::string uid;
        std::string atr;
        std::string vendor;
        std::string name;
        std::string version;
        Date production;
        std::string batch;
        std::string mode;
        // A SAM of another instance, reached over MQTT. Its JSON form says
        // so, and discovery never takes such an entry for a SAM of its own.
        bool remote = false;

        // The framed text block for the log.
        std::string toString() const;
        nlohmann::json toJson() const;
    };

    // Without a MIFARE command set the SAM has no live state of its own:
    // `present` then answers the check (the slot still holds a card).
    explicit SAM(std::shared_ptr<NFC::SAM> sam, std::function<bool()> present = {});
    virtual ~SAM() = default;
    SAM(const SAM&) = delete;
    SAM& operator=(const SAM&) = delete;

    // The description, with the unlocked flag taken from the SAM itself.
    Info info() const;
    bool check();
    // The MIFARE SAM command set; empty for another kind of SAM.
    std::shared_ptr<NFC::SAM> nfcSam() const;
    Error unlock(int channel, const std::shared_ptr<Key>& key);

    static Info readSamInfo(const std::shared_ptr<NFC::SAM>& sam);
    // The ATR's historical bytes as characters; "unknown" for an empty ATR.
    // An ATR shorter than it announces gives the characters it holds.
    static std::string historicalBytesFromAtr(const std::vector<uint8_t>& atr);

private:
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    Info m_info;
    std::shared_ptr<NFC::MifareSAM> m_mifare;
    std::function<bool()> m_present;
};

// Sets a command set's logical channel for a scope and restores the old one
// however the scope is left.
class SAMChannelInitializer {
public:
    SAMChannelInitializer(std::shared_ptr<NFC::SAM> sam, uint8_t channel)
        : m_sam(std::move(sam)), m_previous(m_sam->logicalChannel())
    {
        m_sam->setLogicalChannel(channel);
    }
    ~SAMChannelInitializer() { m_sam->setLogicalChannel(m_previous); }
    SAMChannelInitializer(const SAMChannelInitializer&) = delete;
    SAMChannelInitializer& operator=(const SAMChannelInitializer&) = delete;

private:
    std::shared_ptr<NFC::SAM> m_sam;
    uint8_t m_previous;
};

} // namespace RFID
