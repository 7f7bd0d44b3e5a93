#pragma once
// A simulated Dedad serial contactless reader on the master side of a
// pseudo-terminal.
//
// Frames both ways are a three-byte header (command, parameter or result,
// data length) and the data. The reader answers the version request, the
// register set-up, the link-speed command (after which it listens at the new
// speed only: a frame is taken only while the line's termios speed is the
// reader's own), card search from the card in its field, card exchanges to
// the card's layer 4, SAM reset and exchange to the contact cards in its four
// slots and the reader-side Calypso operations (command 13); antenna, LEDs,
// end of card and firmware commands are recorded. Silence, the "f" error
// answer, oversized answers and raw replies can be scripted.
//
// The reader runs its own thread; every public member may be called from the
// test thread while it runs.
#include "common/SimCard.h"

#include "PtyPair.h"
#include "TempDir.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class DedadReader {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        unsigned baud = 115200;
        // Data of the version answer; nothing: the reader stays silent.
        std::optional<std::string> version = std::string("\"2.10-7\"");
    };

    // A frame as received: taken is false when it came at another speed
    // than the reader's, which the reader then did not hear.
    struct Frame {
        uint8_t command = 0;
        uint8_t parameter = 0;
        Bytes data;
        Clock::time_point at;
        unsigned baud = 0;
        bool taken = false;
    };

    struct CalypsoCall {
        uint8_t operation;
        Bytes data;
    };

    static constexpr int Slots = 4;
    // Kind bits of the card search answer.
    enum : uint8_t {
        KindIsoA = 0x01,
        KindIsoB = 0x02,
        KindMifare1K = 0x04,
        KindMifare4K = 0x08,
        KindPlus2K = 0x10,
        KindPlus4K = 0x20,
        KindUltralight = 0x40,
    };

    explicit DedadReader(testsupport::PtyPair& line);
    DedadReader(testsupport::PtyPair& line, Options options);
    ~DedadReader();
    DedadReader(const DedadReader&) = delete;
    DedadReader& operator=(const DedadReader&) = delete;

    // --- script -------------------------------------------------------------
    void setVersion(std::optional<std::string> text);
    // The card in the field, found by card search with these kind bits.
    void place(std::shared_ptr<ContactlessCard> card, uint8_t kinds = KindIsoA);
    void clearField();
    // Slots 1 to 4.
    void insert(int slot, std::shared_ptr<ContactCard> card);
    void eject(int slot);
    // Result byte of the register set-up answers.
    void setRegisterResult(uint8_t result);
    // Speed requests are answered but the reader stays at its speed.
    void ignoreSpeedChanges(bool ignore);
    // Answer of a command-13 operation: result byte and data (for the read,
    // the record followed by the card's status word).
    void setCalypsoAnswer(uint8_t operation, uint8_t result, Bytes data);
    // After a download request (8) the line goes to a ZMODEM receiver; the
    // reader then answers the host's get-result read with this result when a
    // file arrived whole (else 1). The upgrade request (9) is answered with
    // the upgrade result.
    void setDownloadResult(uint8_t result);
    void setUpgradeResult(uint8_t result);

    // --- faults -------------------------------------------------------------
    // The next n requests are handled but get no answer.
    void muteNextReplies(int n);
    // Before the next answer, a frame of the same command announcing and
    // carrying this many data bytes goes out.
    void oversizeNextReply(int length);
    // The next SAM exchange is answered with the reader's "f" error.
    void failNextSamExchange();
    // The answer to the next request goes out as these raw bytes instead
    // (also where the reader would have kept quiet).
    void replaceNextReply(Bytes raw);
    // Writes bytes to the line at once.
    void sendRaw(const Bytes& bytes);

    // --- inspection ---------------------------------------------------------
    std::vector<Frame> frames() const;
    // Commands of the frames the reader took, in order.
    std::vector<uint8_t> commands() const;
    std::vector<Bytes> registerSetups() const;
    unsigned speed() const;
    std::optional<bool> antenna() const;
    std::vector<uint8_t> ledCalls() const;
    int endCards() const;
    std::vector<Bytes> cardFrames() const;
    std::vector<Bytes> slotApdus(int slot) const;
    std::vector<int> samResets() const;
    std::vector<CalypsoCall> calypsoCalls() const;
    struct Firmware {
        std::string name;
        Bytes content;
    };
    std::vector<Firmware> firmware() const;
    // Event log of the last ZMODEM receiver (one JSON object per line).
    std::string receiverLog() const;
    void clearLog();
    void withLock(const std::function<void()>& f) const;

private:
    struct Slot {
        std::shared_ptr<ContactCard> card;
        std::vector<Bytes> apdus;
    };

    void run();
    void receive(const uint8_t* data, size_t length);
    void frame(Frame f);
    // The answer to a frame (nothing: silence); called with m_mutex held.
    std::optional<Bytes> handle(const Frame& f);
    std::optional<Bytes> cardSearchAnswer() const;
    void writeAll(const Bytes& bytes);
    void afterReply(const Frame& f);
    void receiveFirmware();

    testsupport::PtyPair& m_line;
    int m_wake = -1;

    mutable std::mutex m_mutex;
    Options m_options;
    unsigned m_speed;
    std::shared_ptr<ContactlessCard> m_card;
    uint8_t m_kinds = KindIsoA;
    bool m_searchPending = false;
    Slot m_slots[Slots + 1];
    uint8_t m_registerResult = 0;
    bool m_ignoreSpeed = false;
    std::map<uint8_t, std::pair<uint8_t, Bytes>> m_calypso;
    int m_mute = 0;
    int m_oversize = 0;
    bool m_failSam = false;
    std::optional<Bytes> m_replace;
    std::vector<Frame> m_frames;
    std::vector<Bytes> m_registers;
    std::optional<bool> m_antenna;
    std::vector<uint8_t> m_leds;
    int m_endCards = 0;
    std::vector<Bytes> m_cardFrames;
    std::vector<int> m_samResets;
    std::vector<CalypsoCall> m_calypsoCalls;
    uint8_t m_downloadResult = 0;
    uint8_t m_upgradeResult = 0;
    std::vector<Firmware> m_firmware;
    std::string m_receiverLog;
    testsupport::TempDir m_firmwareDir;

    // Receive state (reader thread only).
    Bytes m_input;
    Clock::time_point m_inputStart;

    std::mutex m_writeMutex;
    std::thread m_thread;
};

} // namespace sim
