#include "cards/SimDriver.h"

#include <utility>

namespace sim {

namespace {

constexpr uint8_t cmdWrite = 0xA2;

// Tag type codes a reader reports, from what the card answers to selection.
int tagTypeOf(const ContactlessCard& card)
{
    const uint8_t sak = card.sak();
    const uint16_t atqa = card.atqa();
    if (sak == 0x00)
        return 0x0040;  // Ultralight family
    if (sak == 0x08)
        return 0x0004;  // Classic 1K
    if (sak == 0x18)
        return 0x0008;  // Classic 4K
    if (sak == 0x09)
        return 0x0080;  // Classic Mini
    if (sak == 0x20 && atqa == 0x0344)
        return 0x0100;  // DESFire
    if (sak & 0x20)
        return 0x0001;  // other ISO 14443-4
    return 0x8000;
}

} // namespace

SimDriver::SimDriver(int slots) : m_slots(static_cast<size_t>(slots > 0 ? slots : 0)) {}

void SimDriver::enter(std::shared_ptr<ContactlessCard> card)
{
    m_card = std::move(card);
    m_selected = false;
    if (m_card)
        m_card->reset();
}

void SimDriver::leave()
{
    m_card.reset();
    m_selected = false;
}

void SimDriver::changeUid(const Bytes& uid)
{
    if (m_card)
        m_card->setUid(uid);
}

void SimDriver::dropExchange(size_t k)
{
    m_dropCountdown = k;
}

void SimDriver::tearWriteAt(uint8_t page)
{
    m_tearPage = page;
}

void SimDriver::insert(int slot, std::shared_ptr<ContactCard> card)
{
    if (slot < 0 || slot >= ISO7816_slots())
        return;
    m_slots[static_cast<size_t>(slot)] = Slot{std::move(card), false, std::nullopt};
}

void SimDriver::eject(int slot)
{
    if (slot >= 0 && slot < ISO7816_slots())
        m_slots[static_cast<size_t>(slot)] = Slot{};
}

std::optional<NFC::Driver::CommSettings> SimDriver::commSettings(int slot) const
{
    if (slot < 0 || slot >= ISO7816_slots())
        return std::nullopt;
    return m_slots[static_cast<size_t>(slot)].settings;
}

bool SimDriver::open(const std::string&, int, std::string* error)
{
    close();
    if (m_openFails) {
        if (error)
            *error = "simulated reader does not answer";
        return false;
    }
    m_open = true;
    return true;
}

bool SimDriver::close()
{
    m_open = false;
    m_rf = false;
    m_selected = false;
    for (auto& slot : m_slots)
        slot.powered = false;
    return true;
}

NFC::Driver::Info SimDriver::info() const
{
    Info info;
    info.type = Local;
    info.manufacturer = "Simulator";
    info.model = "SimDriver";
    info.firmware = m_open ? "1.0" : "";
    info.leds = 4;
    info.slots = ISO7816_slots();
    info.deviceUID = "n/a";
    return info;
}

bool SimDriver::reset()
{
    if (!m_open)
        return false;
    disableRF();
    return true;
}

bool SimDriver::setLEDs(uint8_t mask)
{
    if (!m_open)
        return false;
    m_leds = mask;
    return true;
}

bool SimDriver::beep(uint8_t, uint16_t, uint16_t, uint16_t)
{
    if (!m_open)
        return false;
    ++m_beeps;
    return true;
}

bool SimDriver::setTagTypes(uint32_t, uint32_t)
{
    return m_open;
}

bool SimDriver::enableRF()
{
    if (!m_open)
        return false;
    m_rf = true;
    return true;
}

bool SimDriver::disableRF()
{
    if (!m_open)
        return false;
    m_rf = false;
    m_selected = false;
    if (m_card)
        m_card->reset();
    return true;
}

bool SimDriver::searchTag(int& tagType, Bytes& uid, Bytes& ats, int)
{
    m_selected = false;
    if (!m_open || !m_rf || !m_card)
        return false;
    // Selecting again drops whatever session the card had.
    m_card->reset();
    m_selected = true;
    tagType = tagTypeOf(*m_card);
    uid = m_card->uid();
    ats = m_card->ats();
    return true;
}

bool SimDriver::fieldReady() const
{
    return m_open && m_rf && m_card && m_selected;
}

bool SimDriver::dropped()
{
    if (m_dropCountdown == 0)
        return false;
    return --m_dropCountdown == 0;
}

bool SimDriver::ISO14443_checkPresence()
{
    return fieldReady();
}

bool SimDriver::fieldExchange(const Bytes& send, Bytes& received,
                              const std::function<std::optional<Bytes>()>& exchange)
{
    received.clear();
    if (!fieldReady())
        return false;
    m_sent.push_back(send);
    if (dropped())
        return false;
    const auto answer = exchange();
    if (!answer)
        return false;
    received = *answer;
    return true;
}

bool SimDriver::ISO14443_TDX3(const Bytes& send, Bytes& received)
{
    return fieldExchange(send, received, [&]() -> std::optional<Bytes> {
        if (m_tearPage && send.size() >= 2 && send[0] == cmdWrite && send[1] == *m_tearPage) {
            m_tearPage.reset();
            m_card->interrupt(send);
            m_card->reset();
            m_selected = false;
            return std::nullopt;
        }
        return m_card->transceive(send);
    });
}

bool SimDriver::ISO14443_TDX4(const Bytes& send, Bytes& received)
{
    return fieldExchange(send, received, [&] { return m_card->exchange4(send); });
}

bool SimDriver::ISO14443_getATS(Bytes& ats)
{
    if (!fieldReady())
        return false;
    ats = m_card->ats();
    return true;
}

bool SimDriver::ISO14443_getATQA(uint16_t& atqa)
{
    if (!fieldReady())
        return false;
    atqa = m_card->atqa();
    return true;
}

bool SimDriver::ISO14443_getSAK(uint8_t& sak)
{
    if (!fieldReady())
        return false;
    sak = m_card->sak();
    return true;
}

bool SimDriver::ISO14443_getATQB(Bytes&)
{
    return false;  // type A cards only
}

int SimDriver::ISO7816_slotState(int slot)
{
    if (!m_open || slot < 0 || slot >= ISO7816_slots())
        return SlotEmpty;
    const Slot& s = m_slots[static_cast<size_t>(slot)];
    if (!s.card)
        return SlotEmpty;
    return s.powered ? SlotPoweredOn : SlotPoweredOff;
}

bool SimDriver::ISO7816_powerOn(int slot, Bytes* atr)
{
    if (ISO7816_slotState(slot) == SlotEmpty)
        return false;
    Slot& s = m_slots[static_cast<size_t>(slot)];
    s.card->reset();
    s.powered = true;
    if (atr)
        *atr = s.card->atr();
    return true;
}

bool SimDriver::ISO7816_powerOff(int slot)
{
    if (ISO7816_slotState(slot) == SlotEmpty)
        return false;
    m_slots[static_cast<size_t>(slot)].powered = false;
    return true;
}

bool SimDriver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    if (ISO7816_slotState(slot) == SlotEmpty)
        return false;
    m_slots[static_cast<size_t>(slot)].settings = settings;
    return true;
}

SimDriver::Slot* SimDriver::poweredSlot(int slot)
{
    if (ISO7816_slotState(slot) != SlotPoweredOn)
        return nullptr;
    return &m_slots[static_cast<size_t>(slot)];
}

bool SimDriver::ISO7816_transceive(int slot, const Bytes& send, Bytes& received)
{
    Slot* s = poweredSlot(slot);
    if (!s || dropped())
        return false;
    received = s->card->pps(send);
    return !received.empty();
}

bool SimDriver::exchangeWithSlot(int slot, const Bytes& commandApdu, Bytes* response, int& sw)
{
    Slot* s = poweredSlot(slot);
    if (!s || dropped())
        return false;
    const Bytes answer = s->card->apdu(commandApdu);
    if (answer.size() < 2)
        return false;
    if (response)
        response->assign(answer.begin(), answer.end() - 2);
    sw = answer[answer.size() - 2] << 8 | answer.back();
    return true;
}

bool SimDriver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const Bytes* command, Bytes* response,
                                     int& sw)
{
    Bytes apdu;
    apdu.reserve(5 + (command ? command->size() : 0));
    for (uint8_t b : {header.cla, header.ins, header.p1, header.p2, header.p3})
        apdu.push_back(b);
    if (command)
        apdu.insert(apdu.end(), command->begin(), command->end());
    return exchangeWithSlot(slot, apdu, response, sw);
}

bool SimDriver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* command, Bytes* response,
                                     int& sw)
{
    // Short APDU: Lc and data only when there are data, Le only when asked for.
    Bytes apdu{header.cla, header.ins, header.p1, header.p2};
    if (command && !command->empty()) {
        apdu.push_back(static_cast<uint8_t>(command->size()));
        apdu.insert(apdu.end(), command->begin(), command->end());
    }
    if (header.hasLe)
        apdu.push_back(static_cast<uint8_t>(header.le));
    return exchangeWithSlot(slot, apdu, response, sw);
}

bool SimDriver::updateFirmware(const std::string&, bool&, const Progress&)
{
    return false;  // the simulated reader has no firmware to replace
}

} // namespace sim
