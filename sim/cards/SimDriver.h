#pragma once
// An in-process reader for tests: implements the NFC driver interface over
// simulated cards, one contactless card in the field and one contact card per
// slot, and lets a test script the faults a real reader shows.
//
// Every operation takes the driver's lock, so a test may script and inspect
// the driver while another thread (a card engine) uses it; withLock runs a
// longer script step, such as changing a card, under the same lock.
#include "Common/NFCDriver.h"
#include "common/SimCard.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class SimDriver : public NFC::Driver {
public:
    struct Beep {
        uint8_t volume = 0;
        uint16_t frequency = 0;
        uint16_t onMs = 0;
        uint16_t offMs = 0;
        bool operator==(const Beep&) const = default;
    };

    // Traffic since construction or resetCounters.
    struct Counters {
        size_t cardExchanges = 0;  // ISO 14443 transfers sent to the field
        size_t cardBytes = 0;      // bytes sent to and received from cards
        size_t samApdus = 0;       // APDUs sent to slot cards
        size_t samBytes = 0;       // APDU bytes sent and received (status words included)
    };

    explicit SimDriver(int slots = 2);
    ~SimDriver() = default;

    // Runs f under the driver's lock.
    void withLock(const std::function<void()>& f) const;

    // --- script -----------------------------------------------------------
    void setOpenFails(bool fails);
    // The device goes away (unplugged: closed, status false, every call and
    // every open fail) or comes back (then it can be opened again).
    void setPresent(bool present);
    // A search without a card in the field waits up to its time limit for
    // one to enter, as a real reader does (default: fails at once).
    void setSearchWaits(bool waits);
    // A card enters the field (replacing any other) or leaves it.
    void enter(std::shared_ptr<ContactlessCard> card);
    void leave();
    // The card in the field takes a new UID.
    void changeUid(const Bytes& uid);
    // The k-th exchange from now (1: the next) gets no answer. Exchanges are
    // every ISO 14443 and ISO 7816 transfer.
    // dropExchange: the command is lost on its way, the card never sees it.
    // loseAnswer: the card carries the command out and its answer is lost on
    // the way back (card pulled away, RF noise).
    void dropExchange(size_t k);
    void loseAnswer(size_t k);
    // The same for the n-th exchange with the card in the field from now
    // that carries `command` (see commandCode), whatever other exchanges
    // come between.
    void dropCommand(uint8_t command, size_t n = 1);
    void loseAnswerTo(uint8_t command, size_t n = 1);
    // The next WRITE (0xA2) to this page is interrupted by a field breakdown:
    // the card keeps a half-written page, the exchange fails.
    void tearWriteAt(uint8_t page);
    void insert(int slot, std::shared_ptr<ContactCard> card);
    void eject(int slot);
    // The identity the reader reports (default: "Simulator", "SimDriver", "1.0").
    void setIdentity(const std::string& manufacturer, const std::string& model, const std::string& firmware);
    // What a firmware transfer does (default: refused). The script gets the
    // package path, the reboot flag to set and the progress function.
    using FirmwareScript = std::function<bool(const std::string& path, bool& reboot, const Progress& progress)>;
    void setFirmwareScript(FirmwareScript script);

    // --- inspection -------------------------------------------------------
    // Every frame sent to the field (TDX3 and TDX4) since construction.
    // Not locked: read it under withLock while another thread uses the driver.
    const std::vector<Bytes>& sentFrames() const { return m_sent; }
    uint8_t leds() const;
    int beeps() const;
    bool rfOn() const;
    // Every LED mask set, every RF switch (true: on) and every beep, in order.
    std::vector<uint8_t> ledLog() const;
    std::vector<bool> rfLog() const;
    std::vector<Beep> beepLog() const;
    Counters counters() const;
    void resetCounters();
    std::optional<CommSettings> commSettings(int slot) const;

    // --- NFC::Driver --------------------------------------------------------
    bool open(const std::string& port, int baud, std::string* error) override;
    bool close() override;
    bool isOpen() const override;
    Info info() const override;
    bool status() override;
    bool reset() override;
    bool setLEDs(uint8_t mask) override;
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onMs, uint16_t offMs) override;
    bool setTagTypes(uint32_t lowFrequency, uint32_t highFrequency) override;
    bool enableRF() override;
    bool disableRF() override;
    bool searchTag(int& tagType, Bytes& uid, Bytes& ats, int timeoutMs) override;
    bool ISO14443_checkPresence() override;
    bool ISO14443_TDX3(const Bytes& send, Bytes& received) override;
    bool ISO14443_TDX4(const Bytes& send, Bytes& received) override;
    bool ISO14443_getATS(Bytes& ats) override;
    bool ISO14443_getATQA(uint16_t& atqa) override;
    bool ISO14443_getSAK(uint8_t& sak) override;
    bool ISO14443_getATQB(Bytes& atqb) override;
    int ISO7816_slots() const override;
    int ISO7816_slotState(int slot) override;
    bool ISO7816_powerOn(int slot, Bytes* atr) override;
    bool ISO7816_powerOff(int slot) override;
    bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
    bool ISO7816_transceive(int slot, const Bytes& send, Bytes& received) override;
    bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const Bytes* command, Bytes* response,
                              int& sw) override;
    bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const Bytes* command, Bytes* response,
                              int& sw) override;
    bool updateFirmware(const std::string& path, bool& rebootRequired, const Progress& progress) override;

private:
    struct Slot {
        std::shared_ptr<ContactCard> card;
        bool powered = false;
        std::optional<CommSettings> settings;
    };

    enum class Loss { None, Command, Answer };
    // What the script loses of this exchange (`field`: with the card, else
    // with a slot's card); counts it either way.
    Loss lost(const Bytes& send, bool field);
    bool fieldReady() const;
    // Common path of the field exchanges: checks, log of sent frames, drops.
    bool fieldExchange(const Bytes& send, Bytes& received,
                       const std::function<std::optional<Bytes>()>& exchange);
    Slot* poweredSlot(int slot);
    bool exchangeWithSlot(int slot, const Bytes& commandApdu, Bytes* response, int& sw);

    using Lock = std::unique_lock<std::recursive_mutex>;

    mutable std::recursive_mutex m_mutex;
    std::condition_variable_any m_cardEntered;
    bool m_openFails = false;
    bool m_present = true;
    bool m_searchWaits = false;
    bool m_open = false;
    bool m_rf = false;
    bool m_selected = false;
    std::shared_ptr<ContactlessCard> m_card;
    std::vector<Slot> m_slots;
    std::vector<Bytes> m_sent;
    size_t m_dropCountdown = 0;  // 0: nothing scripted
    Loss m_dropKind = Loss::None;
    std::optional<uint8_t> m_dropCommand;  // counts only exchanges carrying it
    std::optional<uint8_t> m_tearPage;
    uint8_t m_leds = 0;
    int m_beeps = 0;
    std::vector<uint8_t> m_ledLog;
    std::vector<bool> m_rfLog;
    std::vector<Beep> m_beepLog;
    Counters m_counters;
    std::string m_manufacturer = "Simulator";
    std::string m_model = "SimDriver";
    std::string m_firmware = "1.0";
    FirmwareScript m_firmwareScript;
};

} // namespace sim
