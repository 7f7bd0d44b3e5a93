#include "Cards/UlvoLUCv2/CardReader.h"

#include "Cards/RecordCodec.h"
#include "Cards/UltralightFields.h"
#include "Cards/UlvoLUC/OfflineKeys.h"
#include "Clock.h"
#include "Common/NFCLog.h"
#include "String.h"

#include <vector>

namespace UlvoLUCv2 {

namespace {

using RFID::UltralightFields::Field;
using RFID::UltralightFields::Kind;
using UlvoLUC::ChannelScope;

const char* const Name = "UlvoLUCv2";
using UlvoLUC::PasswordChannel;
using UlvoLUC::PasswordEntry;
using UlvoLUC::SignatureChannel;
using UlvoLUC::SignatureEntry;
constexpr uint8_t LayoutVersion = 2;
constexpr int HeaderPage = 4, SelectorPage = 11, CopyAPage = 12, CopyBPage = 24;
constexpr size_t HeaderSize = 32, ContentSize = 44, SignatureSize = 4;
constexpr size_t VersionOffset = 8, SelectorOffset = 28;

// Header offsets 0 to 27; byte 8 (device type and version nibbles) by hand.
const std::vector<Field> HeaderFields{
    {"state/status", Kind::U8},
    {"state/passengerType", Kind::U8},
    {"state/statusDeviceId", Kind::U16},
    {"state/statusTimestamp", Kind::DateTime},
    {"", Kind::Skip, 1},
    {"info/carrierId", Kind::U8},
    {"info/issuerId", Kind::U16},
    {"info/issueTimestamp", Kind::DateTime},
    {"topupLog/transactionType", Kind::U8},
    {"topupLog/deviceType", Kind::U8},
    {"topupLog/deviceId", Kind::U16},
    {"topupLog/transactionAmount", Kind::U8},
    {"", Kind::Skip, 1},
    {"topupLog/productId", Kind::U16},
    {"topupLog/transactionTimestamp", Kind::DateTime},
};

// The two product slots keep their fields in opposite orders.
const std::vector<Field> ContentFields{
    {"product0/productId", Kind::U16},
    {"product0/initialValue", Kind::U8},
    {"product0/remainingValue", Kind::U8},
    {"product0/activationTimestamp", Kind::DateTime},
    {"product0/productType", Kind::U8},
    {"product0/status", Kind::U8},
    {"product1/status", Kind::U8},
    {"product1/productType", Kind::U8},
    {"product1/activationTimestamp", Kind::DateTime},
    {"product1/productId", Kind::U16},
    {"product1/initialValue", Kind::U8},
    {"product1/remainingValue", Kind::U8},
    {"usageLog/transactionType", Kind::U8},
    {"usageLog/deviceType", Kind::U8},
    {"usageLog/deviceId", Kind::U16},
    {"usageLog/productId", Kind::U16},
    {"usageLog/vehicleId", Kind::U16},
    {"usageLog/routeId", Kind::U16},
    {"usageLog/routeExecutionId", Kind::U16},
    {"usageLog/fromStopId", Kind::U16},
    {"usageLog/toStopId", Kind::U16},
    {"usageLog/transactionTimestamp", Kind::DateTime},
    {"usageLog/initialTimestamp", Kind::DateTime},
};

} // namespace

CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : UltralightEV1CardReader(Name, std::move(tag), sams.empty() ? nullptr : sams.front()),
      m_mifareSam(std::dynamic_pointer_cast<NFC::MifareSAM>(m_sam))
{
}

uint8_t CardReader::readCardVersion(NFC::Ultralight& card)
{
    Bytes pages;
    if (card.read(3, pages) != NFC::Ultralight::Error::None || pages.empty())
        return 0;
    return pages[0];
}

// --- SAM ------------------------------------------------------------------------

bool CardReader::activate(const char* operation, uint8_t channel, uint8_t entry)
{
    const uint32_t id = UlvoLUC::keyId(channel, entry, 0);
    if (UlvoLUC::stillActive(m_activeKeys, id, *m_mifareSam))
        return true;
    log(Log::Debug, "Activating Offline Key (channel=%d, pos=%d, ver=%d)", channel, entry, 0);
    const auto result = m_mifareSam->activateOfflineKey(entry, 0, m_tag->uid());
    if (result != 0) {
        setError(operation, NFC::MifareSAM::errorToStr(result));
        return false;
    }
    m_activeKeys.push_back(id);
    return true;
}

bool CardReader::generatePassword(const Bytes& uid, uint32_t& password, uint16_t& pack)
{
    log(Log::Info, "Generating password for %s", String::toHex(uid).c_str());
    if (m_password != 0xFFFFFFFF && m_pack != 0xFFFF) {
        // The values are secrets: they never reach the log.
        log(Log::Debug, "Skipping password generation");
        password = m_password;
        pack = m_pack;
        return true;
    }
    ChannelScope scope(*m_mifareSam, PasswordChannel);
    if (!activate("generatePassword", PasswordChannel, PasswordEntry))
        return false;
    log(Log::Debug, "Enciphering Offline data (size=%d)", static_cast<int>(uid.size()));
    Bytes cryptogram;
    NFC::MifareSAM::ErrorCode result = 0;
    {
        const NFC::Log::SecretScope secret;
        result = m_mifareSam->encipherOfflineData(uid, cryptogram);
    }
    if (result != 0) {
        setError("generatePassword", NFC::MifareSAM::errorToStr(result));
        return false;
    }
    UlvoLUC::passwordFrom(cryptogram, m_password, m_pack);
    password = m_password;
    pack = m_pack;
    return true;
}

bool CardReader::generateSignature(Bytes& out, const Bytes& content)
{
    log(Log::Info, "Generating signature (size=%d)", static_cast<int>(content.size()));
    if (!m_mifareSam) {
        log(Log::Warning, "No active SAM");
        out.assign(SignatureSize, 0);
        return true;
    }
    ChannelScope scope(*m_mifareSam, SignatureChannel);
    if (!activate("generateSignature", SignatureChannel, SignatureEntry))
        return false;
    log(Log::Debug, "Generating  MAC (trunc=%d)", static_cast<int>(SignatureSize));
    const auto result = m_mifareSam->generateMAC(content, out, SignatureSize);
    if (result != 0) {
        setError("generateSignature", NFC::MifareSAM::errorToStr(result));
        return false;
    }
    return true;
}

bool CardReader::verifySignature(const Bytes& copy)
{
    log(Log::Info, "Verifying signature (size=%d)", static_cast<int>(copy.size()) - static_cast<int>(SignatureSize));
    if (!m_mifareSam) {
        log(Log::Warning, "No active SAM");
        return true;
    }
    ChannelScope scope(*m_mifareSam, SignatureChannel);
    if (!activate("verifySignature", SignatureChannel, SignatureEntry))
        return false;
    log(Log::Debug, "Verifying MAC (trunc=%d)", static_cast<int>(SignatureSize));
    const auto result = m_mifareSam->verifyMAC(copy, SignatureSize);
    if (result != 0) {
        setError("verifySignature", NFC::MifareSAM::errorToStr(result));
        return false;
    }
    return true;
}

bool CardReader::proveCard()
{
    if (!m_mifareSam)
        return true;
    uint32_t password = 0;
    uint16_t pack = 0;
    return generatePassword(m_tag->uid(), password, pack) && verifyPassword(password, pack);
}

// --- card data ---------------------------------------------------------------------

bool CardReader::readCardData(CardData& data)
{
    Bytes header;
    if (!fastReadPages(HeaderPage, 8, header))
        return false;
    const uint8_t selector = header[SelectorOffset];
    data.header = header;
    Bytes body;
    // Any selector byte but 0 names copy B.
    const bool copyB = selector != 0;
    log(Log::Info, copyB ? "Reading Card Layout B" : "Reading Card Layout A");
    if (!fastReadPages(copyB ? CopyBPage : CopyAPage, 12, body))
        return false;
    if (!verifySignature(body))
        return false;
    data.body = body;
    m_currentLayout = copyB ? CopyB : CopyA;
    return true;
}

bool CardReader::writeCardData(const CardData& data)
{
    Bytes content = data.body;
    content.resize(ContentSize, 0);
    Bytes signature;
    if (!generateSignature(signature, content))
        return false;
    if (!writePages(HeaderPage, 7, data.header))
        return false;
    const bool toB = m_currentLayout == CopyA;
    log(Log::Info, toB ? "Writing Card Layout B" : "Writing Card Layout A");
    const int first = toB ? CopyBPage : CopyAPage;
    // Content, then its signature, then the selector: until the selector page
    // is written the card still names the old copy.
    if (!(writePages(first, 11, content) && writePages(first + 11, 1, signature) &&
          writePages(SelectorPage, 1, Bytes{static_cast<uint8_t>(toB ? 1 : 0), 0, 0, 0})))
        return false;
    m_currentLayout = toB ? CopyB : CopyA;
    return true;
}

bool CardReader::writeDefaultData()
{
    log(Log::Info, "Writing default data to card.");
    const Bytes content(ContentSize, 0);
    Bytes signature;
    if (!generateSignature(signature, content))
        return false;
    if (!writeOTP({LayoutVersion, 0, 0, 0}))
        return false;
    Bytes image(HeaderSize, 0);
    for (int copy = 0; copy < 2; ++copy) {
        image.insert(image.end(), content.begin(), content.end());
        image.insert(image.end(), signature.begin(), signature.end());
    }
    image[VersionOffset] = LayoutVersion;
    image[SelectorOffset] = 1;
    return writePages(HeaderPage, 32, image);
}

CardReader::CardData CardReader::encodeData(const VariantMap& data)
{
    CardData card{Bytes(HeaderSize, 0), Bytes(ContentSize, 0)};
    RFID::UltralightFields::encode(card.header, 0, HeaderFields, data);
    RFID::UltralightFields::encode(card.body, 0, ContentFields, data);
    // Two 4-bit fields share one byte.
    const uint8_t deviceType = RFID::records::number<uint8_t>(data["state/statusDeviceType"], "state/statusDeviceType", 0, 15);
    const uint8_t version = RFID::records::number<uint8_t>(data["info/version"], "info/version", 0, 15);
    card.header[VersionOffset] = static_cast<uint8_t>(deviceType << 4 | version);
    return card;
}

VariantMap CardReader::decodeData(const CardData& data)
{
    VariantMap map;
    RFID::UltralightFields::decode(data.header, 0, HeaderFields, map);
    const uint8_t versions = data.header.size() > VersionOffset ? data.header[VersionOffset] : 0;
    map["state/statusDeviceType"] = static_cast<unsigned>(versions >> 4);
    map["info/version"] = static_cast<unsigned>(versions & 0x0F);
    RFID::UltralightFields::decode(data.body, 0, ContentFields, map);
    return map;
}

const RFID::CardFields& CardReader::fields() const
{
    return cardFields();
}

const RFID::CardFields& CardReader::cardFields()
{
    static const RFID::CardFields fields = [] {
        RFID::CardFields f;
        RFID::UltralightFields::addTo(f, HeaderFields);
        RFID::UltralightFields::addTo(f, ContentFields);
        // The two halves of the version byte.
        return f.add("state/statusDeviceType", RFID::CardFields::whole(0, 15))
            .add("info/version", RFID::CardFields::whole(0, 15));
    }();
    return fields;
}

// --- card operations ---------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::read(unsigned, unsigned)
{
    auto card = RFID::Card::make(m_tag, Name);
    log(Log::Info, "Reading Card");
    const double started = Clock::millis();
    CardData data;
    if (!proveCard() || !readCardData(data))
        return nullptr;
    card->setData(decodeData(data));
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card = card;
    return m_card->clone();
}

std::shared_ptr<RFID::Card> CardReader::writeData(const VariantMap& data)
{
    if (!m_card && !read(0, 0))
        m_card = RFID::Card::make(m_tag, Name);
    log(Log::Info, "Writing Card");
    const double started = Clock::millis();
    beginWrite();
    if (!proveCard() || !writeCardData(encodeData(data)))
        return immediateWriteFailed();
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card->setData(data);
    return m_card->clone();
}

std::shared_ptr<RFID::Card> CardReader::create()
{
    log(Log::Info, "Creating Card");
    const double started = Clock::millis();
    Bytes otp;
    if (!readOTP(otp))
        return nullptr;
    const bool personalised = otp[0] == LayoutVersion;
    if (personalised && !proveCard())
        return nullptr;
    if (!writeDefaultData())
        return nullptr;
    if (!personalised && m_mifareSam) {
        log(Log::Info, "Writing default configuration to card.");
        uint32_t password = 0;
        uint16_t pack = 0;
        if (!generatePassword(m_tag->uid(), password, pack) || !writeConfig({0, 4, 0x80, 5, password, pack}))
            return nullptr;
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    return read(0, 0);
}

} // namespace UlvoLUCv2
