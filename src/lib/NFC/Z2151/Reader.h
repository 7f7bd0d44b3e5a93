#pragma once
// Client side of the Z2151 command set: one operation per command. Each
// sends one request through the transport, waits for one reply within the
// command's time limit and returns the result code (0 success, see
// Z2151::Result); out-parameters are written only on success.
#include "Z2151/Message.h"
#include "Z2151/Transport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ZModem;

namespace Z2151 {

struct Info {
    int slots = 0;
    int leds = 0;
    std::string version;
    std::string model;
    std::string manufacturer;
};

struct Status {
    int hardwareStatus = 0;
    bool statusFlag = false;
    uint8_t ledMask = 0;
};

struct Config {
    int baud = 0;
    int flowControl = 0; // 0 none, 1 hardware, 2 XON/XOFF
};

struct CommSettings {
    int clockFrequency = 0; // SAM clock frequency index 0 to 6
};

struct TPDUHeader {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0, p3 = 0;
};

struct APDUHeader {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    uint16_t lc = 0;
    uint16_t le = 0;
    bool hasLe = false;
    bool secondFlag = false; // kept from the driver's header; not sent
};

class Reader {
public:
    // Progress of a file transfer: percent, minutes and seconds left.
    using Progress = std::function<void(int percent, int minutesLeft, int secondsLeft)>;

    static constexpr int REPLY_TIMEOUT = 1000; // ms
    // Wait for the terminal's installation result after a package transfer.
    static constexpr int INSTALL_REPLY_TIMEOUT = 30000; // ms

    explicit Reader(Transport& transport, int installReplyTimeout = INSTALL_REPLY_TIMEOUT);

    Transport& transport() { return m_transport; }

    int getInfo(Info& info);
    int getStatus(Status& status);
    int setConfig(const Config& config);
    // Bit rate and flow control of the reader's line.
    int getConfig(Config& config);
    int beep(int frequency, int duration);
    int setLEDs(uint8_t mask);
    int reboot(int delay);
    // Waits exactly `timeout` ms; the echoed data is not compared.
    int ping(const Bytes& data, int timeout);
    // The terminal takes no tag-type setting: always ResultUnknownCommand.
    int setTagTypes(uint32_t types);
    int enableRF();
    int disableRF();
    // Waits up to twice the search time for the reply.
    int searchTag(int searchTime, int& tagType, Bytes& uid, Bytes& ats);
    // Waits up to the time for the tag to leave the field.
    int removeTag(int timeMs);
    int checkPresence();
    int TDX3(const Bytes& data, Bytes& response);
    int TDX4(const Bytes& data, Bytes& response);
    int getSlotStatus(int slot, bool& present);
    int powerOn(int slot, Bytes& atr);
    int powerOff(int slot);
    int setCommSettings(int slot, const CommSettings& settings);
    int transceive(int slot, const Bytes& data, Bytes& response);
    int exchangeTPDU(int slot, const TPDUHeader& header, const Bytes& data, int& sw, Bytes& response);
    int exchangeAPDU(int slot, const APDUHeader& header, const Bytes& data, int& sw, Bytes& response);

    // Package transfer to the terminal over the same line (ZMODEM), defined
    // with the firmware transfer. `seconds` is the transfer time limit.
    bool tranferFile(const std::string& path, int seconds, const Progress& progress);
    // Transfer, then the terminal's reply: 5 when none came within the wait.
    int updateFirmware(const std::string& path, int seconds, bool& reboot, const Progress& progress);
    // Reports the wrapper's progress and end through `progress`: percent of
    // the bytes sent (0 for an empty file) with the time left, then (100, 0, 0).
    static void connectProgress(ZModem& zmodem, const Progress& progress);

private:
    // Whether a reply whose payload did not parse is refused (result 2) or
    // read for whatever items it holds.
    enum class Parse { Strict, Lenient };

    // Sends the request and checks the reply's result; on success `reply`
    // holds the reply with its result item removed.
    int call(const Message& request, int timeout, Parse parse, MessagePtr& reply);
    // The result a received reply stands for (and pops it): 5 for no reply,
    // 2 for a payload that did not parse (when strict) or carries no result.
    static int resultOf(const MessagePtr& reply, Parse parse);
    // For commands whose successful reply carries nothing the caller needs.
    int simple(const Message& request, Parse parse = Parse::Strict);
    // For commands answered with data (and a status word when `sw` is given).
    int dataExchange(const Message& request, Bytes& response, int* sw = nullptr);
    static Message request(Command command);

    Transport& m_transport;
    int m_installReplyTimeout;
};

} // namespace Z2151
