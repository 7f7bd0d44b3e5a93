#pragma once
// The one way the rest of Tenvik reaches the IO board: finds the board, serves
// every board operation as a Board::ErrorCode, watches the board, delays the
// shutdown after ignition off, shuts the system down on the board's notice and
// updates its firmware.
//
// One lock guards the pins, settings, cached texts, ignition flag and timers;
// it is never held while waiting for a board response.
#include "LPCDriver.h"
#include "Logger.h"
#include "Timer.h"
#include "Variant.h"

#include "board/Bootloader.h"
#include "board/Config.h"
#include "board/GPIO.h"
#include "board/HardwareStatus.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ulvo::Board {

enum ErrorCode : int {
    Ok = 0,
    NotSupported = 1,
    Timeout = 2,
    MalformedRequest = 3,
    MalformedResponse = 4,
    InvalidArgument = 5,
    UnsupportedType = 6,
    InvalidSize = 7,
    OpenFailed = 8,
    SendFailed = 9,
    HardwareError = 10,
    UnknownError = 11,
};

class Observer {
public:
    virtual ~Observer() = default;
    virtual void onConfigSet() {}
    virtual void onStatusChanged() {}
    virtual void onEvent(const LPCEvent&) {}
};

class Color {
public:
    Color() = default;
    Color(uint8_t r, uint8_t g, uint8_t b) : red(r), green(g), blue(b) {}
    virtual ~Color() = default;
    // As the board takes it: red + 256 x green + 65536 x blue.
    unsigned toNumber() const { return red + 256u * green + 65536u * blue; }

    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
};

namespace LED {
struct AnimationStep {
    Color color;
    int64_t duration = 0; // milliseconds; the board takes the low 32 bits
};
} // namespace LED

namespace Screen::Align {
enum Horizontal { Left = 0, Centre = 1, Right = 2 };
enum Vertical { Top = 0, Middle = 1, Bottom = 2 };
} // namespace Screen::Align

// The board's fonts by number.
extern const std::map<unsigned, std::string> fonts;

namespace Helpers {
ErrorCode translateMcuErrorCode(LPCDriver::ErrorCode code);
// std::runtime_error "Unregistered peripheral" outside the tables.
LPCPeripheral translatePeripheral(Peripheral peripheral);
Peripheral translatePeripheral(int boardPeripheral);
std::string errorCodeToString(ErrorCode code);
} // namespace Helpers

class Manager : public Logger {
public:
    static constexpr size_t MaxBitmapSize = 65535;
    static const std::map<unsigned, std::string>& mFonts;

    // Finds the board on `device` (std::runtime_error "Could not open device
    // %s ." when it does not answer). `appPath` is the program's folder,
    // resolved once by the caller, where firmware files are looked for.
    Manager(const std::string& device, const std::string& appPath);
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Stops every timer, waits for a running firmware download, closes the link.
    void stop();
    void observerAttach(const std::shared_ptr<Observer>& observer);
    bool getIsActive() const { return m_active; }

    ErrorCode audioAmplifierEnabledGet(bool& on);
    ErrorCode audioAmplifierEnabledSet(bool on);
    ErrorCode audioChannelSelectedGet(int& channel);
    ErrorCode audioChannelSelectedSet(int channel);
    ErrorCode audioChannelSelectionAutoSet();
    // jack 0 or 1; anything else InvalidArgument without traffic.
    ErrorCode audioJackConnectedGet(int jack, bool& connected);
    ErrorCode audioMutedGet(bool& muted);
    ErrorCode audioMutedSet(bool muted);
    ErrorCode displayBrightnessGet(unsigned char& level);
    ErrorCode displayBrightnessSet(unsigned char level);
    ErrorCode displayBrightnessModeGet(bool& automatic);
    ErrorCode displayBrightnessModeSet(bool automatic);
    ErrorCode displayBrightnessSensorGet(unsigned char& level);
    ErrorCode peripheralPoweredGet(Peripheral peripheral, bool& on);
    ErrorCode peripheralPoweredSet(Peripheral peripheral, bool on);
    ErrorCode peripheralReset(Peripheral peripheral);

    unsigned gpioPinCountGet() const;
    ErrorCode gpioModeGet(unsigned pin, GPIO::Mode& mode, GPIO::Encoding& encoding) const;
    ErrorCode gpioPinGet(unsigned pin, GPIO& out) const;
    ErrorCode gpioModeSet(unsigned pin, GPIO::Mode mode, GPIO::Encoding encoding);
    ErrorCode gpioValueGet(unsigned pin, unsigned short& value);
    ErrorCode gpioValueSet(unsigned pin, unsigned short value);
    ErrorCode gpioPullResistorSet(unsigned pin, GPIO::Resistor resistor);
    ErrorCode gpioPinSet(unsigned pin, const GPIO& gpio);
    ErrorCode gpioDigitalInputGet(bool& on);
    ErrorCode gpioDigitalInputIgnitionGet(bool& on);

    ErrorCode ledOff();
    ErrorCode ledColorSet(const Color& color);
    ErrorCode ledPlay(const std::vector<LED::AnimationStep>& steps, int repeat);
    ErrorCode buzzerPlay(unsigned short on, unsigned short off, unsigned char repeat);

    ErrorCode caseHeaterEnabledGet(bool& on);
    ErrorCode caseTemperatureGet(double& celsius);
    ErrorCode systemUptimeGet(unsigned& seconds);
    ErrorCode systemVoltageGet(double& volts);
    ErrorCode systemReset();
    ErrorCode openPrinterCover();
    ErrorCode heartbeatSend();

    ErrorCode firmwareVersionGet(std::string& version) const;
    ErrorCode hardwareVersionGet(std::string& version) const;
    ErrorCode hardwareIDGet(std::string& id) const;
    ErrorCode poleIDGet(std::string& id);
    ErrorCode hardwareStatusGet(Hardware::Status& status);
    ErrorCode bootloaderStatusGet(BootloaderStatus& status) const;
    ErrorCode bootloaderFlagsGet(BootloaderFlags& flags);
    ErrorCode bootloaderFlagsSet(const BootloaderFlags& flags);
    ErrorCode bootloaderFlagsBitSet(unsigned bit, bool on);

    unsigned serialPortCountGet() const;
    ErrorCode serialProtocolGet(unsigned port, Serial::Protocol& protocol);
    ErrorCode serialProtocolSet(unsigned port, Serial::Protocol protocol);
    ErrorCode serialDuplexGet(unsigned port, Serial::Duplex& duplex);
    ErrorCode serialDuplexSet(unsigned port, Serial::Duplex duplex);

    ErrorCode parametersGet(const std::string& name, Variant& value);
    ErrorCode parametersSet(const std::string& name, const Variant& value);
    ErrorCode parametersDefaults();
    ErrorCode debugEnabledSet(bool on);

    ErrorCode lcdClear();
    ErrorCode lcdRemoveObject(unsigned id);
    ErrorCode lcdEnabledSet(bool on);
    ErrorCode lcdEnabledGet(bool& on);
    ErrorCode lcdIdleGet(bool& idle);
    ErrorCode lcdGetWidth(int& width);
    ErrorCode lcdGetHeight(int& height);
    ErrorCode lcdTextFontSet(unsigned font);
    ErrorCode lcdTextSpacingSet(int spacing);
    ErrorCode lcdTextAlignSet(int horizontal, int vertical);
    ErrorCode lcdDrawText(unsigned& id, const std::string& text, int x, int y, int width, int height);
    ErrorCode lcdDrawBitmap(unsigned& id, int bank, int x, int y, int width, int height);
    ErrorCode lcdStoreBitmapBuffer(int bank, int width, int height, bool compress, const std::vector<uint8_t>& data);
    // Only a regular file of at most 65535 bytes; else OpenFailed.
    ErrorCode lcdStoreBitmapFile(int bank, int width, int height, bool compress, const std::string& path);
    ErrorCode lcdBacklightColorGet(Color& color);
    ErrorCode lcdBacklightColorSet(const Color& color);
    ErrorCode lcdBacklightEnabledSet(bool on);
    ErrorCode lcdBacklightEnabledGet(bool& on);

    // One download at a time: a second caller waits for the first.
    ErrorCode firmwareUpdate(const std::string& path);
    // OpenFailed when the file is no firmware image; else queued for the
    // facade's update thread and Ok at once.
    ErrorCode firmwareUpdateAsync(const std::string& path);

    void setConfig(const nlohmann::json& section);
    nlohmann::json getConfig() const;

    void handleIgnitionChangedEvent(const LPCEvent& event);

    static void lpcEventHandler(const LPCEvent& event, void* user);
    static void statusFunction(void* manager);
    static void delayShutdownPingFunction(void* manager);
    static void autoFirmwareUpdate(void* manager);

    bool hasDelayedShutdown() const { return m_hasDelayedShutdown; }
    bool hasColorBacklight() const { return m_hasColorBacklight; }
    bool hasDisplayBacklight() const { return m_hasDisplayBacklight; }

private:
    bool findBoard();
    void probeFeatures();
    void cacheBoardInformation();
    void countPins();
    void countSerialPorts();
    void initialisePower();
    void applySection(const nlohmann::json& section);
    void runShutdown();
    std::vector<std::shared_ptr<Observer>> observers() const;
    void firmwareWorker();

    LPCDriver m_driver;
    std::string m_device;
    std::string m_appPath;
    std::vector<GPIO> m_pins;
    unsigned m_pinCount = 10;
    unsigned m_serialPortCount = 10;
    std::atomic<bool> m_active{false};
    bool m_ignition = true;
    std::unique_ptr<Config> m_settings;
    std::set<std::shared_ptr<Observer>> m_observers;
    bool m_hasDelayedShutdown = false;
    bool m_hasColorBacklight = false;
    bool m_hasDisplayBacklight = false;
    std::string m_hardwareId;
    std::string m_hardwareVersion;
    std::string m_firmwareVersion;
    std::string m_lastBootCause;
    BootloaderStatus m_bootloaderStatus;

    mutable std::mutex m_lock;            // pins, settings, texts, ignition
    mutable std::mutex m_observerLock;
    std::mutex m_firmwareLock;            // one download at a time

    // Background updates: queued paths, run one after the other.
    std::mutex m_queueLock;
    std::condition_variable m_queueWake;
    std::deque<std::string> m_queue;
    bool m_queueStop = false;
    std::thread m_firmwareThread;

    std::unique_ptr<Timer> m_delayShutdownPingTimer;
    // Requests still to send for the delay set: the count, not a second timer
    // racing the last ping, ends them, however late a busy machine runs either.
    std::atomic<int> m_delayPingsLeft{0};
    std::unique_ptr<Timer> m_statusTimer;
    std::unique_ptr<Timer> m_autoFirmwareTimer;
    bool m_stopped = false;
};

} // namespace ulvo::Board
