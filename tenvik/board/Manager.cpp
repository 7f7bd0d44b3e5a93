/*
 * Puts one interface over the serial driver of the IO board. The constructor opens the board,
 * finds out by trial what it can do, and fills the settings and pin records; after that callers,
 * driver events, timers and the firmware thread all work on the same object. m_lock guards
 * settings, pins and cached texts and is not held during driver calls, while the firmware queue
 * and the observer list have locks of their own. Operations pass a request to the driver and
 * translate its code. stop() ends timers and thread before it closes the driver.
 */
#include "board/Manager.h"
#include "MQTT/Schema.h"
#include "board/Firmware.h"
#include "RegularFile.h"

#include "String.h"
#include "Utils.h"
#include "Version.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <stdexcept>

// POSIX leaves this declaration to the program; runShutdown() hands the variable on so that the
// child gets the same environment.
extern char** environ;

namespace ulvo::Board {

const std::map<unsigned, std::string> fonts = {
    {0, "Default(Normally points to ULVO_5x7)."},
    {1, "Ulvo (5x7, Latin, Greek, variable-width)"},
    {2, "Arial (10x14, Latin, variable-width)"},
    {3, "Arial Bold (10x14, Latin, variable-width)"},
    {4, "Calibri Black (28x36, Latin, variable-width)"},
    {5, "Calibri (10x10, Latin, variable-width)"},
    {6, "Calibri Bold (10x11, Latin, variable-width)"},
    {7, "Calibri (10x11, Latin, variable-width)"},
    {8, "Calibri Italic (10x11, Latin, variable-width)"},
    {9, "Calibri (10x14, Latin, variable-width)"},
    {10, "Calibri Bold (10x15, Latin, variable-width)"},
    {11, "Calibri (10x15, Latin, variable-width)"},
    {12, "Calibri Bold (10x23, Latin, variable-width)"},
    {13, "Calibri Bold (28x33, Latin, variable-width)"},
    {14, "Calibri Lite (10x25, Latin, variable-width)"},
    {15, "Cooper (10x19, Latin, variable-width)"},
    {16, "Cooper (10x21, Latin, variable-width)"},
    {17, "Cooper (10x26, Latin, variable-width)"},
    {18, "Corsiva (10x11, Latin, variable-width)"},
    {19, "CP437 (8x8, Latin, variable-width)"},
    {20, "Fixed Bold (10x15, Latin, fixed-width)"},
    {21, "Fixed (15x31, Digits, fixed-width)"},
    {22, "Fixed (7x15, Digits, fixed-width)"},
    {23, "Fixed (8x15, Digits, fixed-width)"},
    {24, "Font (8x8, Latin, variable-width)"},
    {25, "Orun (5x7, Latin, variable-width)"},
    {26, "LCD (11x15, Digits, variable-width)"},
    {27, "LCD (13x23, Digits, variable-width)"},
    {28, "New Basic (3x5, Latin, variable-width)"},
    {29, "Roosewood (10x22, Latin, variable-width)"},
    {30, "Roosewood (10x26, Latin, variable-width)"},
    {31, "System (5x7, Latin, variable-width)"},
    {32, "Times New Roman (10x13, Latin, variable-width)"},
    {33, "Times New Roman Italic (10x13, Latin, variable-width)"},
    {34, "Times New Roman Bold (10x16, Latin, variable-width)"},
};

// A reference to the table above, not a second copy.
const std::map<unsigned, std::string>& Manager::mFonts = fonts;

namespace {

using Ms = std::chrono::milliseconds;

// Each rate stands here twice, so findBoard() opens the device up to two times per rate before it
// moves on.
constexpr std::array<unsigned, 4> BAUD_RATES = {115200, 115200, 57600, 57600};
constexpr size_t HANDSHAKES = 3;
// Upper bound for the probing in countPins(); the real number is where the board first refuses.
constexpr unsigned MAX_PINS = 10;
constexpr unsigned MAX_PORTS = 10;
// Used for the single-shot timer started at the end of the constructor, so the search for firmware
// files is not part of construction.
constexpr int AUTO_UPDATE_DELAY_MS = 100;

// Serves both directions of translatePeripheral(). initialisePower() and applySection() also walk
// it, so a peripheral missing here is neither probed nor switched by the settings.
const std::map<Peripheral, LPCPeripheral> PERIPHERALS = {
    {Peripheral::display, display},   {Peripheral::gpPort1, gpPort1},       {Peripheral::gpPort2, gpPort2},
    {Peripheral::gpPort3, gpPort3},   {Peripheral::gpPort4, gpPort4},       {Peripheral::mPCIe1, mPCIe1},
    {Peripheral::mPCIe2, mPCIe2},     {Peripheral::printer, printer},       {Peripheral::qrReader, qrReader},
    {Peripheral::rfidReader, rfidReader}, {Peripheral::ftdi, ftdi},         {Peripheral::touch, touch},
    {Peripheral::usbHost1, usbHost1}, {Peripheral::usbHost2, usbHost2},     {Peripheral::usbHub, usbHub},
};

std::string flagText(const std::bitset<16>& bits)
{
    return bits.to_string(); // bit 15 first
}

const char* boolText(bool b)
{
    return b ? "true" : "false";
}

} // namespace

// --- helpers -----------------------------------------------------------------

ErrorCode Helpers::translateMcuErrorCode(LPCDriver::ErrorCode code)
{
    // Indexed by the driver's code, so the order must follow LPCDriver::ErrorCode. Codes 3 and 6
    // both become InvalidArgument, which means the translation cannot be reversed.
    static constexpr ErrorCode TABLE[] = {Ok,          HardwareError, MalformedResponse, InvalidArgument,
                                          UnsupportedType, NotSupported, InvalidArgument, InvalidSize,
                                          UnknownError, Timeout,       SendFailed,        OpenFailed};
    // The negative test comes first, since the cast would turn a negative code into a huge index.
    if (code < 0 || size_t(code) >= std::size(TABLE))
        return UnknownError;
    return TABLE[code];
}

// Reports an unknown peripheral by exception, not by ErrorCode; the peripheral operations below
// let it through to their caller.
LPCPeripheral Helpers::translatePeripheral(Peripheral peripheral)
{
    const auto it = PERIPHERALS.find(peripheral);
    if (it == PERIPHERALS.end())
        throw std::runtime_error("Unregistered peripheral");
    return it->second;
}

// The table is keyed the other way round, so this is a linear search by board value.
Peripheral Helpers::translatePeripheral(int boardPeripheral)
{
    for (const auto& [p, board] : PERIPHERALS)
        if (int(board) == boardPeripheral)
            return p;
    throw std::runtime_error("Unregistered peripheral");
}

// TEXTS is indexed by ErrorCode and must keep the order of that enum. A code beyond the eleven
// texts gives "UnknownError".
std::string Helpers::errorCodeToString(ErrorCode code)
{
    static const char* const TEXTS[] = {"Ok",          "NotSupported", "Timeout",    "MalformedRequest",
                                        "MalformedResponse", "InvalidArgument", "UnsupportedType",
                                        "InvalidSize", "OpenFailed",   "SendFailed", "HardwareError"};
    if (code < 0 || size_t(code) >= std::size(TEXTS))
        return "UnknownError";
    return TEXTS[code];
}

using Helpers::translateMcuErrorCode;

// --- construction ---------------------------------------------------------------

Manager::Manager(const std::string& device, const std::string& appPath)
    : Logger("Manager"), m_device(device), m_appPath(appPath),
      m_settings(std::make_unique<Config>(false, false)),
      m_delayShutdownPingTimer(std::make_unique<Timer>(Timer::Periodic, delayShutdownPingFunction, this)),
      m_statusTimer(std::make_unique<Timer>(Timer::Periodic, statusFunction, this)),
      m_autoFirmwareTimer(std::make_unique<Timer>(Timer::SingleShot, autoFirmwareUpdate, this))
{
    // Comes before every other step because they all talk to the open driver. When no rate works
    // the constructor throws, and no thread or timer has been started by then.
    if (!findBoard())
        throw std::runtime_error(String::format("Could not open device %s .", device.c_str()));
    // The handshake has just succeeded, so the state starts as active; a first failed heartbeat in
    // statusFunction() then counts as a change and reaches the observers.
    m_active = true;
    m_driver.registerEventHandler(lpcEventHandler, this);
    probeFeatures();
    // Replaces the placeholder made in the initialiser list. The two feature flags of Config are
    // const, so they can be given only at construction, and this must happen before the counting
    // steps write their entries.
    m_settings = std::make_unique<Config>(m_hasDelayedShutdown, m_hasDisplayBacklight);
    cacheBoardInformation();
    countPins();
    countSerialPorts();
    initialisePower();
    // Started after the steps that can fail: destroying a joinable std::thread while an exception
    // unwinds the constructor would terminate the program.
    m_firmwareThread = std::thread([this] { firmwareWorker(); });
    m_autoFirmwareTimer->start(AUTO_UPDATE_DELAY_MS);
}

Manager::~Manager()
{
    // Harmless after an explicit stop(), since the second call returns at the m_stopped check.
    stop();
}

bool Manager::findBoard()
{
    // Returns with the driver open on success and closed on failure. If every open works but no
    // handshake does, the pauses alone add up to 4 * 500 + 4 * 3 * 100 = 3200 ms.
    for (const unsigned baud : BAUD_RATES) {
        std::this_thread::sleep_for(Ms(500));
        log(Log::Info, "Attempting to open device (baud=%zu)", size_t(baud));
        if (m_driver.open(m_device, int(baud)) != LPCDriver::Success)
            continue;
        for (size_t i = 0; i < HANDSHAKES; ++i) {
            log(Log::Info, "Trying handshake (%zu/%zu)...", i, HANDSHAKES);
            if (m_driver.heartbeat() == LPCDriver::Success) {
                log(Log::Info, "Handshake: success");
                return true;
            }
            log(Log::Warning, "Handshake: failed");
            std::this_thread::sleep_for(Ms(100));
        }
        // The port must be free again before the next round opens it, perhaps at another rate.
        m_driver.close();
    }
    return false;
}

// A feature counts as present when its command succeeds. Any other answer, a timeout included,
// marks it absent for the lifetime of this object, as the flags are set only here.
void Manager::probeFeatures()
{
    Variant delay;
    m_hasDelayedShutdown = m_driver.getFirmwareParameter("MAX_SHUTDOWN_DELAY", delay) == LPCDriver::Success;
    unsigned char level = 0;
    m_hasDisplayBacklight = m_driver.getDisplayBacklightLevel(level) == LPCDriver::Success;
    // This probe writes: a board with a colour backlight is set to (100, 100, 100) by it.
    m_hasColorBacklight = m_driver.screenSetBacklight(Color(100, 100, 100).toNumber()) == LPCDriver::Success;
    log(Log::Info, "Device %s supports:", m_device.c_str());
    log(Log::Info, "  - Delayed shutdown: %s", boolText(m_hasDelayedShutdown));
    log(Log::Info, "  - Color LCD backlight: %s", boolText(m_hasColorBacklight));
    log(Log::Info, "  - Driver's display: %s", boolText(m_hasDisplayBacklight));
}

void Manager::cacheBoardInformation()
{
    std::string version;
    // The round trip through the number brings the text to one form, so "v1.2.3" is kept as
    // "1.2.3". autoFirmwareUpdate() later turns it back into 123 for its comparison.
    if (m_driver.getFirmwareVersion(version) == LPCDriver::Success)
        m_firmwareVersion = Firmware::versionToStr(Firmware::strToVersion(version));
    else
        log(Log::Error, "Could not get firmware version");

    LPCHWStatus raw{};
    if (m_driver.getHardwareStatus(raw) != LPCDriver::Success) {
        // Discards whatever a failed query may have written. Zeros decode to boot code 0, so the
        // cached cause is then "IgnitionOff" and the error line is the only sign of the failure.
        raw.fill(0);
        log(Log::Error, "Could not get hardware status");
    }
    m_lastBootCause = Hardware::Status(raw).toJson()["lastBootReason"].get<std::string>();

    int boot = 0;
    if (m_driver.getBootStatus(boot) != LPCDriver::Success) {
        boot = 0;
        log(Log::Error, "Could not get bootloadet status");
    }
    // Only the low 16 bits of the status are kept.
    m_bootloaderStatus = BootloaderStatus(std::bitset<16>(unsigned(boot)));

    if (m_driver.getHardwareVersion(m_hardwareVersion) != LPCDriver::Success)
        log(Log::Error, "Could not get hardware version");
    if (m_driver.getHardwareID(m_hardwareId) != LPCDriver::Success)
        log(Log::Error, "Could not get hardware id");

    log(Log::Info, "Tenvik version: %s", getProjectVersion().c_str());
    log(Log::Info, "Firmware version: %s", m_firmwareVersion.c_str());
    log(Log::Info, "Hardware version: %s", m_hardwareVersion.c_str());
    log(Log::Info, "Hardware Id:      %s", m_hardwareId.c_str());
    log(Log::Info, "Result of Last Boot: %d", int(m_bootloaderStatus.toBitset().to_ulong()));
    log(Log::Info, "Last Boot Cause:     %s", m_lastBootCause.c_str());
}

void Manager::countPins()
{
    log(Log::Debug, "Counting gpio pins");
    m_pins.clear();
    // Pins are taken to be numbered from 0 without gaps, and the first one that refuses its mode
    // or cannot be read ends the count. Probing changes the board: each pin found is left as a
    // digital input, with pull-down where the board accepts it.
    for (unsigned pin = 0; pin < MAX_PINS; ++pin) {
        log(Log::Debug, "Attempting to set mode of %d", pin);
        if (m_driver.setIOMode(int(pin), GPIO::typeToInt(GPIO::Input, GPIO::Digital)) != LPCDriver::Success)
            break;
        log(Log::Debug, "Attempting to set resistor of %d", pin);
        // A refused resistor does not end the count. The pin is then recorded without one, and its
        // JSON shows null for "resistor".
        const bool pulled = m_driver.setPullResistor(int(pin), GPIO::PullDown) == LPCDriver::Success;
        log(Log::Debug, "Attempting to get value of %d", pin);
        int state = 0;
        if (m_driver.getDigitalInputState(int(pin), state) != LPCDriver::Success)
            break;
        log(Log::Debug, "Attempting to store state of %d", pin);
        const unsigned value = state > 0 ? 1 : 0;
        const GPIO gpio = pulled ? GPIO(GPIO::Input, GPIO::Digital, GPIO::PullDown, value)
                                 : GPIO(GPIO::Input, GPIO::Digital, value);
        m_pins.push_back(gpio);
        m_settings->pinSet(pin, gpio.toJson());
        log(Log::Debug, "Added pin %d", pin);
    }
    // Equals the size of m_pins, so a check against m_pinCount is also a bounds check for that
    // vector.
    m_pinCount = unsigned(m_pins.size());
    log(Log::Info, "Found %d gpio pins", m_pinCount);
}

void Manager::countSerialPorts()
{
    log(Log::Debug, "Counting serial ports");
    // Ends as the index of the first port that fails either query: if ports 0 and 1 answer and 2
    // does not, the count is 2. Each counted port gets a settings entry, which applySection()
    // relies on when it looks ports up.
    unsigned port = 0;
    for (; port < MAX_PORTS; ++port) {
        log(Log::Debug, "Attempting to get protocol of %d", port);
        LPCSerialProtocol protocol{};
        LPCSerialDuplex duplex{};
        if (m_driver.getSerialProtocol(int(port), protocol) != LPCDriver::Success ||
            m_driver.getSerialDuplex(int(port), duplex) != LPCDriver::Success)
            break;
        // A value other than RS485 is stored as rs232, and on the next line a value other than
        // FullDuplex as half.
        m_settings->serialProtocolSet(port, protocol == RS485 ? Serial::rs485 : Serial::rs232);
        m_settings->serialDuplexSet(port, duplex == FullDuplex ? Serial::full : Serial::half);
        log(Log::Debug, "Added serial port %d", port);
    }
    m_serialPortCount = port;
    log(Log::Info, "Found %d serial ports", m_serialPortCount);
}

void Manager::initialisePower()
{
    // The query only shows whether the board knows the peripheral; the state it returns is not
    // used. Known ones are entered as on in the settings, and nothing is switched here.
    for (const auto& [peripheral, board] : PERIPHERALS) {
        int state = 0;
        if (m_driver.getPeripheralPowerState(board, state) == LPCDriver::Success)
            m_settings->peripheralSet(peripheral, true);
    }
}

// Shuts down in a fixed order: set the flag, stop the timers, empty the queue, join the worker,
// close the driver. Timer callbacks and worker use the driver, so closing it has to come last.
void Manager::stop()
{
    {
        std::lock_guard lock(m_lock);
        if (m_stopped)
            return;
        // Set before the timers are stopped, because the ignition handler and applySection() check
        // it before they start one.
        m_stopped = true;
    }
    log(Log::Debug, "Stopping...");
    m_autoFirmwareTimer->stop();
    m_statusTimer->stop();
    m_delayShutdownPingTimer->stop();
    {
        std::lock_guard lock(m_queueLock);
        m_queueStop = true;
        if (!m_queue.empty())
            log(Log::Warning, "Dropping %zu queued firmware updates", m_queue.size());
        // The worker returns when it wakes to an empty queue, so clearing the queue is what lets
        // the join below finish without starting further downloads.
        m_queue.clear();
    }
    m_queueWake.notify_all();
    if (m_firmwareThread.joinable())
        m_firmwareThread.join(); // a running download finishes first
    m_driver.close();
    log(Log::Debug, "Stopped");
}

void Manager::observerAttach(const std::shared_ptr<Observer>& observer)
{
    std::lock_guard lock(m_observerLock);
    m_observers.insert(observer);
}

// Hands out a copy, so callbacks run without m_observerLock and an observer may attach another one
// from inside its callback. The shared pointers keep the observers alive during the round.
std::vector<std::shared_ptr<Observer>> Manager::observers() const
{
    std::lock_guard lock(m_observerLock);
    return {m_observers.begin(), m_observers.end()};
}

// --- events, ignition and shutdown -------------------------------------------------

void Manager::lpcEventHandler(const LPCEvent& event, void* user)
{
    // The pointer is the `this` given to registerEventHandler() in the constructor.
    auto* self = static_cast<Manager*>(user);
    self->log(Log::Info, "LPC Event received: [%s] %d - %s %s", event.timestamp.toString("%FT%T").c_str(),
              event.type, event.name.c_str(), event.data.c_str());
    // Observers are told first, because runShutdown() below blocks until the shutdown command has
    // ended.
    for (const auto& observer : self->observers())
        observer->onEvent(event);
    if (event.type == LPCEvent::SystemOff) {
        self->log(Log::Warning, "System is shutting down.");
        self->runShutdown();
    } else if (event.type == LPCEvent::IgnitionChanged) {
        self->handleIgnitionChangedEvent(event);
    }
}

// "shutdown now", started by name from PATH without a shell.
void Manager::runShutdown()
{
    // The argument list must end with a null pointer. The spawn interface takes char* without
    // const but does not modify the strings, hence the casts.
    char* const argv[] = {const_cast<char*>("shutdown"), const_cast<char*>("now"), nullptr};
    pid_t pid = -1;
    // Returns the error number directly instead of setting errno, so any value but 0 is a failure
    // to start.
    if (posix_spawnp(&pid, "shutdown", nullptr, nullptr, argv, environ) != 0) {
        log(Log::Error, "Failed to shutdown system");
        return;
    }
    int status = 0;
    // Collects the child so that it does not stay behind as a zombie, and waits again when a
    // signal interrupts the call. The exit status is not evaluated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Ignition off starts the series of delay requests, ignition on ends it. Without the delayed
// shutdown feature the event has no effect here, though observers have already seen it.
void Manager::handleIgnitionChangedEvent(const LPCEvent& event)
{
    if (!m_hasDelayedShutdown)
        return;
    const bool on = String::toInteger(event.data, 10) != 0;
    std::lock_guard lock(m_lock);
    // A repeated event with the same state is dropped, so it cannot restart the countdown.
    if (on == m_ignition || m_stopped)
        return;
    m_ignition = on;
    if (on) {
        log(Log::Warning, "System shutdown aborted");
        m_delayShutdownPingTimer->stop();
        return;
    }
    log(Log::Warning, "System prepares to shutdown...");
    // A setting of 0 asks for no delay: the ignition state is recorded, but no request goes out.
    const uint32_t delay = m_settings->delayShutdownFor();
    if (delay == 0)
        return;
    // One request a second, exactly n for a delay of n seconds.
    m_delayPingsLeft = int(delay);
    m_delayShutdownPingTimer->start(1000);
}

void Manager::delayShutdownPingFunction(void* manager)
{
    auto* self = static_cast<Manager*>(manager);
    // fetch_sub() returns the value before the decrement. With a delay of 3 the ticks see 3, 2 and
    // 1: each sends a request, and the one that sees 1 also stops the timer. A late tick sees 0 or
    // less and only stops it again.
    const int left = self->m_delayPingsLeft.fetch_sub(1);
    if (left > 0) {
        self->log(Log::Debug, "Requesting delay of shutdown");
        self->m_driver.delayShutdown();
    }
    if (left <= 1) {
        self->log(Log::Debug, "Stopping delay shutdown requests");
        self->m_delayShutdownPingTimer->stop();
    }
}

// Runs at the status period. The constructor does not start this timer; that happens in
// applySection() once a section with "statusPeriod" arrives.
void Manager::statusFunction(void* manager)
{
    auto* self = static_cast<Manager*>(manager);
    const bool active = self->m_driver.heartbeat() == LPCDriver::Success;
    // exchange() stores the new state and returns the old one in a single step, so observers hear
    // only of changes and not of each heartbeat.
    if (self->m_active.exchange(active) == active)
        return;
    self->log(Log::Info, "Current device status: %s", active ? "active" : "inactive");
    self->log(Log::Debug, "Notifying observers of status");
    for (const auto& observer : self->observers())
        observer->onStatusChanged();
}

// --- settings --------------------------------------------------------------------

nlohmann::json Manager::getConfig() const
{
    std::lock_guard lock(m_lock);
    const nlohmann::json json = m_settings->toJson();
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Getting config... %s", MQTT::loggableDocument(json).c_str());
    return json;
}

void Manager::setConfig(const nlohmann::json& section)
{
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Setting config to: %s", MQTT::loggableDocument(section).c_str());
    // An empty or null section changes nothing and is not announced to observers. Other values
    // that are not objects merge nothing either, but the observers below are still called.
    if (section.is_null() || ((section.is_object() || section.is_array()) && section.empty()))
        return;
    if (section.is_object()) {
        {
            // Held for the merge only. applySection() takes m_lock itself for short reads, and its
            // driver calls should not keep other callers waiting.
            std::lock_guard lock(m_lock);
            m_settings->fromJson(section);
        }
        applySection(section);
    }
    log(Log::Debug, "Notifying observers of setConfig");
    for (const auto& observer : observers()) {
        log(Log::Debug, "Setting config on an observer");
        observer->onConfigSet();
    }
}

// Sends the merged settings of the keys in `section` to the board; only what
// differs from the board's state goes out.
void Manager::applySection(const nlohmann::json& section)
{
    // The key only says that the setting was touched; the value comes from the merged settings. A
    // member that fromJson() skipped therefore leaves the earlier period in force.
    if (section.contains("statusPeriod")) {
        uint32_t period = 0;
        {
            std::lock_guard lock(m_lock);
            period = m_settings->statusPeriod();
            // After stop() the period is read as 0, which keeps the timer from being started
            // again.
            if (m_stopped)
                period = 0;
        }
        // Stopped in every case: 0 switches the heartbeat off, and another value restarts the
        // timer with the new period.
        m_statusTimer->stop();
        if (period != 0)
            m_statusTimer->start(int(period));
    }
    if (section.contains("display") && m_hasDisplayBacklight) {
        bool wantAuto = false;
        uint32_t brightness = 0;
        {
            std::lock_guard lock(m_lock);
            wantAuto = m_settings->displayBrightnessMode();
            brightness = m_settings->displayBrightness();
        }
        int mode = 0;
        // The mode is written only when the board reported its current one and it differs from the
        // wish.
        if (m_driver.getDisplayBrightnessMode(mode) == LPCDriver::Success && (mode != 0) != wantAuto)
            m_driver.setDisplayBrightnessMode(wantAuto ? 1 : 0);
        // The level is sent in manual mode only; in automatic mode the configured number just
        // stays in the settings.
        if (!wantAuto)
            m_driver.setDisplayBacklightLevel(static_cast<unsigned char>(brightness));
    }
    if (section.contains("power")) {
        // Goes through the whole table and not only the peripherals named in the section, so one
        // the section leaves out is also brought back to its configured state. Those the board
        // does not answer for are passed over.
        for (const auto& [peripheral, board] : PERIPHERALS) {
            int state = 0;
            if (m_driver.getPeripheralPowerState(board, state) != LPCDriver::Success)
                continue;
            bool want = false;
            {
                std::lock_guard lock(m_lock);
                want = m_settings->peripheral(peripheral);
            }
            if ((state != 0) != want)
                m_driver.setPeripheralPowerState(board, want ? 1 : 0);
        }
    }
    if (const auto gpio = section.find("gpio"); gpio != section.end() && gpio->is_object()) {
        for (unsigned pin = 0; pin < m_pinCount; ++pin) {
            // Keys are plain decimal pin numbers. "3" matches pin 3, while "03" or a number at or
            // above the pin count is ignored.
            const auto member = gpio->find(std::to_string(pin));
            if (member == gpio->end())
                continue;
            if (Log::enabled(Log::Debug))
                log(Log::Debug, "Setting pin %d to %s", pin, MQTT::loggableDocument(*member).c_str());
            // GPIO has no default constructor, so the variable needs some pin to start from. Index
            // 0 exists whenever this loop body runs, and the real pin replaces it under the lock.
            GPIO updated = m_pins[0];
            try {
                std::lock_guard lock(m_lock);
                updated = m_pins[pin];
                // Works on the copy: an unknown mode or resistor name throws, the copy is dropped,
                // and the stored pin stays as it was while the loop goes on with the next one.
                updated.updateFromJson(*member);
            } catch (const std::exception& e) {
                log(Log::Error, "Pin %u: %s", pin, e.what());
                continue;
            }
            // Called without m_lock, because the steps inside take that lock themselves.
            gpioPinSet(pin, updated);
            std::lock_guard lock(m_lock);
            m_pins[pin] = updated;
            m_settings->pinSet(pin, updated.toJson());
        }
    }
    if (const auto serial = section.find("serial"); serial != section.end() && serial->is_object()) {
        for (unsigned port = 0; port < m_serialPortCount; ++port) {
            const auto member = serial->find(std::to_string(port));
            if (member == serial->end())
                continue;
            if (Log::enabled(Log::Debug))
                log(Log::Debug, "Setting serial port %d to %s", port, MQTT::loggableDocument(*member).c_str());
            Serial::Protocol protocol{};
            Serial::Duplex duplex{};
            {
                std::lock_guard lock(m_lock);
                // Both values come from the merged settings. A member that names only the protocol
                // therefore sends the duplex mode already in force along with it.
                protocol = m_settings->serialProtocol(port);
                duplex = m_settings->serialDuplex(port);
            }
            m_driver.setSerialProtocol(int(port), protocol == Serial::rs485 ? RS485 : RS232);
            m_driver.setSerialDuplex(int(port), duplex == Serial::full ? FullDuplex : HalfDuplex);
        }
    }
}

// --- firmware ------------------------------------------------------------------------

ErrorCode Manager::firmwareUpdate(const std::string& path)
{
    // Lets one download run at a time, whether it comes from the worker, the automatic update or a
    // direct caller. The others wait here, and the call returns only when its own download is
    // over.
    std::lock_guard one(m_firmwareLock);
    try {
        Firmware image;
        if (!image.open(path))
            return OpenFailed;
        // Exceptions from the driver end as UnknownError below. That matters for the worker, since
        // an exception leaving a thread function terminates the program.
        return translateMcuErrorCode(m_driver.updateFirmware(image.data()));
    } catch (const std::exception& e) {
        log(Log::Error, "Could not update firmware: %s", e.what());
        return UnknownError;
    }
}

ErrorCode Manager::firmwareUpdateAsync(const std::string& path)
{
    // Opened only to refuse a bad file at once; the image is then thrown away. The queue holds the
    // path, and firmwareUpdate() reads the file again, so it must stay in place until then. Ok
    // means queued, not installed.
    Firmware image;
    if (!image.open(path))
        return OpenFailed;
    {
        std::lock_guard lock(m_queueLock);
        // After stop() nothing would take the entry out again, so the request is refused.
        if (m_queueStop)
            return OpenFailed;
        m_queue.push_back(path);
    }
    m_queueWake.notify_all();
    return Ok;
}

void Manager::firmwareWorker()
{
    for (;;) {
        std::string path;
        {
            std::unique_lock lock(m_queueLock);
            // The condition is tested before sleeping and after each wake-up, so an entry queued
            // while a download was running is not missed.
            m_queueWake.wait(lock, [this] { return m_queueStop || !m_queue.empty(); });
            // Waking to an empty queue can only mean that stop() was called.
            if (m_queue.empty())
                return;
            path = m_queue.front();
            // The entry leaves the queue before the download starts, and the lock ends with this
            // block, so new updates can be queued meanwhile.
            m_queue.pop_front();
        }
        const ErrorCode result = firmwareUpdate(path);
        log(result == Ok ? Log::Info : Log::Error, "Firmware update from %s: %s", path.c_str(),
            Helpers::errorCodeToString(result).c_str());
    }
}

// Looks for an image in the application folder that fits the board and is newer than its firmware,
// moves it to "attempts" and installs it. The first match in the order of listFiles() wins, even
// if a later file has a higher version.
void Manager::autoFirmwareUpdate(void* manager)
{
    auto* self = static_cast<Manager*>(manager);
    std::string firmwareVersion, hardwareVersion;
    {
        // Copies the texts so that the lock is not held during the file search and the download.
        std::lock_guard lock(self->m_lock);
        firmwareVersion = self->m_firmwareVersion;
        hardwareVersion = self->m_hardwareVersion;
    }
    const std::string& folder = self->m_appPath;
    self->log(Log::Info, "Searching for firmware files in: %s", folder.c_str());
    self->log(Log::Info, "Current firmware:");
    self->log(Log::Info, "    Version: v%s", firmwareVersion.c_str());
    self->log(Log::Info, "    Board: %s", hardwareVersion.c_str());

    std::string chosen;
    for (const std::string& path : Utils::listFiles(folder, "*.bin")) {
        self->log(Log::Debug, "Checking %s", path.c_str());
        Firmware image;
        if (!image.open(path))
            continue;
        // Compares the complete text, so an image for "ABC-R2" is refused on a board that reports
        // "ABC-R3".
        if (image.board() != hardwareVersion) {
            self->log(Log::Warning, "Ignoring different board firmware %s (board: %s)", path.c_str(),
                      image.board().c_str());
            continue;
        }
        // Both sides are the one-byte form of the version. With "1.2.3" on the board, 123 is
        // skipped as well and 124 is the first to be accepted.
        if (image.version() <= Firmware::strToVersion(firmwareVersion)) {
            self->log(Log::Warning, "Ignoring older firmware %s (version: %s)", path.c_str(),
                      Firmware::versionToStr(image.version()).c_str());
            continue;
        }
        chosen = path;
        break;
    }
    if (chosen.empty()) {
        self->log(Log::Info, "No firmware files found");
        return;
    }
    // The file is moved before the download begins, so it no longer lies directly in the searched
    // folder whatever the outcome. If the move fails there is no download at all.
    const std::string attempts = folder + "/attempts";
    struct stat st {};
    if (stat(attempts.c_str(), &st) != 0) {
        self->log(Log::Info, "Creating %s directory", attempts.c_str());
        if (mkdir(attempts.c_str(), 0755) != 0) {
            self->log(Log::Error, "Could not create directory %s", attempts.c_str());
            return;
        }
        chmod(attempts.c_str(), 0755); // independent of the umask
    }
    const std::string name = std::filesystem::path(chosen).filename().string();
    const std::string moved = attempts + "/" + name;
    std::error_code ec;
    // This overload reports through the error code and does not throw, which keeps the failure
    // inside this callback.
    std::filesystem::rename(chosen, moved, ec);
    if (ec) {
        self->log(Log::Error, "Could not move %s to %s", name.c_str(), attempts.c_str());
        return;
    }
    self->log(Log::Info, "Moved %s to %s", name.c_str(), attempts.c_str());
    // Runs here in the timer callback and not through the queue, so the callback lasts as long as
    // the download.
    self->firmwareUpdate(moved);
}

// --- operations ----------------------------------------------------------------------

namespace {
// raw has to stay a reference. Callers write the driver call and its result variable in one
// argument list, whose evaluation order is not fixed; a copy could be taken before the driver has
// filled the variable. On failure out keeps its old value.
template <typename T>
ErrorCode readBool(LPCDriver::ErrorCode code, const T& raw, bool& out)
{
    const ErrorCode result = translateMcuErrorCode(code);
    if (result == Ok)
        out = raw != 0;
    return result;
}
} // namespace

ErrorCode Manager::audioAmplifierEnabledGet(bool& on)
{
    int v = 0;
    return readBool(m_driver.getAmplifierState(v), v, on);
}
ErrorCode Manager::audioAmplifierEnabledSet(bool on) { return translateMcuErrorCode(m_driver.setAmplifierState(on)); }
ErrorCode Manager::audioChannelSelectedGet(int& channel) { return translateMcuErrorCode(m_driver.getAudioChannel(channel)); }
ErrorCode Manager::audioChannelSelectedSet(int channel) { return translateMcuErrorCode(m_driver.setAudioChannel(channel)); }
ErrorCode Manager::audioChannelSelectionAutoSet() { return translateMcuErrorCode(m_driver.setAudioJackSelectionAuto()); }

ErrorCode Manager::audioJackConnectedGet(int jack, bool& connected)
{
    // Checked before the index is used below; the driver reports both jacks in one call, and this
    // picks one.
    if (jack != 0 && jack != 1)
        return InvalidArgument;
    int states[2] = {0, 0};
    return readBool(m_driver.getAudioJackState(states[0], states[1]), states[jack], connected);
}

ErrorCode Manager::audioMutedGet(bool& muted)
{
    int v = 0;
    return readBool(m_driver.getAudioMute(v), v, muted);
}
ErrorCode Manager::audioMutedSet(bool muted) { return translateMcuErrorCode(m_driver.setAudioMute(muted)); }
ErrorCode Manager::displayBrightnessGet(unsigned char& level) { return translateMcuErrorCode(m_driver.getDisplayBacklightLevel(level)); }
ErrorCode Manager::displayBrightnessSet(unsigned char level) { return translateMcuErrorCode(m_driver.setDisplayBacklightLevel(level)); }
ErrorCode Manager::displayBrightnessModeGet(bool& automatic)
{
    int v = 0;
    return readBool(m_driver.getDisplayBrightnessMode(v), v, automatic);
}
ErrorCode Manager::displayBrightnessModeSet(bool automatic) { return translateMcuErrorCode(m_driver.setDisplayBrightnessMode(automatic)); }
ErrorCode Manager::displayBrightnessSensorGet(unsigned char& level) { return translateMcuErrorCode(m_driver.getLightSensorLevel(level)); }

ErrorCode Manager::peripheralPoweredGet(Peripheral peripheral, bool& on)
{
    int v = 0;
    // Throws std::runtime_error for a peripheral outside the table, before the driver is asked.
    return readBool(m_driver.getPeripheralPowerState(Helpers::translatePeripheral(peripheral), v), v, on);
}
ErrorCode Manager::peripheralPoweredSet(Peripheral peripheral, bool on)
{
    return translateMcuErrorCode(m_driver.setPeripheralPowerState(Helpers::translatePeripheral(peripheral), on));
}
ErrorCode Manager::peripheralReset(Peripheral peripheral)
{
    return translateMcuErrorCode(m_driver.resetPeripheral(Helpers::translatePeripheral(peripheral)));
}

unsigned Manager::gpioPinCountGet() const { return m_pinCount; }

// Answers from the stored pin without a driver call, as gpioPinGet() does.
ErrorCode Manager::gpioModeGet(unsigned pin, GPIO::Mode& mode, GPIO::Encoding& encoding) const
{
    std::lock_guard lock(m_lock);
    if (pin >= m_pinCount)
        return InvalidArgument;
    mode = m_pins[pin].mode;
    encoding = m_pins[pin].encoding;
    return Ok;
}

ErrorCode Manager::gpioPinGet(unsigned pin, GPIO& out) const
{
    std::lock_guard lock(m_lock);
    if (pin >= m_pinCount)
        return InvalidArgument;
    out = m_pins[pin];
    return Ok;
}

ErrorCode Manager::gpioModeSet(unsigned pin, GPIO::Mode mode, GPIO::Encoding encoding)
{
    // An analog output has no type code: typeToInt() gives 0 for each output, which would silently
    // make it a digital one.
    if (pin >= m_pinCount || (mode == GPIO::Output && encoding == GPIO::Analog))
        return InvalidArgument;
    const int code = GPIO::typeToInt(mode, encoding);
    log(Log::Debug, "Setting GPIO %d mode to %d", pin, code);
    const ErrorCode result = translateMcuErrorCode(m_driver.setIOMode(int(pin), code));
    std::lock_guard lock(m_lock);
    m_pins[pin].mode = mode;
    m_pins[pin].encoding = encoding;
    return result;
}

ErrorCode Manager::gpioValueGet(unsigned pin, unsigned short& value)
{
    // A placeholder, needed because GPIO has no default constructor; gpioPinGet() overwrites it or
    // the method returns.
    GPIO current = GPIO(GPIO::Input, GPIO::Digital, 0);
    if (gpioPinGet(pin, current) != Ok)
        return InvalidArgument;
    ErrorCode result = Ok;
    // For an output this is the value last stored, not one read back from the board. Inputs are
    // read anew on each call.
    if (current.mode == GPIO::Output) {
        log(Log::Debug, "Getting stored output state");
        value = current.value;
        return Ok;
    }
    if (current.encoding == GPIO::Analog) {
        log(Log::Debug, "Getting analog input state");
        result = translateMcuErrorCode(m_driver.getAnalogInputState(int(pin), value));
    } else {
        log(Log::Debug, "Getting digital input state");
        int state = 0;
        result = translateMcuErrorCode(m_driver.getDigitalInputState(int(pin), state));
        if (result == Ok)
            value = state > 0 ? 1 : 0;
    }
    // A fresh input reading also goes into the pin record, so gpioPinGet() shows the last value
    // read this way.
    if (result == Ok) {
        std::lock_guard lock(m_lock);
        m_pins[pin].value = value;
    }
    return result;
}

ErrorCode Manager::gpioValueSet(unsigned pin, unsigned short value)
{
    GPIO current = GPIO(GPIO::Input, GPIO::Digital, 0);
    if (gpioPinGet(pin, current) != Ok)
        return InvalidArgument;
    // The stored mode decides, so a pin must be made an output with gpioModeSet() first.
    if (current.mode != GPIO::Output)
        return NotSupported;
    // Outputs are digital, so any value but 0 is sent and stored as 1.
    const int bit = value != 0 ? 1 : 0;
    log(Log::Debug, "Setting GPIO %d value to %d", pin, bit);
    const ErrorCode result = translateMcuErrorCode(m_driver.setDigitalOutputState(int(pin), bit));
    if (result == Ok) {
        std::lock_guard lock(m_lock);
        m_pins[pin].value = uint16_t(bit);
    }
    return result;
}

ErrorCode Manager::gpioPullResistorSet(unsigned pin, GPIO::Resistor resistor)
{
    GPIO current = GPIO(GPIO::Input, GPIO::Digital, 0);
    // A pull resistor belongs to inputs only; an output is refused like a pin that does not exist.
    if (gpioPinGet(pin, current) != Ok || current.mode != GPIO::Input)
        return InvalidArgument;
    log(Log::Debug, "Setting GPIO %d resistor to %d", pin, int(resistor));
    const int code = resistor == GPIO::PullUp ? 1 : resistor == GPIO::PullDown ? 2 : 0;
    const ErrorCode result = translateMcuErrorCode(m_driver.setPullResistor(int(pin), code));
    if (result == Ok) {
        std::lock_guard lock(m_lock);
        m_pins[pin].resistor = resistor;
        // From now on the pin counts as having a resistor, even if countPins() found none, and its
        // JSON names it.
        m_pins[pin].hasResistor = true;
    }
    return result;
}

// The mode has to come first, since the resistor and value steps check the stored mode that
// gpioModeSet() updates. If it fails, the rest is not sent. The value of an input is not written.
ErrorCode Manager::gpioPinSet(unsigned pin, const GPIO& gpio)
{
    log(Log::Debug, "Setting pin %d", pin);
    ErrorCode result = gpioModeSet(pin, gpio.mode, gpio.encoding);
    if (result != Ok)
        return result;
    if (gpio.mode == GPIO::Input)
        result = gpioPullResistorSet(pin, gpio.resistor);
    else if (gpio.encoding == GPIO::Digital)
        result = gpioValueSet(pin, gpio.value);
    return result;
}

ErrorCode Manager::gpioDigitalInputGet(bool& on)
{
    int v = 0;
    return readBool(m_driver.getInput(v), v, on);
}
ErrorCode Manager::gpioDigitalInputIgnitionGet(bool& on)
{
    int v = 0;
    return readBool(m_driver.getIgnitionInput(v), v, on);
}

ErrorCode Manager::ledOff() { return translateMcuErrorCode(m_driver.clearLEDState()); }
ErrorCode Manager::ledColorSet(const Color& color) { return translateMcuErrorCode(m_driver.setLEDState(color.toNumber())); }
ErrorCode Manager::ledPlay(const std::vector<LED::AnimationStep>& steps, int repeat)
{
    std::vector<LPCLEDStep> out;
    // The driver takes the steps in its own form, with the colour packed into one number; their
    // order is kept.
    for (const auto& step : steps)
        out.push_back({step.color.toNumber(), uint32_t(step.duration)});
    return translateMcuErrorCode(m_driver.setLEDPattern(out, repeat));
}
ErrorCode Manager::buzzerPlay(unsigned short on, unsigned short off, unsigned char repeat)
{
    log(Log::Info, "Playing buzzer: on=%d off=%d repeat=%d", on, off, repeat);
    return translateMcuErrorCode(m_driver.setBuzzerPattern(on, off, repeat));
}

ErrorCode Manager::caseHeaterEnabledGet(bool& on)
{
    int v = 0;
    return readBool(m_driver.getDeviceHeaterState(v), v, on);
}
ErrorCode Manager::caseTemperatureGet(double& celsius) { return translateMcuErrorCode(m_driver.getCaseTemperature(celsius)); }
ErrorCode Manager::systemUptimeGet(unsigned& seconds) { return translateMcuErrorCode(m_driver.getSystemUptime(seconds)); }
ErrorCode Manager::systemVoltageGet(double& volts) { return translateMcuErrorCode(m_driver.getSystemVoltage(volts)); }
ErrorCode Manager::systemReset() { return translateMcuErrorCode(m_driver.resetSystem()); }
ErrorCode Manager::openPrinterCover() { return translateMcuErrorCode(m_driver.openPrinterCover()); }
ErrorCode Manager::heartbeatSend() { return translateMcuErrorCode(m_driver.heartbeat()); }

// Returns the text that cacheBoardInformation() stored during construction, so it answers without
// asking the board and does not fail.
ErrorCode Manager::firmwareVersionGet(std::string& version) const
{
    std::lock_guard lock(m_lock);
    version = m_firmwareVersion;
    return Ok;
}
ErrorCode Manager::hardwareVersionGet(std::string& version) const
{
    std::lock_guard lock(m_lock);
    version = m_hardwareVersion;
    return Ok;
}
ErrorCode Manager::hardwareIDGet(std::string& id) const
{
    std::lock_guard lock(m_lock);
    id = m_hardwareId;
    return Ok;
}
ErrorCode Manager::poleIDGet(std::string& id) { return translateMcuErrorCode(m_driver.getPoleID(id)); }
ErrorCode Manager::hardwareStatusGet(Hardware::Status& status)
{
    LPCHWStatus raw{};
    const ErrorCode result = translateMcuErrorCode(m_driver.getHardwareStatus(raw));
    // Replaced as a whole on success; after a failed query the caller's status is untouched.
    if (result == Ok)
        status = Hardware::Status(raw);
    return result;
}
ErrorCode Manager::bootloaderStatusGet(BootloaderStatus& status) const
{
    std::lock_guard lock(m_lock);
    status = m_bootloaderStatus;
    return Ok;
}
ErrorCode Manager::bootloaderFlagsGet(BootloaderFlags& flags)
{
    std::bitset<16> bits;
    const ErrorCode result = translateMcuErrorCode(m_driver.getBootFlags(bits));
    if (result == Ok) {
        log(Log::Debug, "Got bootloader flags %s", flagText(bits).c_str());
        flags = BootloaderFlags(bits);
    }
    return result;
}
ErrorCode Manager::bootloaderFlagsSet(const BootloaderFlags& flags)
{
    log(Log::Debug, "Setting bootloader flags to %s", flagText(flags.toBitset()).c_str());
    return translateMcuErrorCode(m_driver.setBootFlags(flags.toBitset()));
}
ErrorCode Manager::bootloaderFlagsBitSet(unsigned bit, bool on)
{
    // Only the low eight bits of the number reach the driver: 0x105 addresses bit 5.
    const auto low = static_cast<unsigned char>(bit & 0xFF);
    return translateMcuErrorCode(on ? m_driver.setBootFlagBit(low) : m_driver.clearBootFlagBit(low));
}

unsigned Manager::serialPortCountGet() const { return m_serialPortCount; }
ErrorCode Manager::serialProtocolGet(unsigned port, Serial::Protocol& protocol)
{
    LPCSerialProtocol raw{};
    const ErrorCode result = translateMcuErrorCode(m_driver.getSerialProtocol(int(port), raw));
    // A raw value that is neither of the two leaves the caller's variable as it was although the
    // result is Ok, so it should be initialised before the call.
    if (result == Ok && (raw == RS232 || raw == RS485))
        protocol = raw == RS485 ? Serial::rs485 : Serial::rs232;
    return result;
}
ErrorCode Manager::serialProtocolSet(unsigned port, Serial::Protocol protocol)
{
    return translateMcuErrorCode(m_driver.setSerialProtocol(int(port), protocol == Serial::rs485 ? RS485 : RS232));
}
ErrorCode Manager::serialDuplexGet(unsigned port, Serial::Duplex& duplex)
{
    LPCSerialDuplex raw{};
    const ErrorCode result = translateMcuErrorCode(m_driver.getSerialDuplex(int(port), raw));
    // As with the protocol, an unknown raw value changes nothing while Ok is returned.
    if (result == Ok && raw == HalfDuplex)
        duplex = Serial::half;
    else if (result == Ok && raw == FullDuplex)
        duplex = Serial::full;
    return result;
}
ErrorCode Manager::serialDuplexSet(unsigned port, Serial::Duplex duplex)
{
    return translateMcuErrorCode(m_driver.setSerialDuplex(int(port), duplex == Serial::full ? FullDuplex : HalfDuplex));
}

ErrorCode Manager::parametersGet(const std::string& name, Variant& value) { return translateMcuErrorCode(m_driver.getFirmwareParameter(name, value)); }
ErrorCode Manager::parametersSet(const std::string& name, const Variant& value) { return translateMcuErrorCode(m_driver.setFirmwareParameter(name, value)); }
ErrorCode Manager::parametersDefaults() { return translateMcuErrorCode(m_driver.setFirmwareDefaults()); }

ErrorCode Manager::debugEnabledSet(bool on)
{
    m_driver.setDebugEnable(on);
    // Switches the log level of the program together with the board's debug mode. The result is Ok
    // without regard to what the driver did.
    Log::setLevel(on ? Log::Debug : Log::Info);
    log(Log::Info, "Debug is %s", on ? "ON" : "OFF");
    return Ok;
}

// --- LCD ------------------------------------------------------------------------------

ErrorCode Manager::lcdClear()
{
    log(Log::Debug, "lcdClear");
    return translateMcuErrorCode(m_driver.screenClear());
}
ErrorCode Manager::lcdRemoveObject(unsigned id)
{
    log(Log::Debug, "lcdRemoveObject");
    return translateMcuErrorCode(m_driver.screenRemoveObject(id));
}
ErrorCode Manager::lcdEnabledSet(bool on)
{
    log(Log::Debug, "lcdEnabledSet");
    return translateMcuErrorCode(on ? m_driver.screenOn() : m_driver.screenOff());
}
ErrorCode Manager::lcdEnabledGet(bool& on)
{
    log(Log::Debug, "lcdEnabledGet");
    LPCScreenStatus status = 0;
    // Any status but 0 counts as on, including 2, which lcdIdleGet() reports as idle.
    return readBool(m_driver.screenStatus(status), status, on);
}
ErrorCode Manager::lcdIdleGet(bool& idle)
{
    log(Log::Debug, "lcdIdleGet");
    LPCScreenStatus status = 0;
    const ErrorCode result = translateMcuErrorCode(m_driver.screenStatus(status));
    if (result == Ok)
        idle = status == 2;
    return result;
}
ErrorCode Manager::lcdGetWidth(int& width)
{
    log(Log::Debug, "lcdGetWidth");
    return translateMcuErrorCode(m_driver.screenGetWidth(width));
}
ErrorCode Manager::lcdGetHeight(int& height)
{
    log(Log::Debug, "lcdGetHeight");
    return translateMcuErrorCode(m_driver.screenGetHeight(height));
}
ErrorCode Manager::lcdTextFontSet(unsigned font)
{
    log(Log::Debug, "lcdTextFontSet");
    return translateMcuErrorCode(m_driver.screenSetFont(LPCScreenFont(font)));
}
ErrorCode Manager::lcdTextSpacingSet(int spacing)
{
    log(Log::Debug, "lcdTextSpacingSet");
    return translateMcuErrorCode(m_driver.screenSetFontSpacing(spacing));
}
ErrorCode Manager::lcdTextAlignSet(int horizontal, int vertical)
{
    log(Log::Debug, "lcdTextAlignSet");
    // The alignment code is the sum of a horizontal part of 0 to 2 and a vertical part of 0, 16 or
    // 32: horizontal 1 with vertical 2 gives 33. Other inputs fall back to 0 for their part.
    const int h = horizontal == 1 || horizontal == 2 ? horizontal : 0;
    const int v = vertical == 1 ? 16 : vertical == 2 ? 32 : 0;
    return translateMcuErrorCode(m_driver.screenSetTextAlign(LPCScreenAlignment(h + v)));
}
ErrorCode Manager::lcdDrawText(unsigned& id, const std::string& text, int x, int y, int width, int height)
{
    log(Log::Debug, "lcdDrawText");
    return translateMcuErrorCode(m_driver.screenText(id, x, y, text, width, height));
}
ErrorCode Manager::lcdDrawBitmap(unsigned& id, int bank, int x, int y, int width, int height)
{
    log(Log::Debug, "lcdDrawBitmap");
    return translateMcuErrorCode(m_driver.screenDrawBitmap(id, bank, x, y, width, height));
}
ErrorCode Manager::lcdStoreBitmapBuffer(int bank, int width, int height, bool compress, const std::vector<uint8_t>& data)
{
    log(Log::Debug, "lcdStoreBitmapBuffer");
    log(Log::Debug, "lcdStoreBitmapBuffer (bank=%d, width=%d, height=%d, image=%d)", bank, width, height,
        int(data.size()));
    return translateMcuErrorCode(m_driver.screenStoreBitmap(bank, width, height, data, compress));
}
ErrorCode Manager::lcdStoreBitmapFile(int bank, int width, int height, bool compress, const std::string& path)
{
    log(Log::Debug, "lcdStoreBitmapFile");
    // Only a regular file: a FIFO or a device would hold the board's lane.
    const ::RegularFile::Contents file = ::RegularFile::read(path, MaxBitmapSize);
    // An empty file is treated like an unreadable one, and nothing is sent to the board. A file
    // that passes is sent as raw bytes, with width and height taken from the caller as they are.
    if (!file || file.text.empty()) {
        log(Log::Warning, "Bitmap not stored: %s", (file ? "'" + path + "' is empty" : file.problem).c_str());
        return OpenFailed;
    }
    const std::vector<uint8_t> data(file.text.begin(), file.text.end());
    log(Log::Debug, "lcdStoreBitmapBuffer (bank=%d, width=%d, height=%d, image=%d)", bank, width, height,
        int(data.size()));
    return translateMcuErrorCode(m_driver.screenStoreBitmap(bank, width, height, data, compress));
}
ErrorCode Manager::lcdBacklightColorGet(Color& color)
{
    log(Log::Debug, "lcdBacklightColorGet");
    if (!m_hasColorBacklight)
        return NotSupported;
    unsigned number = 0;
    const ErrorCode result = translateMcuErrorCode(m_driver.screenGetBacklight(number));
    // The first channel sits in the lowest byte: 0x030201 becomes Color(1, 2, 3). Bits above the
    // third byte are dropped.
    if (result == Ok)
        color = Color(number & 0xFF, (number >> 8) & 0xFF, (number >> 16) & 0xFF);
    return result;
}
ErrorCode Manager::lcdBacklightColorSet(const Color& color)
{
    log(Log::Debug, "lcdBacklightColorSet");
    if (!m_hasColorBacklight)
        return NotSupported;
    return translateMcuErrorCode(m_driver.screenSetBacklight(color.toNumber()));
}
ErrorCode Manager::lcdBacklightEnabledSet(bool on)
{
    log(Log::Debug, "lcdBacklightEnabledSet");
    return translateMcuErrorCode(m_driver.screenSetBacklight(on ? 1 : 0));
}
ErrorCode Manager::lcdBacklightEnabledGet(bool& on)
{
    log(Log::Debug, "lcdBacklightEnabledGet");
    unsigned number = 0;
    const ErrorCode result = translateMcuErrorCode(m_driver.screenGetBacklight(number));
    // With a colour backlight any number but 0 means on; without one only a low byte of 255 does.
    // A reading of 100 is therefore on in the first case and off in the second.
    if (result == Ok)
        on = m_hasColorBacklight ? number != 0 : (number & 0xFF) == 255;
    return result;
}

} // namespace ulvo::Board
