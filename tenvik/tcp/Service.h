#pragma once
// The board on a TCP line protocol: one client at a time (a new one takes the
// place of the current one), one command per line, comma-separated tokens
// with backslash escapes, one reply line per request, and the board events
// pushed as "event," lines.
//
// The listening thread alone reads the client and replaces or closes it. All
// writes go through a second handle on the same connection, under one lock
// held for each whole line, so event lines (receive and download threads) and
// replies never interleave. A failed or stalled write ends the connection
// for the reader too but never closes the socket it is reading.
#include "MQTT/Schema.h"
#include "board/Manager.h"
#include "config/Config.h"

#include "LineAssembler.h"
#include "Logger.h"
#include "Settings.h"
#include "String.h"
#include "TCPClient.h"
#include "TCPServer.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ulvo::Board::TCP {

class Config : public SettingStore, public Logger {
public:
    Config();
    void defaults();
    // The "tcp" section's keys: "port" (1-65535) and "address" (a host).
    static const ::MQTT::Schema& schema();
    unsigned portGet() const;
    std::string addressGet() const;
};

class Service : public Logger, public Board::Observer {
public:
    using Tokens = std::vector<std::string>;
    using Handler = std::string (Service::*)(const Tokens&);

    static constexpr int AcceptWaitMs = 500;
    static constexpr int ReadTimeoutMs = 300;
    static constexpr int UploadTimeoutMs = 2000;
    // A client that stops reading holds a writer at most this long.
    static constexpr int WriteTimeoutMs = 2000;
    static constexpr unsigned MaxTextSize = 150;
    static constexpr unsigned MaxFont = 33;

    Service(std::shared_ptr<Manager> manager, unsigned port, bool global);
    ~Service() override;

    void start();
    void stop();
    // The write time-out of clients accepted from now on (default WriteTimeoutMs).
    void setWriteTimeout(int ms) { m_writeTimeout = ms; }
    void onEvent(const LPCEvent& event) override;
    void configSet(const nlohmann::json& section);
    nlohmann::json configGet() const;

    std::string parse(const std::string& line);
    static Tokens tokenize(const std::string& line);
    static std::string renderErrorCode(ErrorCode code);

    template <typename T>
    std::string makeGetNumericResponse(ErrorCode (Manager::*getter)(T&))
    {
        T value{};
        const ErrorCode result = (m_manager.get()->*getter)(value);
        if constexpr (std::is_same_v<T, bool>)
            return result == Ok ? std::string(value ? "ok,1" : "ok,0") : renderErrorCode(result);
        else
            return result == Ok ? "ok," + std::to_string(+value) : renderErrorCode(result);
    }

private:
    static const std::map<std::string, Handler> mCommands;

    // Where the listener belongs: the command-line port unless it is the
    // default one, then the settings' port; every address with the global flag.
    struct Place {
        uint16_t port;
        std::string address;
    };
    Place place() const;
    Place placeOf(unsigned settingsPort, const std::string& settingsAddress) const;
    void startThread();
    void stopThread();
    void loop();
    void acceptTurn();
    void serveTurn();
    bool sendLine(const std::string& text);
    bool sendText(const std::string& text);
    void closeClient();

    // An action without parameters, rendered.
    template <auto Action>
    std::string action(const Tokens&)
    {
        return renderErrorCode((m_manager.get()->*Action)());
    }
    // A getter of one value without parameters: "ok,<value>".
    template <typename T, ErrorCode (Manager::*Getter)(T&)>
    std::string getter(const Tokens&)
    {
        return makeGetNumericResponse<T>(Getter);
    }
    template <auto Getter>
    std::string textGetter(const Tokens&)
    {
        std::string text;
        const ErrorCode result = (m_manager.get()->*Getter)(text);
        return result == Ok ? "ok," + text : renderErrorCode(result);
    }
    template <auto Getter>
    std::string doubleGetter(const Tokens&)
    {
        double value = 0;
        const ErrorCode result = (m_manager.get()->*Getter)(value);
        return result == Ok ? String::format("ok,%f", value) : renderErrorCode(result);
    }

    // A strict setter of one value: exactly two tokens, the value numeric.
    template <typename T, ErrorCode (Manager::*Setter)(T)>
    std::string setter(const Tokens& tokens)
    {
        if (tokens.size() != 2)
            return renderErrorCode(MalformedRequest);
        const std::optional<int64_t> read = number(tokens[1]);
        if (!read)
            return renderErrorCode(InvalidArgument);
        const int64_t value = *read;
        if constexpr (std::is_same_v<T, bool>)
            return renderErrorCode((m_manager.get()->*Setter)(value != 0));
        else
            return renderErrorCode((m_manager.get()->*Setter)(T(value)));
    }

    // Parameter `index` as a number: false when missing or not numeric.
    static bool numeric(const Tokens& tokens, size_t index, int64_t& value);
    static bool numerics(const Tokens& tokens, size_t first, std::initializer_list<int64_t*> values);
    static std::optional<int64_t> number(const std::string& token);
    static bool notAWholeNumber(const std::string& token);
    static std::optional<int64_t> hexNumber(const std::string& token);
    static Color color(int64_t value);

    std::string lcdOn(const Tokens&);
    std::string lcdOff(const Tokens&);
    std::string audioJackStateGet(const Tokens&);
    std::string lcdSizeGet(const Tokens&);
    std::string lcdStatusGet(const Tokens&);
    std::string hardwareStatusGet(const Tokens&);
    std::string bootloaderStatus(const Tokens&);
    std::string bootloaderFlagsGet(const Tokens&);
    std::string help(const Tokens&);

    std::string gpioPullResistorSet(const Tokens&);
    std::string gpioModeSet(const Tokens&);
    std::string gpioDigitalOutputSet(const Tokens&);
    std::string gpioDigitalInputGet(const Tokens&);
    std::string gpioAnalogInputGet(const Tokens&);
    std::string bootloaderFlagsSet(const Tokens&);
    std::string bootloaderFlagsBitSet(const Tokens&);
    std::string bootloaderFlagsBitClear(const Tokens&);
    std::string ledColorSet(const Tokens&);
    std::string ledPlay(const Tokens&);
    std::string parametersGet(const Tokens&);
    std::string parametersSet(const Tokens&);
    std::string serialProtocolSet(const Tokens&);
    std::string serialProtocolGet(const Tokens&);
    std::string serialDuplexSet(const Tokens&);
    std::string serialDuplexGet(const Tokens&);
    std::string peripheralPoweredSet(const Tokens&);
    std::string peripheralPoweredGet(const Tokens&);
    std::string peripheralReset(const Tokens&);
    std::string buzzerPlay(const Tokens&);
    std::string firmwareUpdate(const Tokens&);
    std::string debugEnabledSet(const Tokens&);
    std::string lcdFontSet(const Tokens&);
    std::string lcdDrawText(const Tokens&);
    std::string lcdTextAlignSet(const Tokens&);
    std::string lcdBitmapStoreFile(const Tokens&);
    std::string lcdBitmapStoreBuffeer(const Tokens&);
    std::string lcdDrawBitmap(const Tokens&);
    std::string lcdBacklightSet(const Tokens&);
    std::string lcdRemoveObject(const Tokens&);

    TCPServer m_server;
    TCPClient m_client;              // read, replaced and closed by the listening thread only
    mutable std::mutex m_clientLock; // guards m_writer
    TCPClient m_writer;              // the same connection, for writing
    Config m_settings;
    mutable std::mutex m_settingsLock;
    std::shared_ptr<Manager> m_manager;
    // Start and stop one at a time: the program starts the service while a
    // settings set on the broker's lane may restart it.
    std::mutex m_lifeLock;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    uint32_t m_port;
    bool m_global;
    int m_acceptWait = AcceptWaitMs;
    std::atomic<int> m_writeTimeout{WriteTimeoutMs};
    LineAssembler m_lines; // the client's request lines, read by the listening thread
};

class ConfigAdaptor : public ulvo::Config::Observer, public Logger {
public:
    ConfigAdaptor(std::shared_ptr<ulvo::Config::Config> config, std::shared_ptr<Service> service);
    void onConfigSet(const nlohmann::json& document) override;
    nlohmann::json onConfigGet() const override;

private:
    std::shared_ptr<ulvo::Config::Config> m_config;
    std::shared_ptr<Service> m_service;
};

} // namespace ulvo::Board::TCP
