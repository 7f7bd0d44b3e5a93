#pragma once
// The card manager's handle on one SAM, local or of another instance: its
// description, read once, and its MIFARE SAM command set for card readers.
#include "Common/NFCSam.h"
#include "Date.h"
#include "RFIDError.h"
#include "RFIDKey.h"

#include <nlohmann/json.hpp>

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

        // The framed text block for the log.
        std::string toString() const;
        nlohmann::json toJson() const;
    };

    explicit SAM(std::shared_ptr<NFC::SAM> sam);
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

private:
    Info m_info;
    std::shared_ptr<NFC::MifareSAM> m_mifare;
};

} // namespace RFID
