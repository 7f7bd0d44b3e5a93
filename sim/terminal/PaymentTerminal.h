#pragma once
// A payment terminal on the master side of a pseudo-terminal: the server end
// of the Z2151 serial protocol in front of simulated cards (one contactless
// card in the field, contact cards such as SAMs in four slots).
//
// It frames, checks and builds its messages itself. A request whose integer
// items are not as wide as the protocol gives them, or whose APDU Lc does not
// count its data, is answered with result 5 (a bad parameter), so a client
// that gets the layout wrong fails here as on the line. Like the real terminal
// it listens at one line speed only: a request that arrives while the line
// (the pty slave's termios speed) is set to another speed gets no answer, so
// a client has to find the speed. SetConfig moves it to a new speed after
// the reply. The "rz" with which a ZMODEM sender opens a transfer hands the
// line to the zmodem.js receiver; the received package is checked and the
// result goes back as one Z2151 reply.
#include "common/SimCard.h"

#include "PtyPair.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class PaymentTerminal {
public:
    static constexpr int Slots = 4;

    struct Options {
        unsigned baud = 57600;
        std::string version = "2.4.1";
        std::string model = "PT-200";
        std::string manufacturer = "Dedad";
        std::string device = "/dev/ttyS1";
        int leds = 4;
        // Where received packages land; empty: firmware transfers fail (6).
        std::string firmwareDir;
        bool rebootAfterInstall = true;
        // After a restart (an install that asks for one, or Reboot) the
        // terminal answers nothing for this long, as it boots (none: the
        // restart is instant).
        std::chrono::milliseconds restartSilence{0};
        // Delay each reply by the time request and reply take on a line at
        // the current speed (10 bit times per byte).
        bool emulateLineTime = false;
        // A search with RF on and no card in the field takes the search
        // time asked (ending early when a card enters), as a reader does;
        // off: "no tag" at once.
        bool searchWaits = false;
    };

    struct Beep {
        int frequency = 0;
        int duration = 0;
    };

    explicit PaymentTerminal(testsupport::PtyPair& line);
    PaymentTerminal(testsupport::PtyPair& line, Options options);
    ~PaymentTerminal();
    PaymentTerminal(const PaymentTerminal&) = delete;
    PaymentTerminal& operator=(const PaymentTerminal&) = delete;

    // --- script -------------------------------------------------------------
    void enter(std::shared_ptr<ContactlessCard> card);
    void leave();
    void insert(int slot, std::shared_ptr<ContactCard> card);
    void eject(int slot);
    void setHardwareStatus(int code);
    // Ping is answered with this result (3: a server without Ping).
    void setPingResult(int result);
    // Every Beep is answered with this result.
    void setBeepResult(int result);
    // The next `count` replies (firmware results included) go out as these
    // raw bytes instead (nothing: silence); the requests still take effect.
    void replaceReplies(std::vector<uint8_t> raw, int count = 1);
    // These bytes go out before every reply from now on.
    void setNoise(std::vector<uint8_t> noise);
    // Answers nothing at all (a terminal switched off).
    void setSilent(bool silent);
    // The n-th exchange with the card in the field from now that carries
    // `command` (see commandCode) fails: lost on its way to the card, or,
    // with afterCard, carried out by the card and its answer lost.
    void loseExchange(uint8_t command, size_t n, bool afterCard);

    // --- inspection ---------------------------------------------------------
    // Runs f while no command is being handled, so a test can look at the
    // cards without racing the terminal's thread.
    void withLock(const std::function<void()>& f) const;
    unsigned baud() const;
    // Command codes of the requests answered (or replaced), in order.
    std::vector<int> commands() const;
    std::vector<Beep> beeps() const;
    uint8_t leds() const;
    bool rfOn() const;
    // Request items of the last SetConfig: baud and flow control.
    std::optional<std::pair<unsigned, int>> lastSetConfig() const;
    std::optional<int> clockFrequency(int slot) const;
    // File name and content of the last package installed.
    std::optional<std::pair<std::string, std::vector<uint8_t>>> installed() const;
    // Frames read and written since start (valid frames only).
    size_t framesIn() const { return m_framesIn; }
    // Frames that came while the terminal was restarting (left unanswered).
    size_t framesWhileRestarting() const { return m_framesWhileRestarting; }
    size_t framesOut() const { return m_framesOut; }
    // Bytes of those frames, and everything written on the line in reply.
    size_t bytesIn() const { return m_bytesIn; }
    size_t bytesOut() const { return m_bytesOut; }

private:
    struct Item;
    struct Request;
    using Reply = std::vector<Item>;
    struct SlotState {
        std::shared_ptr<ContactCard> card;
        bool powered = false;
        std::optional<int> clock;
    };
    using Handler = int (PaymentTerminal::*)(Request&, Reply&);
    struct Route {
        int command;
        Handler handler;
    };
    static const Route ROUTES[];

    void run();
    void scan(std::vector<uint8_t>& buffer);
    void handleFrame(const std::vector<uint8_t>& payload, size_t frameSize);
    void handleZmodem();
    void send(int result, const Reply& reply, size_t requestSize);
    void writeLine(const std::vector<uint8_t>& bytes);
    bool atOwnSpeed() const;
    bool restarting() const;
    // Goes silent for the restart time (called with the mutex held).
    void restart();

    int onGetInfo(Request&, Reply&);
    int onGetStatus(Request&, Reply&);
    int onGetConfig(Request&, Reply&);
    int onSetConfig(Request&, Reply&);
    int onBeep(Request&, Reply&);
    int onSetLEDs(Request&, Reply&);
    int onReboot(Request&, Reply&);
    int onPing(Request&, Reply&);
    int onSetTagTypes(Request&, Reply&);
    int onEnableRF(Request&, Reply&);
    int onDisableRF(Request&, Reply&);
    int onSearchTag(Request&, Reply&);
    int onCheckPresence(Request&, Reply&);
    int onTDX3(Request&, Reply&);
    int onTDX4(Request&, Reply&);
    int onGetSlotStatus(Request&, Reply&);
    int onPowerOn(Request&, Reply&);
    int onPowerOff(Request&, Reply&);
    int onSetComSettings(Request&, Reply&);
    int onTransceive(Request&, Reply&);
    int onExchangeTPDU(Request&, Reply&);
    int onExchangeAPDU(Request&, Reply&);
    // Slot item checks: 4 when missing, 5 when out of range.
    int slotOf(Request& request, SlotState*& slot);
    // Waits (releasing the lock) for what a search with no card asks.
    void awaitSearch(std::unique_lock<std::mutex>& lock, const Request& request);
    int cardExchange(SlotState& slot, const Bytes& command, Reply& reply);
    // One exchange with the card in the field, unless the script loses it.
    int fieldExchange(const Bytes& frame, const std::function<std::optional<Bytes>()>& exchange, Reply& reply);

    testsupport::PtyPair& m_line;
    Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_cardEntered;  // a card entered, or stopping
    std::shared_ptr<ContactlessCard> m_card;
    bool m_selected = false;
    SlotState m_slots[Slots];
    unsigned m_baud;
    int m_flowControl = 0;
    int m_hardwareStatus = 0;
    int m_pingResult = 0;
    int m_beepResult = 0;
    bool m_rf = false;
    bool m_silent = false;
    struct {
        uint8_t command = 0;
        size_t countdown = 0;  // 0: nothing scripted
        bool afterCard = false;
    } m_loss;
    std::chrono::steady_clock::time_point m_bootedAt{};  // silent until then
    uint8_t m_leds = 0;
    std::vector<uint8_t> m_replacement;
    int m_replacements = 0;
    std::vector<uint8_t> m_noise;
    std::vector<int> m_commands;
    std::vector<Beep> m_beeps;
    std::optional<std::pair<unsigned, int>> m_lastSetConfig;
    std::optional<std::pair<std::string, std::vector<uint8_t>>> m_installed;
    std::atomic<size_t> m_framesIn{0};
    std::atomic<size_t> m_framesWhileRestarting{0};
    std::atomic<size_t> m_framesOut{0};
    std::atomic<size_t> m_bytesIn{0};
    std::atomic<size_t> m_bytesOut{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace sim
