/*
 * Reads, writes and initialises an Ultralight C card that holds one info block and two copies, A
 * and B, of its contract, counters and usage log. The low bit of the control page names the
 * current copy; a read follows it into m_layout, and a write fills the other copy before switching
 * the page. Field tables translate between the raw bytes and the VariantMap, and MACs made by the
 * SAM in slot 0 cover the info and the copy. The SAM in slot 1 serves only to derive the card's
 * own key in create.
 */
#include "Cards/KavrelLUC/CardReader.h"

#include "Cards/UltralightFields.h"
#include "Clock.h"
#include "Common/NFCLog.h"
#include "String.h"

namespace KavrelLUC {

namespace {

using RFID::UltralightFields::Field;
using RFID::UltralightFields::Kind;

const char* const Name = "KavrelLUC";
constexpr uint8_t AuthEntry = 0x60, SignatureEntry = 0x61, AuthMode = 0x11;
constexpr int TvmSlot = 0, AccreditationSlot = 1;
// Pages have 4 bytes and the card image starts at page 4, so the control page is at image offset
// (13 - 4) * 4 = 36. Each copy takes 8 pages: A is 16 to 23, B is 24 to 31.
constexpr int ControlPage = 13, SignatureAPage = 14, SignatureBPage = 15, CopyAPage = 16, CopyBPage = 24;
constexpr size_t InfoSize = 26, CopySize = 32, MacSize = 4;

const std::vector<Field> StatusFields{{"blockStatusShortNumber", Kind::U32}};

// The order and widths of the entries are the card format. They add up to InfoSize, 26 bytes; a
// changed width would shift every later field and the signature behind them.
const std::vector<Field> InfoFields{
    {"info/cardExpirationTimestamp", Kind::U32},
    {"info/contractId", Kind::U32},
    {"info/contractCategory", Kind::U8},
    {"info/cardElectronicId", Kind::Hex, 7},
    {"info/cardType", Kind::U8},
    {"info/cardVersion", Kind::U8},
    {"info/issuerId", Kind::U16},
    {"info/terminalId", Kind::U16},
    {"info/terminalTypeShortNumber", Kind::U8},
    {"info/merchantShorthNumber", Kind::U16},
    {"info/ptoReference", Kind::U8},
};

// The two skipped bytes bring the entries to 32, exactly the 8 pages of a copy.
const std::vector<Field> CopyFields{
    {"contract/contractExpirationDateTime", Kind::U32},
    {"counters/transactionCounterShort", Kind::U16},
    {"counters/alicShort", Kind::U8},
    {"counters/contractValue", Kind::U8},
    {"usageLog/transactionDate", Kind::U32},
    {"usageLog/fareItemCategoryShortNumber", Kind::U8},
    {"usageLog/fareItemTypeShortNumber", Kind::U8},
    {"usageLog/activityTypeShortNumber", Kind::U8},
    {"usageLog/boardingActivityShortNumber", Kind::U8},
    {"usageLog/boardingStopMachineId", Kind::U32},
    {"usageLog/routeMachineId", Kind::U16},
    {"usageLog/terminalId", Kind::U16},
    {"usageLog/transactionIdShort", Kind::U16},
    {"usageLog/merchantShortNumber", Kind::U16},
    {"usageLog/terminalTypeShortNumber", Kind::U8},
    {"usageLog/ptoReference", Kind::U8},
    {"", Kind::Skip, 2},
};

using Bytes = std::vector<uint8_t>;

Bytes join(std::initializer_list<const Bytes*> parts)
{
    Bytes out;
    for (const Bytes* part : parts)
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

// info and two zero bytes.
Bytes infoMessage(const Bytes& info)
{
    Bytes message = info;
    message.resize(info.size() + 2, 0);
    return message;
}

// blockStatus, info, infoSignature, two zero bytes, control page, the copy.
Bytes copyMessage(const CardReader::CardData& d, const Bytes& control)
{
    // The control page is an argument rather than taken from d, because a write must sign the page
    // it is about to write, not the one it read. The infoSignature is part of the message, so it
    // has to be made first.
    const Bytes zeros(2, 0);
    return join({&d.blockStatus, &d.info, &d.infoSignature, &zeros, &control, &d.layoutData});
}

// Shifts the whole array as one big-endian number and drops the top bit: 40 80 becomes 81 00.
Bytes shiftLeft(const Bytes& in)
{
    Bytes out(in.size(), 0);
    for (size_t i = 0; i < in.size(); ++i)
        out[i] = static_cast<uint8_t>(in[i] << 1 | (i + 1 < in.size() ? in[i + 1] >> 7 : 0));
    return out;
}

} // namespace

// The base class gets the first SAM, or null, whatever its type. Only those that are MifareSAM
// enter m_sams, so that list can be shorter than the logged count.
CardReader::CardReader(std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : UltralightCCardReader(Name, std::move(tag), sams.empty() ? nullptr : sams.front())
{
    log(Log::Warning, "Using %d SAM(s)", static_cast<int>(sams.size()));
    for (const auto& sam : sams)
        if (auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam))
            m_sams.push_back(std::move(mifare));
}

// Matches the SAM's own slot number, not its position in the list, so the order in which SAMs were
// passed does not matter.
std::shared_ptr<NFC::MifareSAM> CardReader::getSam(int slot) const
{
    for (const auto& sam : m_sams)
        if (sam->slot() == slot)
            return sam;
    return nullptr;
}

// Clears only the flag, so that the next authenticate talks to the card again; m_layout and m_card
// keep their values.
void CardReader::resetCardState()
{
    if (!m_authenticated)
        return;
    log(Log::Debug, "Resetting card state");
    m_authenticated = false;
}

// A success is remembered until resetCardState, so callers may call this before every operation. A
// failure leaves the flag false and the next call tries again.
bool CardReader::authenticate()
{
    if (m_authenticated)
        return true;
    bool done = false;
    if (const auto sam = getSam(TvmSlot)) {
        log(Log::Info, "Authenticating using SAM");
        done = authenticate(sam, AuthEntry, AuthMode, m_tag->uid());
    } else {
        log(Log::Info, "Authenticating with default key");
        done = authenticate(DefaultKey);
    }
    m_authenticated = done;
    return done;
}

// --- signatures and the card key ---------------------------------------------

bool CardReader::generateSignature(Bytes& signature, const Bytes& message)
{
    log(Log::Info, "Generating MAC signature for %s (size=%d, key=%Xh)", String::toHex(m_tag->uid()).c_str(),
        static_cast<int>(message.size()), SignatureEntry);
    // No SAM at all and no SAM in slot 0 are different cases: the first yields four zero bytes and
    // succeeds, so a setup without SAMs can still write cards, while the second is an error.
    // verifySignature draws the same line and returns true unchecked in the first case.
    if (m_sams.empty()) {
        log(Log::Warning, "No active SAMs");
        signature.assign(MacSize, 0);
        return true;
    }
    const auto sam = getSam(TvmSlot);
    if (!sam) {
        log(Log::Warning, "No active TVM SAM");
        setError("generateSignature", "No active TVM SAM");
        return false;
    }
    // The signature key is activated for every MAC, since authenticate uses the same SAM with
    // AuthEntry.
    NFC::MifareSAM::ErrorCode code = sam->activateOfflineKey(SignatureEntry, 0, {});
    if (code == 0)
        code = sam->generateMAC(message, signature, MacSize);
    if (code != 0) {
        setError("generateSignature", NFC::MifareSAM::errorToStr(code));
        return false;
    }
    return true;
}

bool CardReader::verifySignature(const Bytes& signature, const Bytes& message)
{
    log(Log::Info, "Verifying MAC signature (size=%d, key=%Xh)", static_cast<int>(message.size()), SignatureEntry);
    if (m_sams.empty()) {
        log(Log::Warning, "No active SAMs");
        return true;
    }
    const auto sam = getSam(TvmSlot);
    if (!sam) {
        log(Log::Warning, "No active TVM SAM");
        setError("verifySignature", "No active TVM SAM");
        return false;
    }
    NFC::MifareSAM::ErrorCode code = sam->activateOfflineKey(SignatureEntry, 0, {});
    // The SAM takes the message with its MAC appended: for the info that is 28 + 4 = 32 bytes.
    if (code == 0)
        code = sam->verifyMAC(join({&message, &signature}), MacSize);
    if (code != 0) {
        setError("verifySignature", NFC::MifareSAM::errorToStr(code));
        return false;
    }
    return true;
}

// The result has exactly `length` bytes; where either input is too short it holds 0, not the other
// input's byte.
Bytes CardReader::XOR(const Bytes& a, const Bytes& b, size_t length)
{
    Bytes out(length, 0);
    for (size_t i = 0; i < length && i < a.size() && i < b.size(); ++i)
        out[i] = a[i] ^ b[i];
    return out;
}

// Derives the two CMAC subkeys for a 64-bit block by doubling L twice, folding a lost top bit back
// in as 0x1B. For L = 80 00 .. 00, K1 ends in 1B and K2 in 36. L must hold 8 bytes, as
// generateAuthKey ensures.
void CardReader::generateSubKeys(const Bytes& L, Bytes& K1, Bytes& K2)
{
    const Bytes Rb{0, 0, 0, 0, 0, 0, 0, 0x1B};
    K1 = shiftLeft(L);
    if (!L.empty() && (L[0] & 0x80))
        K1 = XOR(K1, Rb, 8);
    K2 = shiftLeft(K1);
    if (K1[0] & 0x80)
        K2 = XOR(K2, Rb, 8);
}

// Derives a 16-byte key for this card from its UID with the SAM in slot 1, in the manner of a
// CMAC: encipher zeros, take subkey K2, then encipher two padded inputs that give one key half
// each. `key` must come in empty, because the halves are inserted in front of what it holds.
bool CardReader::generateAuthKey(Bytes& key)
{
    const Bytes& uid = m_tag->uid();
    log(Log::Info, "Generating key for %s", String::toHex(uid).c_str());
    if (m_sams.size() < 2) {
        setError("generateAuthKey", "SAM missing: minimum required is 2");
        return false;
    }
    const auto sam = getSam(AccreditationSlot);
    if (!sam) {
        log(Log::Warning, "No active Accrediation SAM");
        setError("generateAuthKey", "No active Accrediation SAM");
        return false;
    }
    const auto failed = [this](NFC::MifareSAM::ErrorCode code) {
        setError("generateAuthKey", NFC::MifareSAM::errorToStr(code));
        return false;
    };
    NFC::MifareSAM::ErrorCode code = sam->activateOfflineKey(AuthEntry, 0, {});
    if (code != 0)
        return failed(code);
    // Every answer below is key material: the frame log masks it, and only
    // lengths are logged here.
    const NFC::Log::SecretScope secret;
    log(Log::Warning, "Calculating cipher0");
    Bytes cipher0;
    if ((code = sam->encipherOfflineData(Bytes(16, 0), cipher0)) != 0)
        return failed(code);
    cipher0.resize(8, 0);
    log(Log::Debug, "cipher0 = (%d)", static_cast<int>(cipher0.size()));
    log(Log::Debug, "Calculating K1 and K2.");
    Bytes K1, K2;
    generateSubKeys(cipher0, K1, K2);
    log(Log::Debug, "K1 = (%d)", static_cast<int>(K1.size()));
    log(Log::Debug, "K2 = (%d)", static_cast<int>(K2.size()));
    log(Log::Debug, "Calculate divInput1 and divInput2:");
    // The padding block 80 00 .. 00 mixed with K2 closes both inputs. With a 7-byte UID each is 1
    // + 7 + 8 = 16 bytes, two cipher blocks; only the first byte, 0x21 or 0x22, tells them apart
    // and makes the halves differ.
    const Bytes P = XOR(Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}, K2, 8);
    Bytes div1{0x21}, div2{0x22};
    for (Bytes* div : {&div1, &div2}) {
        div->insert(div->end(), uid.begin(), uid.end());
        div->insert(div->end(), P.begin(), P.end());
    }
    log(Log::Debug, "DivInput1 = (%d)", static_cast<int>(div1.size()));
    log(Log::Debug, "DivInput2 = (%d)", static_cast<int>(div2.size()));
    Bytes enc1, enc2;
    if ((code = sam->encipherOfflineData(div1, enc1)) != 0 || (code = sam->encipherOfflineData(div2, enc2)) != 0)
        return failed(code);
    log(Log::Debug, "EncrDivInput1 = (%d)", static_cast<int>(enc1.size()));
    log(Log::Debug, "EncrDivInput2 = (%d)", static_cast<int>(enc2.size()));
    // Only the last 8 bytes of each answer are used, so this check must come before the end() - 8
    // below.
    if (enc1.size() < 16 || enc2.size() < 16) {
        setError("generateAuthKey", "Invalid response size");
        return false;
    }
    Bytes kd1(enc1.end() - 8, enc1.end());
    const Bytes kd2(enc2.end() - 8, enc2.end());
    log(Log::Debug, "Kd1 = (%d)", static_cast<int>(kd1.size()));
    log(Log::Debug, "Kd2 = (%d)", static_cast<int>(kd2.size()));
    // DES ignores the lowest bit of each key byte, so clearing it does not change how the key
    // enciphers: 5B becomes 5A.
    for (uint8_t& byte : kd1)
        byte &= 0xFE;
    // Inserting kd2 first and kd1 in front of it gives the order kd1, kd2.
    key.insert(key.begin(), kd2.begin(), kd2.end());
    key.insert(key.begin(), kd1.begin(), kd1.end());
    log(Log::Debug, "Kd = (%d)", static_cast<int>(key.size()));
    return true;
}

// --- card data ---------------------------------------------------------------------

bool CardReader::readCardData(CardData& data)
{
    Bytes buffer;
    if (!normalReadPages(4, 12, buffer))
        return false;
    // Offset 39 is the last byte of the control page. m_layout is set before the signatures are
    // checked, so after a failed check writeData still knows which copy is current.
    m_layout = buffer[39] & 0x01;
    log(Log::Info, m_layout ? "Reading Card Layout B" : "Reading Card Layout A");
    // The copy has to land behind the first 48 bytes in the same buffer, since it is taken from
    // offset 48 below.
    if (!normalReadPages(m_layout ? CopyBPage : CopyAPage, 8, buffer))
        return false;
    const auto part = [&buffer](size_t from, size_t size) {
        return Bytes(buffer.begin() + static_cast<long>(from), buffer.begin() + static_cast<long>(from + size));
    };
    data.blockStatus = part(0, 4);
    data.info = part(4, InfoSize);
    data.infoSignature = part(30, 4);
    data.layoutControl = part(36, 4);
    data.signatureA = part(40, 4);
    data.signatureB = part(44, 4);
    data.layoutData = part(48, CopySize);
    // Only the current copy's signature is checked, with the control page as read. `data` is
    // already filled when this returns false.
    return verifySignature(data.infoSignature, infoMessage(data.info)) &&
           verifySignature(m_layout ? data.signatureB : data.signatureA, copyMessage(data, data.layoutControl));
}

VariantMap CardReader::decodeCardData(const CardData& data)
{
    VariantMap map;
    RFID::UltralightFields::decode(data.blockStatus, 0, StatusFields, map);
    RFID::UltralightFields::decode(data.info, 0, InfoFields, map);
    RFID::UltralightFields::decode(data.layoutData, 0, CopyFields, map);
    return map;
}

// Leaves the signatures and the control page empty; writeCardData works them out.
CardReader::CardData CardReader::encodeCardData(const VariantMap& map)
{
    CardData data;
    data.blockStatus.assign(4, 0);
    data.info.assign(InfoSize, 0);
    data.layoutData.assign(CopySize, 0);
    RFID::UltralightFields::encode(data.blockStatus, 0, StatusFields, map);
    RFID::UltralightFields::encode(data.info, 0, InfoFields, map);
    RFID::UltralightFields::encode(data.layoutData, 0, CopyFields, map);
    return data;
}

bool CardReader::writeCardData(const CardData& data)
{
    CardData signed_ = data;
    if (!generateSignature(signed_.infoSignature, infoMessage(data.info)))
        return false;
    // The target is the copy that is not current: with m_layout 1, pages 16 to 23 and signature
    // page 14 are written and the control byte becomes 0.
    const bool toA = m_layout == 1;
    const Bytes control{0, 0, 0, static_cast<uint8_t>(toA ? 0 : 1)};
    Bytes copySignature;
    if (!generateSignature(copySignature, copyMessage(signed_, control)))
        return false;
    const Bytes zeros(2, 0);
    // 4 + 26 + 4 + 2 = 36 bytes fill pages 4 to 12 and stop just before the control page. Both
    // copies share this block and sign over it, so from here on the old copy's signature holds
    // only if these bytes did not change.
    if (!writePages(4, 9, join({&signed_.blockStatus, &signed_.info, &signed_.infoSignature, &zeros})))
        return false;
    log(Log::Info, toA ? "Writing Card Layout A" : "Writing Card Layout B");
    if (!(writePages(toA ? CopyAPage : CopyBPage, 8, data.layoutData) &&
          writePages(toA ? SignatureAPage : SignatureBPage, 1, copySignature)))
        return false;
    // The control page goes last: until it is written the old copy is current.
    if (!writePages(ControlPage, 1, control))
        return false;
    // Follows the control page only once that is written, so the next write goes to the other copy
    // again.
    m_layout = toA ? 0 : 1;
    return true;
}

bool CardReader::writeDefaultData()
{
    Bytes infoSignature;
    if (!generateSignature(infoSignature, Bytes(InfoSize + 2, 0)))
        return false;
    // The three empty members are not used: copyMessage takes the control page as an argument.
    CardData blank{Bytes(4, 0), Bytes(InfoSize, 0), infoSignature, {}, {}, {}, Bytes(CopySize, 0)};
    Bytes copySignature;
    if (!generateSignature(copySignature, copyMessage(blank, Bytes{0, 0, 0, 1})))
        return false;
    // 28 pages from page 4 cover everything up to the end of copy B, at the same offsets
    // readCardData uses. Both signature pages get the MAC made for control byte 1, the value at
    // offset 39 that makes B current.
    Bytes image(112, 0);
    std::copy(infoSignature.begin(), infoSignature.end(), image.begin() + 30);
    image[39] = 0x01;
    std::copy(copySignature.begin(), copySignature.end(), image.begin() + 40);
    std::copy(copySignature.begin(), copySignature.end(), image.begin() + 44);
    log(Log::Info, "Writing default data.");
    return writePages(4, 28, image);
}

const RFID::CardFields& CardReader::fields() const
{
    return cardFields();
}

const RFID::CardFields& CardReader::cardFields()
{
    // Built once from the same tables the codec uses, so a field added there is described here
    // too.
    static const RFID::CardFields fields = [] {
        RFID::CardFields f;
        for (const auto* table : {&StatusFields, &InfoFields, &CopyFields})
            RFID::UltralightFields::addTo(f, *table);
        return f;
    }();
    return fields;
}

// --- card operations ---------------------------------------------------------------

std::shared_ptr<RFID::Card> CardReader::create()
{
    log(Log::Info, "Creating Card");
    const double started = Clock::millis();
    // A card that refuses the default key is taken to have received its own already, hence the
    // error text.
    if (!m_authenticated) {
        log(Log::Info, "Authenticating with default key");
        if (!authenticate(DefaultKey)) {
            setError("create", "Card already initialized");
            return nullptr;
        }
        m_authenticated = true;
    }
    // Without a SAM no key can be derived, so the card keeps its default key and configuration and
    // gets only the blank data.
    if (!m_sams.empty()) {
        Bytes key;
        if (!generateAuthKey(key))
            return nullptr;
        log(Log::Info, "Writing card configuration");
        if (!writeAuthKey(key) || !writeConfig({5, 0}))
            return nullptr;
    }
    if (!writeDefaultData())
        return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    // m_authenticated is still set, so this read goes straight to the pages; it also sets m_layout
    // and m_card for a later write.
    return read(0, 0);
}

// Both counts are ignored, because the card keeps a single usage log inside the copy.
std::shared_ptr<RFID::Card> CardReader::read(unsigned, unsigned)
{
    auto card = RFID::Card::make(m_tag, Name);
    log(Log::Info, "Reading Card");
    const double started = Clock::millis();
    CardData data;
    if (!authenticate() || !readCardData(data))
        return nullptr;
    card->setData(decodeCardData(data));
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    m_card = card;
    // The caller gets a clone, while m_card stays here for writeData; a failed read leaves the
    // earlier m_card in place.
    return m_card->clone();
}

std::shared_ptr<RFID::Card> CardReader::writeData(const VariantMap& data)
{
    // A write signs and writes every section anew: a card whose sections do
    // not verify (a write cut short) is written all the same, which mends it.
    if (!m_card && !read(0, 0))
        m_card = RFID::Card::make(m_tag, Name);
    log(Log::Info, "Writing Card");
    const double started = Clock::millis();
    const CardData encoded = encodeCardData(data);  // a missing key throws before any card command
    beginWrite();
    if (!authenticate() || !writeCardData(encoded))
        return immediateWriteFailed();
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(started));
    // The new data enters m_card only after the whole write succeeded; the card is not read back.
    m_card->setData(data);
    return m_card->clone();
}

} // namespace KavrelLUC
