#pragma once
// The Ombel student card: one DESFire application with three standard data
// files, one student profile each, read under three named keys and written
// under a fourth.
#include "Cards/DESFireCardReader.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Ombel {

class CardReader : public RFID::DESFireCardReader {
public:
    static constexpr uint32_t Application = 0xF0EEF0;

    CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams);

    std::shared_ptr<RFID::Card> create() override;
    std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned topupLogs) override;
    const RFID::CardFields& fields() const override;
    // The fields of the layout's card data, with what each holds.
    static const RFID::CardFields& cardFields();

    struct Profile;

protected:
    std::shared_ptr<RFID::Card> writeData(const VariantMap& data) override;

private:
    bool readProfile(const Profile& profile, VariantMap& data);
    // Plans one profile of a write (encoded and checked, nothing sent).
    bool writeProfile(const Profile& profile, const VariantMap& data, RFID::WritePlan& plan);
};

} // namespace Ombel
