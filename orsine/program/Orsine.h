#pragma once
// The Z2151 server: reads one command at a time from the serial line, runs
// its handler on the local reader, its SAM slots, the configuration or the
// terminal platform, and answers it with one frame. Single-threaded; run()
// never returns.
#include <functional>
#include <map>

#include "Common/NFCReader.h"
#include "Config.h"
#include "Log.h"
#include "Protocol.h"
#include "SerialPort.h"

class Orsine {
public:
    using Bytes = std::vector<uint8_t>;

    static constexpr const char* VERSION = "1.0.7";
    // How long one pass of the main loop waits for a command.
    static constexpr int RECEIVE_TIMEOUT = 500;
    // The pause between attempts to open the serial line while it is not
    // open (it could not be opened, or it hung up).
    static constexpr int CLOSED_LINE_PAUSE = 100;

    explicit Orsine(Config& config);

    [[noreturn]] void run();
    void initSerial();
    void initRFID();
    void handleIncomingCommand();
    void sendOK();
    void sendError(Protocol::Result result);

    static void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    using Handler = void (Orsine::*)(Message&);
    static const std::map<int, Handler> m_commandHandlers;

    void handleCommandGetInfo(Message& message);
    void handleCommandGetStatus(Message& message);
    void handleCommandGetConfig(Message& message);
    void handleCommandSetConfig(Message& message);
    void handleCommandBeep(Message& message);
    void handleCommandSetLEDs(Message& message);
    void handleCommandUpdateFirmware(Message& message);
    void handleCommandReboot(Message& message);
    void handleCommandPing(Message& message);
    void handleCommandSetTagTypes(Message& message);
    void handleCommandEnableRF(Message& message);
    void handleCommandDisableRF(Message& message);
    void handleCommandSearchTag(Message& message);
    void handleCommandCheckPresence(Message& message);
    void handleCommandTDX3(Message& message);
    void handleCommandTDX4(Message& message);
    void handleCommandGetSlotStatus(Message& message);
    void handleCommandPowerOn(Message& message);
    void handleCommandPowerOff(Message& message);
    void handleCommandSetComSettings(Message& message);
    void handleCommandTransceive(Message& message);
    void handleCommandExchangeTPDU(Message& message);
    void handleCommandExchangeAPDU(Message& message);

    // Installs a received package with the platform's updater; true when
    // installed. `restart` is set from the package's restart decision.
    bool updateSoftware(const std::string& path, bool& restart);

    // Opens the line from the configuration; `announce` logs the attempt and
    // its failure (retries after a failure or a hang-up are quiet).
    bool openSerial(bool announce);
    // Closes the line after a hang-up, logging it once per loss.
    void lineHungUp();

    // TDX3 and TDX4: the data of tag 21 to the tag, its reply back.
    void relayToTag(Message& message, bool (*exchange)(NFC::ISO14443&, const Bytes&, Bytes&));
    // The configuration answer of GetConfig and SetConfig.
    void sendConfig();
    // Answers with the result alone.
    void sendResult(bool done, Protocol::Result failure);
    // Answers "done" with one byte item (echoed data, a reply, an ATR).
    void sendBytes(int tag, const Bytes& bytes);
    // ExchangeTPDU and ExchangeAPDU: the data of tag 21 through `exchange`,
    // answered with the status word and the reply.
    void relayToSlot(Message& message, const std::function<bool(const Bytes&, Bytes&, int&)>& exchange);
    // The slot layer of a slot command, after its required items and its
    // slot number are checked; null once the failure has been answered.
    // `logMissing` logs the reader's last error with a missing item.
    std::shared_ptr<NFC::ISO7816> slotLayer(Message& message, std::initializer_list<int> required,
                                            const char* name, bool logMissing = false);

    Config& m_config;
    SerialPort m_serial;
    Protocol m_protocol;
    NFC::Reader m_reader;
    // Whether the loss of the line has been logged, and whether the line's
    // opening has been logged since.
    bool m_lineLost = false;
    bool m_lineAnnounced = false;
};
