/*
 * Translates the NFC::Driver interface into calls on the terminal's reader and smart-card slots,
 * converting byte vectors to the strings those classes take and back. Contact operations go
 * through getSAM, which opens a slot on first use and keeps the card in m_openSlots; powering off
 * or on drops that entry so that the next use starts afresh. The clock for each opening comes from
 * m_clocks, which ISO7816_setCommSettings changes. TPDU and APDU calls are flattened to bytes and
 * share one exchange that splits the status word from the data.
 */
#include "DedadLocalDriver.h"

#include "CardType.h"
#include "Log.h"
#include "Protocols/MifareSAM.h"

#include <algorithm>

namespace DedadLocal {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t ALL_CARD_TYPES = 0xFF;
constexpr uint32_t TDX3_TIMEOUT_MS = 60;
// Compared whole in tagType: an ATS that differs in one byte is reported as a plain ISO 14443-4
// tag.
const Bytes DESFIRE_ATS{0x06, 0x75, 0x77, 0x81, 0x02, 0x80};
constexpr char MIFARE_SAM_NAME[] = "MIFARE Plus SAM";

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

std::string textOf(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

Driver::Driver() = default;

Driver::Driver(const std::string& port, int baud)
{
    open(port, baud, nullptr);
}

Driver::~Driver()
{
    // Leaves the field off; cards still held in m_openSlots are released afterwards, when the
    // members are destroyed.
    close();
}

// ---- mappings ----------------------------------------------------------------

uint8_t Driver::ledMask(uint8_t mask)
{
    // LED 0 becomes 0x80 and LED 3 becomes 0x10, so mask 0x05 gives 0xA0. Bits 4 to 7 of the mask
    // are ignored.
    uint8_t mapped = 0;
    for (int led = 0; led < Leds; ++led)
        if (mask & (1u << led))
            mapped |= uint8_t(0x80u >> led);
    return mapped;
}

int Driver::tagType(uint32_t cardType, const std::vector<uint8_t>& ats)
{
    switch (cardType) {
    case nfc::CARD_ISO14443_4:
        return ats == DESFIRE_ATS ? 0x0100 : 0x0001;
    case nfc::CARD_TYPE_B:
    case nfc::CARD_CLASSIC_1K:
    case nfc::CARD_CLASSIC_4K:
    case nfc::CARD_PLUS_2K:
    case nfc::CARD_PLUS_4K:
    case nfc::CARD_ULTRALIGHT:
    case nfc::CARD_CLASSIC_MINI:
        return int(cardType);
    default: // an SRI tag, or bits together
        return 0x8000;
    }
}

std::optional<Driver::ClockFreq> Driver::clockOf(int index)
{
    // Index 2 is the first entry, so 2 gives Clock51 and 7 gives Clock6. The two range checks must
    // come before the table is read; negative indexes also end in nullopt, so KeepClock has to be
    // handled by the caller.
    static constexpr ClockFreq byIndex[] = {Clock51, Clock38, Clock26, Clock19, Clock13, Clock6};
    if (index < 2)
        return std::nullopt;
    if (index > 7)
        return Clock20;
    return byIndex[index - 2];
}

hal::CSmartCard::CardSlots Driver::platformSlot(int slot)
{
    // The platform numbering has a gap: slots 2 and 3 are SLOT_4 and SLOT_5, so the identifier
    // cannot be computed from the index.
    static constexpr hal::CSmartCard::CardSlots bySlot[] = {hal::CSmartCard::SLOT_1, hal::CSmartCard::SLOT_2,
                                                            hal::CSmartCard::SLOT_4, hal::CSmartCard::SLOT_5};
    return slot >= 0 && slot < Slots ? bySlot[slot] : hal::CSmartCard::SLOT_1;
}

std::vector<uint8_t> Driver::convertATR(const hal::CSmartCard::CardATR& record)
{
    // The count comes from the record, so it is capped at the array's size before the copy.
    const size_t count = std::min<size_t>(record.historicalCount, sizeof record.historical);
    const Bytes historical(record.historical, record.historical + count);
    if (textOf(historical) == MIFARE_SAM_NAME)
        return NFC::MifareSAM::ExpectedATR; // the record cannot carry its fourth level

    // Presence of each level's TA..TD in the high nibble of the character
    // before it (T0, TD1, TD2); nothing beyond TC3 is kept, so TD2 loses the
    // announcement of TD3.
    const uint8_t levels[3][4] = {{record.TA1, record.TB1, record.TC1, record.TD1},
                                  {record.TA2, record.TB2, record.TC2, record.TD2},
                                  {record.TA3, record.TB3, record.TC3, 0}};
    // Example: T0 0x82, TD1 0x01 and historical bytes 41 42 give TS 82 01 41 42 and the check
    // character 80, since 82 ^ 01 ^ 41 ^ 42 is 80.
    Bytes atr{record.TS, record.T0};
    uint8_t indicator = record.T0;
    bool protocolOtherThanT0 = false;
    for (int level = 0; level < 3; ++level) {
        for (int k = 0; k < 4; ++k) {
            // Bits 0x10, 0x20, 0x40 and 0x80 announce TA, TB, TC and TD in that order, which is
            // also the order they are sent in.
            if (!(indicator & (0x10u << k)))
                continue;
            if (k < 3) {
                atr.push_back(levels[level][k]);
                continue;
            }
            if (level == 2)
                break; // TD3 is not in the record
            uint8_t td = levels[level][3];
            protocolOtherThanT0 |= (td & 0x0F) != 0;
            // Clears only the TD3 announcement: TD2 0x91 is written as 0x11, so a reader of the
            // ATR still expects TA3 but no TD3.
            if (level == 1)
                td &= 0x7F;
            atr.push_back(td);
        }
        if (!(indicator & 0x80))
            break;
        // Takes the unmasked TD from the record, so the third level's TA, TB and TC are still
        // picked by TD2's own bits.
        indicator = levels[level][3];
    }
    atr.insert(atr.end(), historical.begin(), historical.end());
    if (protocolOtherThanT0) {
        uint8_t tck = 0;
        // TCK covers everything from T0 on and leaves out TS, hence the start at 1. It is added
        // only when a protocol other than T=0 is indicated.
        for (size_t i = 1; i < atr.size(); ++i)
            tck ^= atr[i];
        atr.push_back(tck);
    }
    return atr;
}

std::string Driver::tpduBytes(const TPDUHeader& header, const std::vector<uint8_t>* data)
{
    // P3 is sent as the header gives it and is not derived from data, so the caller must keep the
    // two in step.
    std::string bytes{char(header.cla), char(header.ins), char(header.p1), char(header.p2), char(header.p3)};
    if (data)
        bytes += textOf(*data);
    return bytes;
}

std::string Driver::apduBytes(const APDUHeader& header, const std::vector<uint8_t>* data)
{
    std::string bytes{char(header.cla), char(header.ins), char(header.p1), char(header.p2)};
    // A zero lc leaves the length byte out, giving a command without a data field; lc must match
    // the size of data.
    if (header.lc != 0)
        bytes.push_back(char(header.lc & 0xFF));
    if (data)
        bytes += textOf(*data);
    if (header.hasLe)
        bytes.push_back(char(header.le & 0xFF));
    return bytes;
}

// ---- device ------------------------------------------------------------------

bool Driver::open(const std::string&, int, std::string* error)
{
    // The firmware is read only after the field reset succeeded, and the text is kept for info().
    if (!m_reader.resetField() || !m_reader.getReaderFWVersion(&m_firmware)) {
        if (error)
            *error = "Could not initialize device : " + std::to_string(int(m_reader.getLastError()));
        return false;
    }
    m_reader.highlightLeds(0);
    return true;
}

bool Driver::close()
{
    // Both results are ignored and the contact slots are not touched; those are closed by
    // ISO7816_powerOff.
    m_reader.resetField();
    m_reader.powerOffField();
    return true;
}

NFC::Driver::Info Driver::info() const
{
    Info info;
    info.type = Local;
    info.manufacturer = Manufacturer;
    info.model = Model;
    info.firmware = m_firmware;
    info.leds = Leds;
    info.slots = Slots;
    info.deviceUID = "n/a";
    return info;
}

bool Driver::status()
{
    return m_reader.checkHardware();
}

bool Driver::reset()
{
    return m_reader.reboot();
}

bool Driver::setLEDs(uint8_t mask)
{
    m_reader.highlightLeds(ledMask(mask));
    return true;
}

bool Driver::beep(uint8_t, uint16_t frequency, uint16_t onMs, uint16_t)
{
    m_reader.beep(frequency, onMs);
    return true;
}

bool Driver::enableRF()
{
    // Only the power-on decides the result; a failed reset does not stop it.
    m_reader.resetField();
    return m_reader.powerOnField();
}

bool Driver::disableRF()
{
    return m_reader.powerOffField();
}

// ---- contactless -------------------------------------------------------------

bool Driver::searchTag(int& type, std::vector<uint8_t>& uid, std::vector<uint8_t>& ats, int timeoutMs)
{
    // The maximum is taken while the value is still signed: 0 or -1 becomes 50 ms, whereas a
    // negative number cast first would become a huge wait.
    const uint32_t wait = uint32_t(std::max(timeoutMs, MinSearchMs));
    std::string uidText;
    std::string atsText;
    uint32_t cardType = 0;
    if (!m_reader.waitCard(ALL_CARD_TYPES, &uidText, &atsText, &cardType, wait, false))
        return false;
    // The outputs are written only after a card was found; ats must be converted before tagType,
    // which compares it.
    uid = bytesOf(uidText);
    ats = bytesOf(atsText);
    type = tagType(cardType, ats);
    return true;
}

bool Driver::ISO14443_checkPresence()
{
    std::string answer;
    // An empty block is exchanged just to see whether the card replies; the reply itself is
    // dropped.
    return m_layer4.exchangeTPDU(std::string(), &answer);
}

bool Driver::ISO14443_TDX3(const std::vector<uint8_t>& send, std::vector<uint8_t>& received)
{
    // The length is given in bits, so 4 bytes are announced as 32.
    nfc::CISOLayer3::ExchangeData frame{textOf(send), uint32_t(8 * send.size())};
    nfc::CISOLayer3::ExchangeParams params;
    // CRC handling is off in both directions because the frames carry their own: exchange3 in
    // CardCommands.cpp appends CRC_A and checks the one received.
    params.txCrc = 0;
    params.rxCrc = 0;
    params.parity = 1;
    params.timeoutMs = TDX3_TIMEOUT_MS;
    nfc::CISOLayer3::ExchangeData answer;
    if (!m_layer3.transparentExchange(frame, params, &answer))
        return false;
    received = bytesOf(answer.data);
    return true;
}

bool Driver::ISO14443_TDX4(const std::vector<uint8_t>& send, std::vector<uint8_t>& received)
{
    std::string answer;
    if (!m_layer4.exchangeTPDU(textOf(send), &answer))
        return false;
    received = bytesOf(answer);
    return true;
}

// ---- contact slots -----------------------------------------------------------

Driver::ClockFreq Driver::slotClock(int slot) const
{
    return slot >= 0 && slot < Slots ? m_clocks[size_t(slot)] : Clock19;
}

std::shared_ptr<hal::CSmartCard> Driver::getSAM(int slot)
{
    // A held card is returned as it is, without a new reset, so its state carries over between
    // commands.
    if (const auto it = m_openSlots.find(slot); it != m_openSlots.end())
        return it->second;
    auto card = std::make_shared<hal::CSmartCard>(platformSlot(slot));
    // The steps run in this order and stop at the first failure; the clock is set before the reset
    // so that the card starts under it.
    if (!card->runSmartcardDispatcher(true) || !card->open() || !card->setClock(slotClock(slot)) ||
        !card->reset(true)) {
        Log::error("ERROR: %s : %d", "getSAM", card->getLastError());
        return nullptr;
    }
    // Stored only after every step succeeded, so a failed slot is tried again on the next call.
    m_openSlots[slot] = card;
    return card;
}

int Driver::ISO7816_slotState(int slot)
{
    // Asking for the state is not passive: a slot not yet open is opened and its card reset.
    return getSAM(slot) ? SlotPoweredOn : SlotEmpty;
}

bool Driver::ISO7816_powerOn(int slot, std::vector<uint8_t>* atr)
{
    if (const auto card = getSAM(slot)) {
        // Always a fresh opening and reset.
        card->close();
        // Without this erase the next getSAM would hand back the card just closed instead of
        // opening it again.
        m_openSlots.erase(slot);
    } else {
        return false;
    }
    const auto card = getSAM(slot);
    if (!card)
        return false;
    if (!atr)
        return true;
    hal::CSmartCard::CardATR record{};
    if (!card->getATR(&record))
        return false;
    *atr = convertATR(record);
    return true;
}

bool Driver::ISO7816_powerOff(int slot)
{
    if (const auto card = getSAM(slot)) {
        card->close();
        m_openSlots.erase(slot);
    }
    return true;
}

bool Driver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    ClockFreq clock = slotClock(slot);
    if (settings.clockFrequency != CommSettings::KeepClock) {
        const std::optional<ClockFreq> mapped = clockOf(settings.clockFrequency);
        if (!mapped) {
            Log::error("ERROR: %s : frequency too low", "ISO7816_setCommSettings");
            return false;
        }
        clock = *mapped;
    }
    // Stored before getSAM, which reads it when opening; the setting also stays for a later
    // opening if no card answers now.
    if (slot >= 0 && slot < Slots)
        m_clocks[size_t(slot)] = clock;
    // Must be read before getSAM, which adds the entry. A card opened just now already has the new
    // clock, while one held before still needs setClock and a reset.
    const bool wasOpen = m_openSlots.count(slot) != 0;
    const auto card = getSAM(slot);
    if (!card)
        return false;
    if (!wasOpen)
        return true;
    return card->setClock(clock) && card->reset(true);
}

bool Driver::ISO7816_transceive(int slot, const std::vector<uint8_t>& send, std::vector<uint8_t>& received)
{
    const auto card = getSAM(slot);
    if (!card)
        return false;
    std::string reply;
    if (!card->command(textOf(send), &reply)) {
        Log::error("ERROR: %s : %d", "ISO7816_transceive", card->getLastError());
        return false;
    }
    // The reply is passed on whole, with the status word still at its end.
    received = bytesOf(reply);
    return true;
}

bool Driver::exchange(const char* operation, int slot, const std::string& command, std::vector<uint8_t>* response,
                      int& sw)
{
    const auto card = getSAM(slot);
    if (!card)
        return false;
    std::string reply;
    if (!card->command(command, &reply)) {
        Log::error("ERROR: %s : %d", operation, card->getLastError());
        return false;
    }
    // Without a status word the card's answer is no answer.
    if (reply.size() < 2) {
        Log::error("ERROR: %s : reply of %zu bytes has no status word", operation, reply.size());
        return false;
    }
    // The casts keep bytes from 0x80 up from turning negative where char is signed: 90 00 gives
    // 0x9000. Any status word counts as a completed exchange, so callers must check sw themselves.
    sw = uint8_t(reply[reply.size() - 2]) << 8 | uint8_t(reply[reply.size() - 1]);
    if (response)
        response->assign(reply.begin(), reply.end() - 2);
    return true;
}

bool Driver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const std::vector<uint8_t>* command,
                                  std::vector<uint8_t>* response, int& sw)
{
    return exchange("ISO7816_exchangeTPDU", slot, tpduBytes(header, command), response, sw);
}

bool Driver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const std::vector<uint8_t>* command,
                                  std::vector<uint8_t>* response, int& sw)
{
    return exchange("ISO7816_exchangeAPDU", slot, apduBytes(header, command), response, sw);
}

} // namespace DedadLocal
