#pragma once
// The IO board's microcontroller on the master side of a pseudo-terminal: it
// frames and checks its messages itself (flag 0x7E, escape 0x7D, FCS-16),
// answers every command group from a board state, records each request and
// lets a test inject indications and faults.
//
// With Options::baud set it only answers while the line (the pty slave's
// termios speed) is at that speed, as a board fixed to one rate would.
#include "PtyPair.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class LpcBoard {
public:
    using Bytes = std::vector<uint8_t>;
    using ms = std::chrono::milliseconds;

    struct Options {
        unsigned baud = 0; // 0: answers at any line speed
        int pins = 4;      // general-purpose pins the board has (at most MaxPins)
    };

    // One message as the board received it.
    struct Request {
        uint8_t id = 0;
        uint8_t type = 0;
        uint8_t error = 0;
        uint16_t seqNo = 0;
        Bytes data; // Data[0] (the SubID) first
        bool answered = false;
        std::chrono::steady_clock::time_point at; // when it was received
        uint8_t sub() const { return data.empty() ? 0 : data[0]; }
    };

    // What happens to the next response(s).
    enum class Fault {
        Silence,          // not sent
        WrongSeqNo,       // a copy with another SeqNo first, then the response
        WrongId,          // a copy with another ID first, then the response
        BadCheck,         // sent with a spoiled check
        ShortBody,        // a 3-byte body in its place
        EscapeBeforeFlag, // 0x7D right before the closing flag
        Overlong,         // 300 body bytes in its place
        SizeTooLarge,     // Size announces more bytes than follow
    };

    struct Pin {
        uint8_t mode = 0;
        uint8_t output = 0;
        uint8_t input = 0;
        uint8_t pull = 0;
        uint16_t analog = 0;
    };
    struct Port {
        uint8_t protocol = 0;
        uint8_t duplex = 1;
    };
    struct Parameter {
        uint8_t type = 1; // 1 integer, 2 double, 3 text
        Bytes value;      // as on the line
    };

    struct Text {
        uint16_t x = 0, y = 0, width = 0, height = 0;
        std::string text;
        uint32_t id = 0;
    };
    struct Bitmap {
        uint16_t width = 0, height = 0;
        Bytes pixels;             // decoded
        uint16_t compressedSize = 0; // 0: sent uncompressed
    };
    // A transfer in progress: what segment 0 announced and what came since.
    struct Transfer {
        bool active = false;
        uint8_t bank = 0;
        uint16_t width = 0, height = 0;
        uint32_t size = 0;
        uint32_t checksum = 0;
        uint16_t compressedSize = 0;
        unsigned segments = 0;
        unsigned next = 1;
        Bytes data;
    };
    struct Firmware {
        Bytes image;
        uint32_t checksum = 0; // as announced, which the board verified
        unsigned segments = 0;
    };

    static constexpr int Pins = 4;      // pins of the default board
    static constexpr int MaxPins = 10;  // the most a board can have
    static constexpr int Ports = 2;
    static constexpr int Peripherals = 15;

    struct State {
        uint32_t uptime = 3600;
        std::string firmwareVersion = "2.3.1";
        std::string hardwareVersion = "B";
        std::string hardwareId = "0123456789AB";
        std::string poleId = "POLE-0042";
        std::array<uint8_t, 5> hardwareStatus{};
        std::array<uint8_t, Peripherals> power{};
        std::vector<uint8_t> peripheralResets;
        uint8_t ignition = 1;
        uint8_t input = 0;
        uint16_t voltageMillis = 12000;
        int shutdownDelays = 0;
        int systemResets = 0;
        int heartbeats = 0;
        int defaultsRestored = 0;
        uint8_t backlightLevel = 80;
        uint8_t lightSensor = 120;
        uint8_t brightnessMode = 1;
        uint16_t buzzerOn = 0, buzzerOff = 0;
        uint8_t buzzerRepeat = 0;
        int16_t caseCentiDegrees = 2350;
        uint8_t heater = 0;
        uint8_t jack1 = 0, jack2 = 0;
        bool jackAuto = false;
        uint8_t channel = 0, amplifier = 1, mute = 0;
        std::array<uint8_t, 3> led{}; // red, green, blue
        bool ledOn = false;
        std::array<Pin, MaxPins> pins{};
        std::array<Port, Ports> ports{};
        uint8_t screen = 1; // 0 off, 1 on, 2 idle
        uint16_t screenWidth = 240, screenHeight = 64;
        uint8_t font = 0, fontSpacing = 1, textAlign = 0;
        std::array<uint8_t, 3> screenBacklight{}; // red, green, blue
        uint32_t nextObjectId = 1;
        std::set<uint32_t> objects;
        std::vector<std::array<uint16_t, 5>> drawnBitmaps; // bank, x, y, two more
        bool printerCoverOpened = false;
        uint16_t bootStatus = 0;
        uint16_t bootFlags = 1;
        std::map<std::string, Parameter> parameters;
        std::vector<Text> texts;
        std::map<int, Bitmap> bitmaps; // by bank
        Transfer bitmapTransfer;
        Transfer firmwareTransfer;
        std::vector<Firmware> firmware; // complete, verified downloads
        std::vector<std::pair<uint32_t, uint32_t>> ledPattern; // 0x00BBGGRR, duration
        uint8_t ledRepeat = 0;
        unsigned segmentRepeats = 0; // segments received twice (retransmissions)
    };

    explicit LpcBoard(testsupport::PtyPair& line);
    LpcBoard(testsupport::PtyPair& line, Options options);
    ~LpcBoard();
    LpcBoard(const LpcBoard&) = delete;
    LpcBoard& operator=(const LpcBoard&) = delete;

    // --- script -------------------------------------------------------------
    void setSilent(bool silent);
    void injectFault(Fault fault, int count = 1);
    // The next `count` responses go out `delay` late (later requests are
    // still answered on time).
    void delayResponses(ms delay, int count = 1);
    // Every response waits a random time in [min, max].
    void setLatency(ms min, ms max);
    // The board answers ID.SubID with this Error byte (0 clears).
    void setError(uint8_t id, uint8_t sub, uint8_t error);
    // Responses to ID.SubID carry at most `size` data bytes (SubID included).
    void truncateResponse(uint8_t id, uint8_t sub, uint16_t size);
    // Fixed response data (SubID first) for ID.SubID, in place of the state's.
    void overrideResponse(uint8_t id, uint8_t sub, Bytes data);
    // An indication: data[0] is the SubID.
    void sendIndication(uint8_t id, const Bytes& data);
    // The board's power-off notice (1.3) and ignition change (1.10).
    void sendSystemOff() { sendIndication(1, {3}); }
    void sendIgnition(bool on) { sendIndication(1, {10, uint8_t(on ? 1 : 0)}); }
    // A frame around these body bytes, check and escapes added.
    void sendFrame(const Bytes& body);
    void sendRaw(const Bytes& bytes);
    // Runs f on the board state while no request is being handled.
    void withState(const std::function<void(State&)>& f);

    // --- inspection ---------------------------------------------------------
    std::vector<Request> requests() const;
    size_t requestCount() const;
    void clearRequests();
    // Waits until at least n messages were received; false on time-out.
    bool waitForRequests(size_t n, ms timeout) const;
    // Waits until everything scheduled has gone out; false on time-out.
    bool waitUntilSent(ms timeout) const;
    size_t badFrames() const { return m_badFrames; }
    State state() const;

    // The board's frame check (FCS-16), exposed for tests of the framing.
    static uint16_t fcs16(const uint8_t* data, size_t size);
    static Bytes frame(const Bytes& body);
    // The board's run-length decoder; false on a malformed code.
    static bool rlcDecode(const Bytes& in, Bytes& out);
    // The board's image checksum: reflected CRC-32 from 0, complemented.
    static uint32_t imageChecksum(const Bytes& data);

private:
    using Handler = uint8_t (LpcBoard::*)(const Request&, Bytes&);
    struct Route {
        uint8_t id;
        uint8_t sub;
        Handler handler;
    };
    static const Route ROUTES[];
    struct ByteField {
        uint8_t id;
        uint8_t sub;
        uint8_t State::*field;
        bool set; // set from Data[1], else answered
    };
    static const ByteField BYTE_FIELDS[];

    void run();
    void received(uint8_t byte);
    void handleFrame(const Bytes& body);
    void answer(Request& request);
    void schedule(Bytes bytes, std::chrono::steady_clock::time_point due);
    void flushDue();
    bool atOwnSpeed() const;
    static Bytes encode(uint8_t id, uint8_t type, uint8_t error, uint16_t seqNo, const Bytes& data);

    uint8_t onHeartbeat(const Request&, Bytes&);
    uint8_t onUptime(const Request&, Bytes&);
    uint8_t onFirmwareVersion(const Request&, Bytes&);
    uint8_t onHardwareVersion(const Request&, Bytes&);
    uint8_t onHardwareId(const Request&, Bytes&);
    uint8_t onHardwareStatus(const Request&, Bytes&);
    uint8_t onPoleId(const Request&, Bytes&);
    uint8_t onGetParameter(const Request&, Bytes&);
    uint8_t onSetParameter(const Request&, Bytes&);
    uint8_t onDefaults(const Request&, Bytes&);
    uint8_t onSetPower(const Request&, Bytes&);
    uint8_t onGetPower(const Request&, Bytes&);
    uint8_t onResetPeripheral(const Request&, Bytes&);
    uint8_t onVoltage(const Request&, Bytes&);
    uint8_t onResetSystem(const Request&, Bytes&);
    uint8_t onDelayShutdown(const Request&, Bytes&);
    uint8_t onBuzzer(const Request&, Bytes&);
    uint8_t onTemperature(const Request&, Bytes&);
    uint8_t onJackState(const Request&, Bytes&);
    uint8_t onJackAuto(const Request&, Bytes&);
    uint8_t onSetChannel(const Request&, Bytes&);
    uint8_t onSetLed(const Request&, Bytes&);
    uint8_t onLedPattern(const Request&, Bytes&);
    uint8_t onScreenText(const Request&, Bytes&);
    uint8_t onStoreBitmap(const Request&, Bytes&);
    uint8_t onFirmware(const Request&, Bytes&);
    uint8_t newObject(Bytes& out);
    uint8_t onClearLed(const Request&, Bytes&);
    uint8_t onSetIoMode(const Request&, Bytes&);
    uint8_t onSetOutput(const Request&, Bytes&);
    uint8_t onGetDigital(const Request&, Bytes&);
    uint8_t onGetAnalog(const Request&, Bytes&);
    uint8_t onSetPull(const Request&, Bytes&);
    uint8_t onScreenOff(const Request&, Bytes&);
    uint8_t onScreenOn(const Request&, Bytes&);
    uint8_t onScreenClear(const Request&, Bytes&);
    uint8_t onScreenWidth(const Request&, Bytes&);
    uint8_t onScreenHeight(const Request&, Bytes&);
    uint8_t onRemoveObject(const Request&, Bytes&);
    uint8_t onDrawBitmap(const Request&, Bytes&);
    uint8_t onSetScreenBacklight(const Request&, Bytes&);
    uint8_t onGetScreenBacklight(const Request&, Bytes&);
    uint8_t onSetProtocol(const Request&, Bytes&);
    uint8_t onGetProtocol(const Request&, Bytes&);
    uint8_t onSetDuplex(const Request&, Bytes&);
    uint8_t onGetDuplex(const Request&, Bytes&);
    uint8_t onPrinterCover(const Request&, Bytes&);
    uint8_t onBootStatus(const Request&, Bytes&);
    uint8_t onGetBootFlags(const Request&, Bytes&);
    uint8_t onSetBootFlags(const Request&, Bytes&);
    uint8_t onSetBootFlagBit(const Request&, Bytes&);
    uint8_t onClearBootFlagBit(const Request&, Bytes&);

    testsupport::PtyPair& m_line;
    Options m_options;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_received;
    State m_state;
    bool m_silent = false;
    std::vector<Fault> m_faults;
    ms m_delay{0};
    int m_delays = 0;
    ms m_latencyMin{0}, m_latencyMax{0};
    std::mt19937 m_random{42};
    std::map<uint16_t, uint8_t> m_errors;
    std::map<uint16_t, uint16_t> m_truncations;
    std::map<uint16_t, Bytes> m_overrides;
    std::vector<Request> m_requests;
    std::multimap<std::chrono::steady_clock::time_point, Bytes> m_outbox;
    bool m_writing = false; // taken from the outbox, not yet written
    // Receiver: bytes since the last flag, unescaped.
    Bytes m_frame;
    bool m_escape = false;
    std::atomic<size_t> m_badFrames{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace sim
