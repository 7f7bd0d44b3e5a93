#pragma once
// A simulated Elatec TWN reader on the master side of a pseudo-terminal.
//
// It speaks the reader's simple protocol in one of its four framings (binary
// or hexadecimal text, with or without a CRC-16/MCRF4XX) and stays silent on
// frames it cannot take (wrong framing, bad CRC), as the reader does, which is
// what framing detection relies on. Tag search is answered from the card
// placed in its field; layer-4 exchanges go to the card's exchange4, layer-3
// frames to its transceive. Two contact slots route APDUs and PPS requests to
// contact cards. LED, beeper and settings calls are recorded for inspection,
// and late replies, lost replies, bad CRCs and noise can be asked for.
//
// The reader runs its own thread; every public member may be called from the
// test thread while it runs.
#include "common/SimCard.h"

#include <chrono>
#include <condition_variable>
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

class ElatecReader {
public:
    enum class Framing { Binary, BinaryCRC, Ascii, AsciiCRC };

    struct Call {
        uint16_t function;
        Bytes parameters;
    };
    struct LedCall {
        uint16_t function; // 0x0410 init, 0x0412 off, 0x0413 toggle
        uint8_t mask;
    };
    struct BlinkCall {
        uint8_t mask;
        uint16_t onMs;
        uint16_t offMs;
    };
    struct BeepCall {
        uint8_t volume;
        uint16_t frequency;
        uint16_t onMs;
        uint16_t offMs;
    };

    static constexpr int Slots = 2;
    // Result byte of calls the reader does not know or cannot parse.
    static constexpr uint8_t ErrorResult = 0x01;

    // masterFd: the master side of a pty (not owned; stays open while the
    // reader runs).
    ElatecReader(int masterFd, Framing framing);
    ~ElatecReader();
    ElatecReader(const ElatecReader&) = delete;
    ElatecReader& operator=(const ElatecReader&) = delete;

    // --- identity ---------------------------------------------------------
    void setVersion(const std::string& version);
    void setDeviceUID(const Bytes& uid);
    void setUSBType(uint8_t type);

    // --- field and slots ----------------------------------------------------
    // readerTagType: 0x80 ISO 14443A, 0x81 ISO 14443B, up to 0x7F low frequency.
    void place(std::shared_ptr<ContactlessCard> card, uint8_t readerTagType = 0x80);
    void clearField();
    void insert(int slot, std::shared_ptr<ContactCard> card);
    void eject(int slot);

    // --- faults -------------------------------------------------------------
    // The next reply is sent only after this delay (later requests wait).
    void delayNextReply(std::chrono::milliseconds delay);
    // The next n requests are handled but get no reply.
    void muteNextReplies(int n);
    // The next reply goes out with a wrong CRC (CRC framings only).
    void corruptNextReply();
    // Writes these bytes to the line at once, outside any exchange.
    void sendNoise(const Bytes& bytes);

    // A function's reply (its status byte first) made by the test; replaces
    // the reader's own handling of that function code.
    using Handler = std::function<Bytes(const Bytes& parameters)>;
    void setHandler(uint16_t function, Handler handler);

    // --- inspection ---------------------------------------------------------
    std::vector<Call> calls() const;
    std::vector<uint16_t> functions() const;
    std::vector<LedCall> ledCalls() const;
    uint8_t leds() const;
    std::vector<BeepCall> beeps() const;
    // 0x0412 with a mask and two times (blink) rather than a mask alone (off).
    std::vector<BlinkCall> blinks() const;
    std::optional<Bytes> commSettings(int slot) const;
    std::optional<std::pair<uint32_t, uint32_t>> tagTypes() const;
    bool rfOn() const;
    // Command APDUs passed to the card in a slot, as sent to it.
    std::vector<Bytes> slotApdus(int slot) const;
    // Frames that were received but not taken (bad framing or CRC).
    int rejectedFrames() const;
    void clearLog();
    // Runs f while no call is being handled: for reading or changing the
    // state of the cards the reader holds without racing its thread.
    void withLock(const std::function<void()>& f) const;

    // CRC-16/MCRF4XX of the protocol.
    static uint16_t crc(const Bytes& bytes);

private:
    struct Slot {
        std::shared_ptr<ContactCard> card;
        bool powered = false;
        std::optional<Bytes> settings;
        std::vector<Bytes> apdus;
    };

    void run();
    void receive(const uint8_t* data, size_t length);
    void receiveBinary(uint8_t byte);
    void receiveAscii(uint8_t byte);
    // A complete message (function code, parameters, CRC in CRC framings).
    void message(Bytes bytes);
    Bytes dispatch(uint16_t function, const Bytes& parameters);
    void reply(Bytes answer);
    void writeAll(const Bytes& bytes);
    bool hasCRC() const;
    void registerHandlers();

    Bytes searchTag(const Bytes& p);
    Bytes slotCall(const Bytes& p, const std::function<Bytes(Slot&, const Bytes& rest)>& body);
    Bytes exchange7816(Slot& slot, const Bytes& rest, size_t headerLength);

    const int m_fd;
    const Framing m_framing;
    int m_wake = -1; // eventfd that stops the thread

    mutable std::mutex m_mutex; // state below
    std::map<uint16_t, Handler> m_handlers;
    std::string m_version = "TWN4/B1.08/CCF4.06/PRS1.05";
    Bytes m_deviceUID{0x00, 0x12, 0x34, 0x56};
    uint8_t m_usbType = 0;
    std::shared_ptr<ContactlessCard> m_card;
    uint8_t m_cardType = 0x80;
    bool m_selected = false;
    bool m_rf = false;
    Slot m_slots[Slots];
    uint8_t m_leds = 0;
    std::vector<Call> m_calls;
    std::vector<LedCall> m_ledCalls;
    std::vector<BeepCall> m_beeps;
    std::vector<BlinkCall> m_blinks;
    std::optional<std::pair<uint32_t, uint32_t>> m_tagTypes;
    std::chrono::milliseconds m_delay{0};
    int m_mute = 0;
    bool m_corrupt = false;
    int m_rejected = 0;

    // Receive state (reader thread only).
    Bytes m_input;
    std::chrono::steady_clock::time_point m_lastByte;

    std::mutex m_writeMutex;
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace sim
