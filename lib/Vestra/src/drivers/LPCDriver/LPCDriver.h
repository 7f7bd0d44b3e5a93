#pragma once
// Host-side driver of the IO board's microcontroller: one typed operation per
// board command, each a request matched to its response by group ID and
// sequence number, with a time-out and one retransmission. Indications become
// LPCEvents for the one registered handler, on the receive thread.
#include "LPCEvent.h"
#include "LPCSequence.h"
#include "LPCTypes.h"
#include "api/api.h"

#include "Mutex.h"
#include "Queue.h"
#include "SerialPort.h"
#include "Thread.h"
#include "Variant.h"

#include <atomic>
#include <bitset>
#include <cstdarg>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

class LPCDriver {
public:
    // The board's Error byte and the driver's own failures share this space;
    // board codes outside the list pass through unchanged.
    enum ErrorCode : int {
        Success = 0,
        HardwareError = 1,      // board
        MalformedMessage = 2,   // short frame, malformed parameter reply, or board
        BoardInvalidArgument = 3,
        UnsupportedType = 4,
        NotSupported = 5,
        InvalidArgument = 6,    // refused before sending
        InvalidSize = 7,        // response shorter than the command needs
        UnknownError = 8,
        Timeout = 9,
        SendFailed = 10,
        OpenFailed = 11,
    };

    using EventHandler = void (*)(const LPCEvent& event, void* user);

    static constexpr int DefaultTimeoutMs = 150;
    static constexpr int DownloadTimeoutMs = 1000;
    static constexpr int Attempts = 2;
    static constexpr int QueueCapacity = 5;

    LPCDriver();
    ~LPCDriver();
    LPCDriver(const LPCDriver&) = delete;
    LPCDriver& operator=(const LPCDriver&) = delete;

    ErrorCode open(const std::string& device, int baud);
    // Stops the receive thread (waking its read at once), then closes the device.
    ErrorCode close();
    bool isOpen() const { return m_open; }

    void registerEventHandler(EventHandler handler, void* user);
    void setDebugEnable(bool on) { m_debug = on; }
    // Milliseconds a request waits for its response (longer during a download).
    int responseTimeout() const { return m_timeout; }

    ErrorCode executeRPC(API_Message_t& request, API_Message_t& response);

    void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void log(const API_Message_t& message) const;

    // --- group 0, system
    ErrorCode heartbeat();
    ErrorCode getSystemUptime(unsigned& seconds);
    ErrorCode getFirmwareVersion(std::string& version);
    ErrorCode getHardwareVersion(std::string& version);
    ErrorCode getHardwareID(std::string& id);
    ErrorCode getHardwareStatus(LPCHWStatus& status);
    ErrorCode getPoleID(std::string& id);
    ErrorCode setFirmwareDefaults();
    // Named, typed board parameters: names up to 29 characters, texts up to
    // 49; integers (signed or unsigned), doubles and texts. A reply for
    // another name, of the wrong size or type gives 2.
    ErrorCode getFirmwareParameter(const std::string& name, Variant& value);
    ErrorCode setFirmwareParameter(const std::string& name, const Variant& value);

    // --- group 1, power
    ErrorCode setPeripheralPowerState(LPCPeripheral peripheral, int state);
    ErrorCode getPeripheralPowerState(LPCPeripheral peripheral, int& state);
    ErrorCode resetPeripheral(LPCPeripheral peripheral);
    ErrorCode getIgnitionInput(int& state);
    ErrorCode getInput(int& state);
    ErrorCode getSystemVoltage(double& volts);
    // Sent without waiting for an answer.
    ErrorCode resetSystem();
    ErrorCode delayShutdown();

    // --- group 2, display backlight
    ErrorCode setDisplayBacklightLevel(unsigned char level);
    ErrorCode getDisplayBacklightLevel(unsigned char& level);
    ErrorCode getLightSensorLevel(unsigned char& level);
    ErrorCode setDisplayBrightnessMode(int mode);
    ErrorCode getDisplayBrightnessMode(int& mode);

    // --- group 3, buzzer
    ErrorCode setBuzzerPattern(unsigned short on, unsigned short off, int repeat);

    // --- group 4, case
    ErrorCode getCaseTemperature(double& celsius);
    ErrorCode getDeviceHeaterState(int& state);

    // --- group 5, audio
    ErrorCode getAudioJackState(int& jack1, int& jack2);
    ErrorCode setAudioJackSelectionAuto();
    ErrorCode setAudioChannel(int channel);
    ErrorCode getAudioChannel(int& channel);
    ErrorCode setAmplifierState(int state);
    ErrorCode getAmplifierState(int& state);
    ErrorCode setAudioMute(int state);
    ErrorCode getAudioMute(int& state);

    // --- group 6, LED (colour: red bits 0-7, green 8-15, blue 16-23)
    ErrorCode setLEDState(unsigned color);
    ErrorCode clearLEDState();
    // The first six steps are sent.
    ErrorCode setLEDPattern(const std::vector<LPCLEDStep>& steps, int repeat);

    // --- group 7, GPIO
    ErrorCode setIOMode(int pin, int mode);
    ErrorCode setDigitalOutputState(int pin, int state);
    ErrorCode getDigitalInputState(int pin, int& state);
    ErrorCode getAnalogInputState(int pin, unsigned short& value);
    ErrorCode setPullResistor(int pin, int resistor);

    // --- group 8, LCD screen
    ErrorCode screenOff();
    ErrorCode screenOn();
    ErrorCode screenClear();
    ErrorCode screenGetWidth(int& width);
    ErrorCode screenGetHeight(int& height);
    ErrorCode screenStatus(LPCScreenStatus& status);
    ErrorCode screenSetFont(LPCScreenFont font);
    ErrorCode screenSetFontSpacing(int spacing);
    ErrorCode screenSetTextAlign(LPCScreenAlignment alignment);
    ErrorCode screenRemoveObject(unsigned id);
    // Texts over 150 bytes are cut to their first 150.
    ErrorCode screenText(unsigned& id, int x, int y, const std::string& text, int width, int height);
    ErrorCode screenStoreBitmapSegment0(int bank, int width, int height, unsigned size, int segments,
                                        unsigned compressedSize);
    ErrorCode screenStoreBitmapSegmentN(const uint8_t* position, unsigned length, int segment);
    // Stores a bitmap in 128-byte segments, run-length coded when asked and
    // smaller. A bitmap over 65535 bytes, or a payload needing more than 255
    // segments, is refused with 6 before anything is sent.
    ErrorCode screenStoreBitmap(int bank, int width, int height, const std::vector<uint8_t>& data, bool compress);
    ErrorCode screenDrawBitmap(unsigned& id, int bank, int x, int y, int arg1, int arg2);
    ErrorCode screenSetBacklight(unsigned color);
    ErrorCode screenGetBacklight(unsigned& color);

    // --- group 9, serial ports
    ErrorCode setSerialProtocol(int port, LPCSerialProtocol protocol);
    ErrorCode getSerialProtocol(int port, LPCSerialProtocol& protocol);
    ErrorCode setSerialDuplex(int port, LPCSerialDuplex duplex);
    ErrorCode getSerialDuplex(int port, LPCSerialDuplex& duplex);

    // --- group 10, printer cover
    ErrorCode openPrinterCover();

    // --- group 12, boot loader
    // Downloads an image in 128-byte segments with a 1000 ms response
    // time-out, reporting "downloadProgress" events; an image of more than
    // 65535 segments is refused with 6 before anything is sent.
    ErrorCode updateFirmware(const std::vector<uint8_t>& image);
    ErrorCode getBootStatus(int& status);
    ErrorCode getBootFlags(std::bitset<16>& flags);
    ErrorCode setBootFlags(std::bitset<16> flags);
    ErrorCode setBootFlagBit(unsigned char bit);
    // Bit 0 cannot be cleared: 6 without traffic.
    ErrorCode clearBootFlagBit(unsigned char bit);

protected:
    API_Message_t makeRequest(uint8_t group, uint8_t sub, std::initializer_list<uint8_t> args = {});
    API_Message_t makeRequest(uint8_t group, uint8_t sub, const std::vector<uint8_t>& args);
    // A command whose response carries nothing to decode.
    ErrorCode command(uint8_t group, uint8_t sub, std::initializer_list<uint8_t> args = {});
    ErrorCode command(uint8_t group, uint8_t sub, const std::vector<uint8_t>& args);
    // A command with response data: 7 when the response is below minSize.
    ErrorCode query(uint8_t group, uint8_t sub, std::initializer_list<uint8_t> args, uint16_t minSize,
                    API_Message_t& response);
    // Response byte Data[index] as the result.
    template <typename T>
    ErrorCode queryByte(uint8_t group, uint8_t sub, std::initializer_list<uint8_t> args, int index, T& value);
    ErrorCode queryText(uint8_t sub, std::string& text);
    void dispatchEvent(const LPCEvent& event);
    void reportProgress(unsigned percent);

    std::atomic<int> m_timeout{DefaultTimeoutMs};

private:
    // A pipe whose read end the receive thread polls beside the device, so
    // that close() wakes a blocked read at once.
    class WakePipe {
    public:
        WakePipe();
        ~WakePipe();
        void signal();
        void drain();
        int readFd() const { return m_fds[0]; }

    private:
        int m_fds[2] = {-1, -1};
    };

    static void threadFunction(void* driver);
    static void messageReceivedCallback(API_Message_t* message, void* user);
    void receive();
    void handleResponse(const API_Message_t& message);
    bool awaitResponse(const API_Message_t& request, API_Message_t& response);

    Thread m_thread;
    Queue<API_Message_t> m_queue;
    std::mutex m_handlerLock;
    EventHandler m_eventHandler = nullptr;
    void* m_eventUser = nullptr;
    LPCSequence m_sequence;
    std::atomic<bool> m_debug{false};
    API_Context_t m_link{};
    SerialPort m_serial;
    Mutex m_requestLock;
    int m_attempts = Attempts;
    WakePipe m_wake;
    std::atomic<bool> m_open{false};
};
