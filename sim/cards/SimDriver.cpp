/*
 * Answers the NFC driver interface from simulated cards held in memory. An operation passes
 * through a gate first: field exchanges need the reader open, RF on and a card selected by
 * searchTag, slot exchanges an open reader and a powered slot. Past the gate, fieldExchange and
 * exchangeWithSlot count the traffic, ask lost() whether the script swallows the command or the
 * answer, and hand the bytes to the card. The usual order is open, enableRF, searchTag and then
 * exchanges; closing, switching RF off or changing the card undoes the selection. Methods call
 * each other while holding the mutex, which works because it is recursive.
 */
#include "cards/SimDriver.h"

#include "cards/UltralightCommands.h"

#include <chrono>
#include <utility>

namespace sim {

namespace {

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
    // Must come before the general 0x20 test, which would match as well: SAK 0x20 with ATQA 0x0344
    // gives 0x0100, while SAK 0x20 with ATQA 0x0044 falls through to 0x0001.
    if (sak == 0x20 && atqa == 0x0344)
        return 0x0100;  // DESFire
    if (sak & 0x20)
        return 0x0001;  // other ISO 14443-4
    return 0x8000;
}

} // namespace

// A negative count gives no slots. The vector is not resized later, so this fixes the valid slot
// range.
SimDriver::SimDriver(int slots) : m_slots(static_cast<size_t>(slots > 0 ? slots : 0)) {}

// f may call the driver's other methods, since the recursive mutex lets the same thread lock
// again.
void SimDriver::withLock(const std::function<void()>& f) const
{
    Lock lock(m_mutex);
    f();
}

void SimDriver::setOpenFails(bool fails)
{
    Lock lock(m_mutex);
    m_openFails = fails;
}

// Coming back only permits a later open(); it does not restore the session that close() ended.
void SimDriver::setPresent(bool present)
{
    Lock lock(m_mutex);
    m_present = present;
    if (!present)
        close();
}

void SimDriver::setSearchWaits(bool waits)
{
    Lock lock(m_mutex);
    m_searchWaits = waits;
}

// The new card starts unselected, so exchanges fail until searchTag runs again. A null card leaves
// the field empty, and a waiting search then goes on waiting.
void SimDriver::enter(std::shared_ptr<ContactlessCard> card)
{
    Lock lock(m_mutex);
    m_card = std::move(card);
    m_selected = false;
    if (m_card)
        m_card->reset();
    m_cardEntered.notify_all();
}

void SimDriver::leave()
{
    Lock lock(m_mutex);
    // This drops the driver's reference to the card; it is not the card's own reset().
    m_card.reset();
    m_selected = false;
}

// The selection is kept, so exchanges go on without a new search.
void SimDriver::changeUid(const Bytes& uid)
{
    Lock lock(m_mutex);
    if (m_card)
        m_card->setUid(uid);
}

// All four loss scripts share one countdown, so a later call replaces an earlier one, and 0
// disarms it. Clearing m_dropCommand makes the countdown apply to slot exchanges and field
// exchanges alike.
void SimDriver::dropExchange(size_t k)
{
    Lock lock(m_mutex);
    m_dropCountdown = k;
    m_dropKind = Loss::Command;
    m_dropCommand.reset();
}

void SimDriver::loseAnswer(size_t k)
{
    Lock lock(m_mutex);
    m_dropCountdown = k;
    m_dropKind = Loss::Answer;
    m_dropCommand.reset();
}

void SimDriver::dropCommand(uint8_t command, size_t n)
{
    Lock lock(m_mutex);
    dropExchange(n);
    // Set after dropExchange, which clears it; in the reverse order the countdown would run on
    // every exchange instead of those carrying this command.
    m_dropCommand = command;
}

void SimDriver::loseAnswerTo(uint8_t command, size_t n)
{
    Lock lock(m_mutex);
    loseAnswer(n);
    m_dropCommand = command;
}

void SimDriver::tearWriteAt(uint8_t page)
{
    Lock lock(m_mutex);
    m_tearPage = page;
}

void SimDriver::insert(int slot, std::shared_ptr<ContactCard> card)
{
    Lock lock(m_mutex);
    if (slot < 0 || slot >= ISO7816_slots())
        return;
    // Replaces the whole slot, so the new card starts unpowered and without the settings made for
    // the previous one.
    m_slots[static_cast<size_t>(slot)] = Slot{std::move(card), false, std::nullopt};
}

void SimDriver::eject(int slot)
{
    Lock lock(m_mutex);
    if (slot >= 0 && slot < ISO7816_slots())
        m_slots[static_cast<size_t>(slot)] = Slot{};
}

uint8_t SimDriver::leds() const
{
    Lock lock(m_mutex);
    return m_leds;
}

int SimDriver::beeps() const
{
    Lock lock(m_mutex);
    return m_beeps;
}

bool SimDriver::rfOn() const
{
    Lock lock(m_mutex);
    return m_rf;
}

std::vector<uint8_t> SimDriver::ledLog() const
{
    Lock lock(m_mutex);
    return m_ledLog;
}

std::vector<bool> SimDriver::rfLog() const
{
    Lock lock(m_mutex);
    return m_rfLog;
}

std::vector<SimDriver::Beep> SimDriver::beepLog() const
{
    Lock lock(m_mutex);
    return m_beepLog;
}

SimDriver::Counters SimDriver::counters() const
{
    Lock lock(m_mutex);
    return m_counters;
}

void SimDriver::resetCounters()
{
    Lock lock(m_mutex);
    m_counters = Counters{};
}

// Gives nullopt both for a slot out of range and for one whose settings were not set since its
// last insert or eject. Powering off or closing keeps them.
std::optional<NFC::Driver::CommSettings> SimDriver::commSettings(int slot) const
{
    Lock lock(m_mutex);
    if (slot < 0 || slot >= ISO7816_slots())
        return std::nullopt;
    return m_slots[static_cast<size_t>(slot)].settings;
}

bool SimDriver::open(const std::string&, int, std::string* error)
{
    Lock lock(m_mutex);
    // Opening starts from the closed state even if the reader was open: RF is off and slots are
    // unpowered afterwards, and a failed open leaves it closed.
    close();
    if (!m_present || m_openFails) {
        if (error)
            *error = m_present ? "simulated reader does not answer" : "simulated reader is not connected";
        return false;
    }
    m_open = true;
    return true;
}

bool SimDriver::isOpen() const
{
    Lock lock(m_mutex);
    return m_open;
}

bool SimDriver::status()
{
    Lock lock(m_mutex);
    return m_open;
}

int SimDriver::ISO7816_slots() const
{
    Lock lock(m_mutex);
    return static_cast<int>(m_slots.size());
}

// Inserted cards and their settings stay in the slots; only power is lost. Unlike disableRF, this
// neither resets the card in the field nor adds to m_rfLog.
bool SimDriver::close()
{
    Lock lock(m_mutex);
    m_open = false;
    m_rf = false;
    m_selected = false;
    for (auto& slot : m_slots)
        slot.powered = false;
    return true;
}

NFC::Driver::Info SimDriver::info() const
{
    Lock lock(m_mutex);
    Info info;
    info.type = Local;
    info.manufacturer = m_manufacturer;
    info.model = m_model;
    info.firmware = m_open ? m_firmware : "";
    info.leds = 4;
    info.slots = ISO7816_slots();
    info.deviceUID = "n/a";
    return info;
}

// Ends the field session through disableRF but leaves the reader open and the slots powered.
bool SimDriver::reset()
{
    Lock lock(m_mutex);
    if (!m_open)
        return false;
    disableRF();
    return true;
}

bool SimDriver::setLEDs(uint8_t mask)
{
    Lock lock(m_mutex);
    if (!m_open)
        return false;
    m_leds = mask;
    m_ledLog.push_back(mask);
    return true;
}

bool SimDriver::beep(uint8_t volume, uint16_t frequency, uint16_t onMs, uint16_t offMs)
{
    Lock lock(m_mutex);
    if (!m_open)
        return false;
    ++m_beeps;
    m_beepLog.push_back(Beep{volume, frequency, onMs, offMs});
    return true;
}

// The masks have no effect: searchTag reports whatever card is in the field.
bool SimDriver::setTagTypes(uint32_t, uint32_t)
{
    Lock lock(m_mutex);
    return m_open;
}

bool SimDriver::enableRF()
{
    Lock lock(m_mutex);
    if (!m_open)
        return false;
    m_rf = true;
    m_rfLog.push_back(true);
    return true;
}

bool SimDriver::disableRF()
{
    Lock lock(m_mutex);
    if (!m_open)
        return false;
    m_rf = false;
    m_rfLog.push_back(false);
    // Without the field the card loses its state, so it is reset and has to be found by searchTag
    // again after enableRF.
    m_selected = false;
    if (m_card)
        m_card->reset();
    return true;
}

bool SimDriver::searchTag(int& tagType, Bytes& uid, Bytes& ats, int timeoutMs)
{
    Lock lock(m_mutex);
    // Cleared before anything can fail, so an unsuccessful search also ends the earlier selection.
    // The output arguments are then left as they were.
    m_selected = false;
    // The wait releases the mutex so that another thread can call enter(). It releases one level
    // only, so a caller that already holds the lock, as inside withLock, would keep enter() out
    // until the time limit.
    if (m_searchWaits && timeoutMs > 0 && m_open && m_rf && !m_card)
        m_cardEntered.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return m_card || !m_open || !m_rf; });
    // Checked again because the wait may have timed out, or the state may have changed while the
    // mutex was released.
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

// Takes no lock itself; callers must hold it.
bool SimDriver::fieldReady() const
{
    return m_open && m_rf && m_card && m_selected;
}

SimDriver::Loss SimDriver::lost(const Bytes& send, bool field)
{
    // With a command filter, slot exchanges and other commands return before the countdown and so
    // do not use it up.
    if (m_dropCommand) {
        if (!field)
            return Loss::None;
        if (commandCode(send) != *m_dropCommand)
            return Loss::None;
    }
    // The zero test comes first so that an idle countdown is not decremented and wrapped. With k =
    // 3, two exchanges pass (3 to 2, 2 to 1) and the third reaches 0 and is lost; the countdown
    // then stays at 0, so a script fires once.
    if (m_dropCountdown == 0 || --m_dropCountdown != 0)
        return Loss::None;
    return m_dropKind;
}

bool SimDriver::ISO14443_checkPresence()
{
    Lock lock(m_mutex);
    return fieldReady();
}

bool SimDriver::fieldExchange(const Bytes& send, Bytes& received,
                              const std::function<std::optional<Bytes>()>& exchange)
{
    Lock lock(m_mutex);
    received.clear();
    if (!fieldReady())
        return false;
    // Logged and counted before the loss is decided, so a dropped command still appears in
    // sentFrames and the counters. A call refused by fieldReady appears in neither and does not
    // advance the countdown.
    m_sent.push_back(send);
    ++m_counters.cardExchanges;
    m_counters.cardBytes += send.size();
    const Loss loss = lost(send, true);
    if (loss == Loss::Command)
        return false;
    // Runs even when the answer is to be lost, so the card's state moves on while the caller sees
    // a failure and an empty received.
    const auto answer = exchange();
    if (!answer || loss == Loss::Answer)
        return false;
    received = *answer;
    m_counters.cardBytes += received.size();
    return true;
}

bool SimDriver::ISO14443_TDX3(const Bytes& send, Bytes& received)
{
    return fieldExchange(send, received, [&]() -> std::optional<Bytes> {
        // Reached only if the command itself was not dropped, so a dropped write leaves the tear
        // armed. It is disarmed on use, and the card must be selected again afterwards.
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
    Lock lock(m_mutex);
    if (!fieldReady())
        return false;
    ats = m_card->ats();
    return true;
}

bool SimDriver::ISO14443_getATQA(uint16_t& atqa)
{
    Lock lock(m_mutex);
    if (!fieldReady())
        return false;
    atqa = m_card->atqa();
    return true;
}

bool SimDriver::ISO14443_getSAK(uint8_t& sak)
{
    Lock lock(m_mutex);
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
    Lock lock(m_mutex);
    // A closed reader reports its slots as empty even with cards inserted. The power and settings
    // calls rely on this one test for open state, slot range and card presence.
    if (!m_open || slot < 0 || slot >= ISO7816_slots())
        return SlotEmpty;
    const Slot& s = m_slots[static_cast<size_t>(slot)];
    if (!s.card)
        return SlotEmpty;
    return s.powered ? SlotPoweredOn : SlotPoweredOff;
}

bool SimDriver::ISO7816_powerOn(int slot, Bytes* atr)
{
    Lock lock(m_mutex);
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
    Lock lock(m_mutex);
    if (ISO7816_slotState(slot) == SlotEmpty)
        return false;
    m_slots[static_cast<size_t>(slot)].powered = false;
    return true;
}

bool SimDriver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    Lock lock(m_mutex);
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
    Lock lock(m_mutex);
    Slot* s = poweredSlot(slot);
    if (!s)
        return false;
    const Loss loss = lost(send, false);
    if (loss == Loss::Command)
        return false;
    // The card processes the request before a lost answer is cleared. An empty answer counts as
    // failure, and these transfers are not added to the SAM counters.
    received = s->card->pps(send);
    if (loss == Loss::Answer)
        received.clear();
    return !received.empty();
}

bool SimDriver::exchangeWithSlot(int slot, const Bytes& commandApdu, Bytes* response, int& sw)
{
    Lock lock(m_mutex);
    Slot* s = poweredSlot(slot);
    if (!s)
        return false;
    ++m_counters.samApdus;
    m_counters.samBytes += commandApdu.size();
    const Loss loss = lost(commandApdu, false);
    if (loss == Loss::Command)
        return false;
    const Bytes answer = s->card->apdu(commandApdu);
    if (loss == Loss::Answer)
        return false;
    m_counters.samBytes += answer.size();
    // The last two bytes are the status word, so a shorter answer is a failure. An answer of 01 02
    // 90 00 gives response 01 02 and sw 0x9000; response and sw stay untouched on failure.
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
    // P3 is sent as given, not derived from the command's length.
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
        // One length byte, so the data must not exceed 255 bytes; 16 bytes give 0x10.
        apdu.push_back(static_cast<uint8_t>(command->size()));
        apdu.insert(apdu.end(), command->begin(), command->end());
    }
    if (header.hasLe)
        apdu.push_back(static_cast<uint8_t>(header.le));
    return exchangeWithSlot(slot, apdu, response, sw);
}

void SimDriver::setIdentity(const std::string& manufacturer, const std::string& model, const std::string& firmware)
{
    Lock lock(m_mutex);
    m_manufacturer = manufacturer;
    m_model = model;
    m_firmware = firmware;
}

void SimDriver::setFirmwareScript(FirmwareScript script)
{
    Lock lock(m_mutex);
    m_firmwareScript = std::move(script);
}

bool SimDriver::updateFirmware(const std::string& path, bool& rebootRequired, const Progress& progress)
{
    FirmwareScript script;
    {
        Lock lock(m_mutex);
        // Copied under the lock and run outside it, so other threads can use the driver during the
        // transfer and a script replaced meanwhile does not affect this run.
        script = m_firmwareScript;
    }
    // Without a script the simulated reader has no firmware to replace.
    return script && script(path, rebootRequired, progress);
}

} // namespace sim
