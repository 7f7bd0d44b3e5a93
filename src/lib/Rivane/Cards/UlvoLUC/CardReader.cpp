/*
 * Reads and writes a MIFARE Ultralight EV1 ticket as one fixed record followed by a certificate, a
 * MAC computed by the SAM. A read proves the card by password, collects the pages, checks the MAC
 * and only then decodes the record; a write goes the other way, from data to record to MAC to
 * pages. The page cache m_pages is shared by both directions: reads take known pages from it and
 * writes skip pages it shows as unchanged. SAM keys are activated on demand and remembered, as is
 * the derived password. Without a MIFARE SAM the password and MAC steps are passed over.
 */
#include "Cards/UlvoLUC/CardReader.h"

#include "Cards/RecordCodec.h"
#include "Cards/UltralightFields.h"
#include "Cards/UltralightPages.h"
#include "Cards/UlvoLUC/OfflineKeys.h"
#include "Clock.h"
#include "Common/NFCLog.h"
#include "String.h"

namespace UlvoLUC {

namespace {

using RFID::UltralightFields::Field;
using RFID::UltralightFields::Kind;

const char* const Name = "UlvoLUC";
// Follows from the fields before it: 1+1+2 bytes plus a 4-byte timestamp. The one-byte Skip entry
// in RecordFields reserves the place, so moving a field ahead of it means changing this offset.
constexpr size_t FlagsOffset = 8;
using Pages = RFID::UltralightEV1CardReader;
constexpr int ConfigPage = Pages::ConfigPage, PasswordPage = Pages::PasswordPage;

// The record; the flags byte at offset 8 is packed by hand.
const std::vector<Field> RecordFields{
    {"state/status", Kind::U8},
    {"state/statusDeviceType", Kind::U8},
    {"state/statusDeviceId", Kind::U16},
    {"state/statusTimestamp", Kind::DateTime},
    {"", Kind::Skip, 1},
    {"state/passengerType", Kind::U8},
    {"info/issuerId", Kind::U16},
    {"info/issueTimestamp", Kind::DateTime},
    {"info/expiryDate", Kind::Date},
    {"periodPass/productId", Kind::U16},
    {"periodPass/status", Kind::U8},
    {"periodPass/days", Kind::U8},
    {"periodPass/issueTimestamp", Kind::DateTime},
    {"periodPass/activationTimestamp", Kind::DateTime},
    {"storedJourneys/productId", Kind::U16},
    {"storedJourneys/status", Kind::U8},
    {"storedJourneys/journeys", Kind::U8},
    {"storedJourneys/issueTimestamp", Kind::DateTime},
    {"storedJourneys/activationTimestamp", Kind::DateTime},
    {"usageLog/deviceType", Kind::U8},
    {"usageLog/productType", Kind::U8},
    {"usageLog/journeysBefore", Kind::U8},
    {"usageLog/journeysAfter", Kind::U8},
    {"usageLog/timestamp", Kind::DateTime},
    {"usageLog/deviceId", Kind::U16},
    {"usageLog/productId", Kind::U16},
    {"usageLog/routeId", Kind::U16},
    {"usageLog/routeExecutionId", Kind::U16},
    {"usageLog/fromStopId", Kind::U16},
    {"usageLog/toStopId", Kind::U16},
    {"usageLog/vehicleId", Kind::U16},
    {"info/carrierId", Kind::U8, 0, true},
    {"", Kind::Skip, 1},
    {"topupLog/deviceType", Kind::U8},
    {"topupLog/productType", Kind::U8},
    {"topupLog/journeysBefore", Kind::U8},
    {"topupLog/journeysAfter", Kind::U8},
    {"topupLog/timestamp", Kind::DateTime},
    {"topupLog/deviceId", Kind::U16},
    {"topupLog/productId", Kind::U16},
    {"", Kind::Skip, 2},
};

} // namespace

// Only the first SAM is used. The cast gives null when there is none or it is of another kind, and
// the methods below test m_mifareSam for that. The tag is copied to the base rather than moved
// because m_ultralight still needs it.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : RFID::CardReader(Name, tag, sams.empty() ? nullptr : sams.front()),
      m_ultralight(tag->iso14443(), tag->uid(), tag->ats()),
      m_mifareSam(std::dynamic_pointer_cast<NFC::MifareSAM>(m_sam))
{
}

// --- SAM calls ----------------------------------------------------------------

bool CardReader::activateOfflineKey(uint8_t channel, uint8_t entry, uint8_t version)
{
    log(Log::Debug, "Activating Offline Key (channel=%d, pos=%d, ver=%d)", channel, entry, version);
    const uint32_t id = keyId(channel, entry, version);
    // Spares a SAM exchange when the same channel, entry and version are still active. The SAM is
    // dereferenced here, so callers must have made sure that m_mifareSam is set.
    if (stillActive(m_activeKeys, id, *m_mifareSam)) {
        log(Log::Debug, "Skipping key activation. Key %d already active.", entry);
        return true;
    }
    ChannelScope scope(*m_mifareSam, channel);
    // The card's UID goes into the activation, so the remembered keys belong to this reader's tag.
    const auto result = m_mifareSam->activateOfflineKey(entry, version, m_tag->uid());
    if (result != 0) {
        setError("activateOfflineKey", NFC::MifareSAM::errorToStr(result));
        return false;
    }
    // Noted only after success, so a failed activation is tried again on the next call.
    m_activeKeys.push_back(id);
    return true;
}

// Needs a key activated on the same channel beforehand; generatePassword does that just before
// calling.
bool CardReader::encipherOfflineData(uint8_t channel, Bytes& out, const Bytes& in)
{
    ChannelScope scope(*m_mifareSam, channel);
    const auto result = m_mifareSam->encipherOfflineData(in, out);
    if (result != 0) {
        setError("encipherOfflineData", NFC::MifareSAM::errorToStr(result));
        return false;
    }
    return true;
}

bool CardReader::generateMac(uint8_t channel, Bytes& out, const Bytes& in)
{
    ChannelScope scope(*m_mifareSam, channel);
    const auto result = m_mifareSam->generateMAC(in, out, 0);
    if (result != 0) {
        setError("generateMac", NFC::MifareSAM::errorToStr(result));
        return false;
    }
    return true;
}

// The input is the record with its MAC at the end, whereas generateMac takes the record alone.
bool CardReader::verifyMac(uint8_t channel, const Bytes& in)
{
    ChannelScope scope(*m_mifareSam, channel);
    const auto result = m_mifareSam->verifyMAC(in, 0);
    if (result != 0) {
        setError("verifyMac", NFC::MifareSAM::errorToStr(result));
        return false;
    }
    return true;
}

// --- password and certificate ---------------------------------------------

bool CardReader::generatePassword(const Bytes& uid, uint32_t& password, uint16_t& pack)
{
    log(Log::Info, "Generating password for %s", String::toHex(uid).c_str());
    // All ones in either value counts as not derived yet, so both must differ from it before the
    // stored pair is reused. The stored pair is not compared with the uid argument; the callers in
    // this file pass the UID of the reader's own tag.
    if (m_password != 0xFFFFFFFF && m_pack != 0xFFFF) {
        // The values are secrets: they never reach the log.
        log(Log::Debug, "Skipping password generation");
        password = m_password;
        pack = m_pack;
        return true;
    }
    if (!activateOfflineKey(PasswordChannel, PasswordEntry, 0))
        return false;
    Bytes cryptogram;
    {
        // The password and PACK are computed from this cryptogram, so the exchange is kept out of
        // the frame log too. The inner block ends the masking as soon as the call is done.
        const NFC::Log::SecretScope secret;
        if (!encipherOfflineData(PasswordChannel, cryptogram, uid))
            return false;
    }
    passwordFrom(cryptogram, m_password, m_pack);
    password = m_password;
    pack = m_pack;
    return true;
}

// Checks both sides: the card accepts the password only if it matches, and the PACK it returns
// must equal the one derived from the SAM.
bool CardReader::verifyPassword(uint32_t password, uint16_t pack)
{
    uint16_t received = 0;
    NFC::Ultralight::Error result;
    {
        // The card answers with the PACK: keep it out of the frame log.
        const NFC::Log::SecretScope secret;
        result = m_ultralight.authenticatePass(password, received);
    }
    if (result != NFC::Ultralight::Error::None) {
        setError("verifyPassword", String::format("Error authenticating password : %d", static_cast<int>(result)));
        return false;
    }
    if (received != pack) {
        setError("verifyPassword",
                 String::format("Password authenticate mismatch (exp=%04X, recv=%04X)", pack, received));
        return false;
    }
    log(Log::Info, "Password verified");
    return true;
}

// Runs before pages are read or rewritten, because a protected card refuses access until the
// password has been given. Without a MIFARE SAM no password can be derived, and the step counts as
// done.
bool CardReader::proveCard()
{
    if (!m_mifareSam)
        return true;
    uint32_t password = 0;
    uint16_t pack = 0;
    return generatePassword(m_tag->uid(), password, pack) && verifyPassword(password, pack);
}

// Computes the MAC over the whole record, so changing any field also changes the certificate that
// follows it.
bool CardReader::generateCert(Bytes& out, const Bytes& record)
{
    log(Log::Info, "Generating certificate for %s (size=%d)", String::toHex(m_tag->uid()).c_str(),
        static_cast<int>(record.size()));
    if (!m_mifareSam) {
        log(Log::Warning, "No active SAM");
        // Eight zero bytes keep the image at its full length when no MAC can be computed.
        out.assign(8, 0);
        return true;
    }
    return activateOfflineKey(SignatureChannel, SignatureEntry, 0) && generateMac(SignatureChannel, out, record);
}

// Expects the complete image as read from the card. Without a MIFARE SAM no check takes place and
// true is returned.
bool CardReader::verifyCert(const Bytes& image)
{
    log(Log::Info, "Verifying certificate for %s (size=%d)", String::toHex(m_tag->uid()).c_str(),
        static_cast<int>(image.size()));
    if (!m_mifareSam) {
        log(Log::Warning, "No active SAM");
        return true;
    }
    return activateOfflineKey(SignatureChannel, SignatureEntry, 0) && verifyMac(SignatureChannel, image);
}

// --- pages --------------------------------------------------------------------

int CardReader::cacheRead(int first, int end, PageMap& map)
{
    // Stops at the first page not in the cache and returns its number. With pages 4, 5 and 7
    // cached and a range of 4 to 8 it returns 6, and page 7 is then read again along with 6. The
    // end of a range is exclusive throughout this class.
    int page = first;
    for (; page < end; ++page) {
        const auto cached = m_pages.find(page);
        if (cached == m_pages.end())
            break;
        log(Log::Info, "[%04d] : %s [Cached]", page, String::toHex(cached->second).c_str());
        map[page] = cached->second;
    }
    return page;
}

// An empty range succeeds without touching the card, which is what happens when the cache already
// held everything.
bool CardReader::fastRead(int first, int end, PageMap& map)
{
    if (end - first < 1)
        return true;
    log(Log::Debug, "Fast reading pages %d to %d", first, end);
    Bytes bytes;
    const NFC::Ultralight::Error result = m_ultralight.fastRead(static_cast<uint8_t>(first), end - first, bytes);
    if (result != NFC::Ultralight::Error::None) {
        setError("fastRead", String::format("Error fast reading pages: %d", static_cast<int>(result)));
        return false;
    }
    if (bytes.size() % 4 != 0) {
        setError("fastRead", String::format("Incorrect buffer length : %d bytes", static_cast<int>(bytes.size())));
        return false;
    }
    // The second condition keeps the copy inside the buffer: the page at first + 2 needs 2*4+4 =
    // 12 bytes.
    for (int page = first; page < end && static_cast<size_t>(page - first) * 4 + 4 <= bytes.size(); ++page) {
        const auto at = bytes.begin() + (page - first) * 4;
        m_pages[page] = Bytes(at, at + 4);
        log(Log::Info, "[%04d] : %s", page, String::toHex(m_pages[page]).c_str());
    }
    // Takes the whole cache, which still contains the pages cacheRead had found before this call.
    map = m_pages;
    return true;
}

// Fallback for readPages when the fast read fails.
bool CardReader::normalRead(int first, int end, PageMap& map)
{
    if (end - first < 1)
        return true;
    log(Log::Debug, "Normal reading pages %d to %d", first, end);
    // One READ command returns four pages, 16 bytes, hence the step of 4.
    for (int page = first; page < end; page += 4) {
        Bytes bytes;
        const NFC::Ultralight::Error result = m_ultralight.read(static_cast<uint8_t>(page), bytes);
        if (result != NFC::Ultralight::Error::None) {
            setError("normalRead", String::format("Error reading page (%d): %d", page, static_cast<int>(result)));
            return false;
        }
        if (bytes.size() < 16) {
            setError("normalRead", String::format("Incorrect buffer length (%d) : %d bytes", page,
                                                  static_cast<int>(bytes.size())));
            return false;
        }
        // Drops pages beyond the range: for 6 pages starting at 4, the second block starts at page
        // 8 and only 8 and 9 are kept.
        for (int i = 0; i < 4 && page + i < end; ++i)
            m_pages[page + i] = Bytes(bytes.begin() + i * 4, bytes.begin() + i * 4 + 4);
    }
    map = m_pages;
    return true;
}

// Appends to out, so the caller passes an empty buffer. The slower read is tried only when the
// fast one fails.
bool CardReader::readPages(int first, int end, Bytes& out)
{
    log(Log::Info, "Reading pages %d to %d", first, end);
    PageMap map;
    const int missing = cacheRead(first, end, map);
    if (!fastRead(missing, end, map) && !normalRead(missing, end, map))
        return false;
    // The image is correct only because the map yields its pages in ascending order.
    for (const auto& [page, bytes] : map)
        out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

// Each page takes effect on the card at once; there is no commit, so a failure partway leaves the
// earlier pages written.
bool CardReader::writePages(int first, int end, const Bytes& bytes)
{
    for (int page = first; page < end; ++page) {
        Bytes data(4, 0);
        for (size_t i = 0; i < 4; ++i) {
            const size_t at = static_cast<size_t>(page - first) * 4 + i;
            // Bytes past the end of the input become zero: 6 bytes over two pages give the second
            // page two data bytes and two zeros.
            data[i] = at < bytes.size() ? bytes[at] : 0;
        }
        const auto cached = m_pages.find(page);
        // A page missing from the cache is written even if the card already holds the same bytes.
        if (cached != m_pages.end() && cached->second == data) {
            log(Log::Info, "Skipping page (no changes) : %d", page);
            continue;
        }
        const NFC::Ultralight::Error result = m_ultralight.write(static_cast<uint8_t>(page), data);
        if (result != NFC::Ultralight::Error::None) {
            RFID::UltralightPages::failedWrite(*this, m_pages, page, result);
            setError("writePages", String::format("Error writing page (%d): %d", page, static_cast<int>(result)));
            return false;
        }
        // The cache follows the card only after a successful write, so a later read or comparison
        // sees what was stored.
        m_pages[page] = data;
        notePageWritten(page);
        log(Log::Info, "[%04d] : %s", page, String::toHex(data).c_str());
    }
    return true;
}

// These pages never enter m_pages: they are written every time without comparison and stay out of
// the record image.
bool CardReader::writeConfig(const Configuration& c)
{
    const std::vector<Bytes> pages = RFID::UltralightEV1CardReader::configPages(c);
    for (size_t i = 0; i < pages.size(); ++i) {
        const int page = ConfigPage + static_cast<int>(i);
        // PWD and PACK are secrets: the frame log masks them.
        const NFC::Ultralight::Error result =
            RFID::UltralightPages::writePage(m_ultralight, page, pages[i], page >= PasswordPage);
        if (result != NFC::Ultralight::Error::None) {
            setError("writeConfig", String::format("Error writing page (%d): %d", page, static_cast<int>(result)));
            return false;
        }
        // The password pages are secrets: their bytes stay out of the log.
        log(Log::Info, "[%04d] : %s", page, page >= 39 ? "********" : String::toHex(pages[i]).c_str());
    }
    return true;
}

// --- record codec ---------------------------------------------------------------

CardReader::Bytes CardReader::serializeData(const VariantMap& data)
{
    // The fields are encoded first and the flag byte is set afterwards, since the encoder treats
    // that byte as skipped. Version 1 with both products gives 0x01 | 0x80 | 0x20 = 0xA1.
    Bytes record(RecordSize, 0);
    RFID::UltralightFields::encode(record, 0, RecordFields, data);
    // The version is the low 4 bits of the flag byte.
    uint8_t flags = RFID::records::number<uint8_t>(data["info/version"], "info/version", 0, 15);
    if (data["state/cardType/hasStoredJourneys"].toBool())
        flags |= 0x80;
    if (data["state/cardType/hasPeriodPass"].toBool())
        flags |= 0x20;
    record[FlagsOffset] = flags;
    return record;
}

// Reverses serializeData: 0xA1 yields both product flags and version 1. The certificate at the end
// of the image is not decoded.
VariantMap CardReader::deserializeData(const Bytes& image)
{
    VariantMap data;
    RFID::UltralightFields::decode(image, 0, RecordFields, data);
    // An image too short to hold the flag byte gives no products and version 0.
    const uint8_t flags = image.size() > FlagsOffset ? image[FlagsOffset] : 0;
    data["state/cardType/hasStoredJourneys"] = (flags & 0x80) != 0;
    data["state/cardType/hasPeriodPass"] = (flags & 0x20) != 0;
    data["info/version"] = static_cast<unsigned>(flags & 0x0F);
    return data;
}

const RFID::CardFields& CardReader::fields() const
{
    return cardFields();
}

// RecordFields lists the flag byte only as skipped, so its three values are added by hand. The 0
// to 15 range must match the check in serializeData.
const RFID::CardFields& CardReader::cardFields()
{
    static const RFID::CardFields fields = [] {
        RFID::CardFields f;
        RFID::UltralightFields::addTo(f, RecordFields);
        // The flag byte's fields.
        return f.add("state/cardType/hasStoredJourneys", RFID::CardFields::flag())
            .add("state/cardType/hasPeriodPass", RFID::CardFields::flag())
            .add("info/version", RFID::CardFields::whole(0, 15));
    }();
    return fields;
}

// --- card operations ---------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::read(unsigned, unsigned)
{
    // The two log counts are ignored, as the record has room for just one usage and one top-up
    // entry, which are always decoded.
    auto card = RFID::Card::make(m_tag, Name);
    log(Log::Info, "Reading Card");
    const double started = Clock::millis();
    if (!proveCard())
        return nullptr;
    Bytes image;
    // The MAC is checked before decoding, so an image that fails it never reaches m_card.
    if (!readPages(FirstPage, EndPage, image) || !verifyCert(image))
        return nullptr;
    card->setData(deserializeData(image));
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card = card;
    return m_card->clone();
}

std::shared_ptr<RFID::Card> CardReader::writeData(const VariantMap& data)
{
    // When the card cannot be read, an empty card takes its place and the write carries on; the
    // record is built from the given data, not from the old contents.
    if (!m_card && !read(0, 0))
        m_card = RFID::Card::make(m_tag, Name);
    log(Log::Info, "Writing Card");
    const double started = Clock::millis();
    // Comes before the first page write, and the failure exits below go through
    // immediateWriteFailed because pages already written stay changed.
    beginWrite();
    if (!proveCard())
        return immediateWriteFailed();
    Bytes image = serializeData(data);
    Bytes cert;
    if (!generateCert(cert, image))
        return immediateWriteFailed();
    image.insert(image.end(), cert.begin(), cert.end());
    // Usually few pages are sent: those with changed fields and those holding the new certificate.
    // The rest match the cache.
    if (!writePages(FirstPage, EndPage, image))
        return immediateWriteFailed();
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card->setData(data);
    return m_card->clone();
}

// Does not authenticate before writing, unlike writeData, so the pages must still be open for
// writing.
std::shared_ptr<RFID::Card> CardReader::create()
{
    log(Log::Info, "Creating Card");
    const double started = Clock::millis();
    Bytes image(RecordSize, 0);
    // Version 1 with both product bits off.
    image[FlagsOffset] = 1;
    Bytes cert;
    if (!generateCert(cert, image))
        return nullptr;
    image.insert(image.end(), cert.begin(), cert.end());
    uint32_t password = 0;
    uint16_t pack = 0;
    // Derived before the first page is written, so a SAM failure here leaves the card as it was.
    if (m_mifareSam && !generatePassword(m_tag->uid(), password, pack))
        return nullptr;
    if (!writePages(FirstPage, EndPage, image))
        return nullptr;
    // Comes after the record pages, so the password settings change only once the data is in
    // place. Without a MIFARE SAM the configuration is left alone.
    if (m_mifareSam && !writeConfig({0, 4, 0x80, 5, password, pack}))
        return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    // The pages just written come from the cache, so this checks the new password against the card
    // and the MAC against the cached image.
    return read(0, 0);
}

} // namespace UlvoLUC
