#include "Cards/Ombel/CardReader.h"

#include "Clock.h"
#include "String.h"


namespace Ombel {

namespace {

using namespace RFID::records;

const char* const Name = "Ombel";
const char* const WriteKey = "PRWK";

RFID::DESFireCardReader::KeyTable keyTable()
{
    // Card key number and SAM key entry; the key values stay in the SAM.
    const auto entry = [](int cardKey, int samEntry) {
        return std::make_pair(cardKey, std::make_shared<RFID::Key>(samEntry, 0));
    };
    return {
        {"CMK", entry(0, 0x10)},  {"CAK", entry(0, 0x11)},  {"PRK1", entry(1, 0x12)},
        {"PRK2", entry(2, 0x13)}, {"PRK3", entry(3, 0x14)}, {"PRWK", entry(4, 0x15)},
    };
}

const Record Profile1Record{{
    {"uniqueCode", Kind::Text, 12},
    {"validPeriodFrom", Kind::Date},
    {"validPeriodTo", Kind::Date},
}};

const Record Profile2Record{{
    {"studentshipType", Kind::U8},
    {"institutionId", Kind::U8},
    {"department", Kind::U16},
    {"departmentAddressCity", Kind::U16},
    {"departmentAddressPrefecture", Kind::U16},
    {"studentAddressLine1", Kind::U16},
    {"studentAddressLine2", Kind::U16},
}};

const Record Profile3Record{{
    {"academicNumber", Kind::Text, 40},
    {"firstName", Kind::Text, 80},
    {"lastName", Kind::Text, 80},
    {"firstNameLatin", Kind::Text, 40},
    {"lastNameLatin", Kind::Text, 40},
    {"entryDate", Kind::Date},
    {"erasmus", Kind::Bool},
}};

std::shared_ptr<NFC::SAM> firstSam(const std::vector<std::shared_ptr<NFC::SAM>>& sams)
{
    return sams.empty() ? nullptr : sams.front();
}

} // namespace

struct CardReader::Profile {
    unsigned fileNo;
    unsigned size;
    const char* section;
    const Record& record;
    const char* readKey;
    const char* writer;
};

namespace {

const CardReader::Profile Profiles[] = {
    {0, 16, "profile1", Profile1Record, "PRK1", "writeStudentProfile1"},
    {1, 16, "profile2", Profile2Record, "PRK2", "writeStudentProfile2"},
    {2, 283, "profile3", Profile3Record, "PRK3", "writeStudentProfile3"},
};

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : DESFireCardReader(Name, std::move(tag), firstSam(sams), keyTable())
{
}

const RFID::CardFields& CardReader::fields() const
{
    return cardFields();
}

const RFID::CardFields& CardReader::cardFields()
{
    static const RFID::CardFields fields = [] {
        RFID::CardFields f;
        // The raw data is read, never written.
        for (const Profile& profile : Profiles)
            f.add(profile.section, profile.record)
                .add(std::string(profile.section) + "/rawdata",
                     RFID::CardFields::text("hexadecimal, " + std::to_string(profile.size) + " bytes"));
        return f;
    }();
    return fields;
}

std::shared_ptr<RFID::Card> CardReader::create()
{
    log(::Log::Info, "Creating Card.");
    const double started = Clock::millis();
    if (m_sam) {
        if (!(selectApplication(Application) && authenticate(WriteKey)))
            return nullptr;
        for (const Profile& profile : Profiles)
            if (!writeDataFile(profile.fileNo, profile.size, Bytes(profile.size, 0)))
                return nullptr;
    } else {
        if (!(selectApplication(0) && authenticate(0, 0) && format() && createApplication(Application) &&
              selectApplication(Application) && authenticate(0, 0)))
            return nullptr;
        for (const Profile& profile : Profiles)
            if (!createDataFile(profile.fileNo, profile.size))
                return nullptr;
    }
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    return read(0, 0);
}

std::shared_ptr<RFID::Card> CardReader::read(unsigned, unsigned)
{
    auto card = RFID::Card::make(m_tag, Name);
    log(::Log::Info, "Reading Card.");
    const double started = Clock::millis();
    if (!selectApplication(Application))
        return nullptr;
    for (const Profile& profile : Profiles)
        if (!readProfile(profile, card->data()))
            return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card = card;
    return m_card->clone();
}

bool CardReader::readProfile(const Profile& profile, VariantMap& data)
{
    Bytes bytes;
    if (!(authenticate(profile.readKey) && readDataFile(profile.fileNo, profile.size, bytes, 0)))
        return false;
    const std::string prefix = std::string(profile.section) + "/";
    decode(bytes, profile.record, prefix, data);
    data[prefix + "rawdata"] = String::toHex(bytes);
    return true;
}

std::shared_ptr<RFID::Card> CardReader::writeData(const VariantMap& data)
{
    if (!m_card && !read(0, 0))
        return nullptr;
    log(::Log::Info, "Writing Card.");
    const double started = Clock::millis();
    if (!selectApplication(Application))
        return nullptr;
    RFID::WritePlan plan;
    for (const Profile& profile : Profiles)
        if (!writeProfile(profile, data, plan))
            return nullptr;
    if (!sendPlan(plan, data))
        return nullptr;
    log(::Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card->setData(data);
    return m_card->clone();
}

bool CardReader::writeProfile(const Profile& profile, const VariantMap& data, RFID::WritePlan& plan)
{
    if (!dataChanged(profile.fileNo, static_cast<int>(profile.size), profile.section, data))
        return true;
    // The raw data is never written: the fields make the file.
    Bytes bytes;
    if (!encodeSection(profile.writer, profile.record, profile.size, profile.section, data, bytes))
        return false;
    // Standard data files: each profile changes as soon as it is written.
    plan.change(
        std::string("the ") + profile.section + " section",
        [this, &profile, bytes] { return authenticate(WriteKey) && writeDataFile(profile.fileNo, profile.size, bytes, 0); },
        true);
    return true;
}

} // namespace Ombel
