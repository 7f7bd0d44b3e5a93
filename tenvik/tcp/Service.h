#pragma once
// The board on a TCP line protocol: one client at a time (a new one takes the
// place of the current one), one command per line, comma-separated tokens
// with backslash escapes, one reply line per request, and the board events
// pushed as "event," lines.
//
// One lock guards the current client; it is held for each whole line written
// and while the client is replaced or closed, so event lines (receive and
// download threads) and replies never interleave or reach a closed socket.
#include "board/Manager.h"
#include "config/Config.h"

#include "Logger.h"
#include "Settings.h"
#include "String.h"
#include "TCPClient.h"
#include "TCPServer.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ulvo::Board::TCP {

class Config : public SettingStore, public Logger {
public:
    Config();
    void defaults();
    unsigned portGet() const;
    std::string addressGet() const;
};

class Service : public Logger, public Board::Observer {
public:
    using Tokens = std::vector<std::string>;
    using Handler = std::string (Service::*)(const Tokens&);

    static constexpr int AcceptWaitMs = 500;
    static constexpr int ReadTimeoutMs = 300;

    Service(std::shared_ptr<Manager> manager, unsigned port, bool global);
    ~Service() override;

    void start();
    void stop();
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

    void loop();
    void acceptTurn();
    void serveTurn();
    bool sendLine(const std::string& text);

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

    std::string lcdOn(const Tokens&);
    std::string lcdOff(const Tokens&);
    std::string audioJackStateGet(const Tokens&);
    std::string lcdSizeGet(const Tokens&);
    std::string lcdStatusGet(const Tokens&);
    std::string help(const Tokens&);

    TCPServer m_server;
    mutable std::mutex m_clientLock;
    TCPClient m_client;
    Config m_settings;
    mutable std::mutex m_settingsLock;
    std::shared_ptr<Manager> m_manager;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    uint32_t m_port;
    bool m_global;
    int m_acceptWait = AcceptWaitMs;
    bool m_discarding = false; // inside an overlong line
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
