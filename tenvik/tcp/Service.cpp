#include "tcp/Service.h"

#include "Version.h"

#include <chrono>

namespace ulvo::Board::TCP {

namespace {
const char* const UNKNOWN_COMMAND = "error,3,The requested API ID is invalid, or not supported";
const char* const MALFORMED = "error,2,Malformed packet received";
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(200);
} // namespace

// --- settings --------------------------------------------------------------------

Config::Config() : Logger("TCP::Config")
{
    defaults();
}

void Config::defaults()
{
    Logger::log(Log::Info, "Loading default configuration.");
    set("port", Variant(int(getDefaultPort())));
    set("address", Variant(std::string("127.0.0.1")));
}

unsigned Config::portGet() const
{
    return unsigned(get("port").toInt());
}

std::string Config::addressGet() const
{
    return get("address").toString();
}

ConfigAdaptor::ConfigAdaptor(std::shared_ptr<ulvo::Config::Config> config, std::shared_ptr<Service> service)
    : Logger("TCP::ConfigAdaptor"), m_config(std::move(config)), m_service(std::move(service))
{
}

void ConfigAdaptor::onConfigSet(const nlohmann::json& document)
{
    log(Log::Debug, "Setting config to %s...", document.dump().c_str());
    if (document.is_object() && document.contains("tcp"))
        m_service->configSet(document["tcp"]);
}

nlohmann::json ConfigAdaptor::onConfigGet() const
{
    log(Log::Debug, "Getting config...");
    return {{"tcp", m_service->configGet()}};
}

// --- service ------------------------------------------------------------------------

const std::map<std::string, Service::Handler> Service::mCommands = {
    {"clearLEDState", &Service::action<&Manager::ledOff>},
    {"getAmplifierState", &Service::getter<bool, &Manager::audioAmplifierEnabledGet>},
    {"getAudioChannel", &Service::getter<int, &Manager::audioChannelSelectedGet>},
    {"getAudioJackState", &Service::audioJackStateGet},
    {"getAudioMute", &Service::getter<bool, &Manager::audioMutedGet>},
    {"getBacklightLevel", &Service::getter<unsigned char, &Manager::displayBrightnessGet>},
    {"getBrightnessMode", &Service::getter<bool, &Manager::displayBrightnessModeGet>},
    {"getCaseTemperature", &Service::doubleGetter<&Manager::caseTemperatureGet>},
    {"getFWVer", &Service::textGetter<&Manager::firmwareVersionGet>},
    {"getHWID", &Service::textGetter<&Manager::hardwareIDGet>},
    {"getHWVer", &Service::textGetter<&Manager::hardwareVersionGet>},
    {"getHeaterState", &Service::getter<bool, &Manager::caseHeaterEnabledGet>},
    {"getIgnitionInput", &Service::getter<bool, &Manager::gpioDigitalInputIgnitionGet>},
    {"getInput", &Service::getter<bool, &Manager::gpioDigitalInputGet>},
    {"getLightSensorLevel", &Service::getter<unsigned char, &Manager::displayBrightnessSensorGet>},
    {"getPoleID", &Service::textGetter<&Manager::poleIDGet>},
    {"getSystemUptime", &Service::getter<unsigned, &Manager::systemUptimeGet>},
    {"getSystemVoltage", &Service::doubleGetter<&Manager::systemVoltageGet>},
    {"heartbeat", &Service::action<&Manager::heartbeatSend>},
    {"help", &Service::help},
    {"openPrinterCover", &Service::action<&Manager::openPrinterCover>},
    {"resetSystem", &Service::action<&Manager::systemReset>},
    {"screenClear", &Service::action<&Manager::lcdClear>},
    {"screenOff", &Service::lcdOff},
    {"screenOn", &Service::lcdOn},
    {"screenSize", &Service::lcdSizeGet},
    {"screenStatus", &Service::lcdStatusGet},
    {"setAudioAutoSelect", &Service::action<&Manager::audioChannelSelectionAutoSet>},
    {"setDefaults", &Service::action<&Manager::parametersDefaults>},
};

Service::Service(std::shared_ptr<Manager> manager, unsigned port, bool global)
    : Logger("TCP::Server"), m_manager(std::move(manager)), m_port(port), m_global(global)
{
}

Service::~Service()
{
    stop();
}

void Service::start()
{
    uint16_t port = 0;
    std::string address;
    {
        std::lock_guard lock(m_settingsLock);
        port = uint16_t((m_port == getDefaultPort() ? m_settings.portGet() : m_port) % 65536);
        address = m_global ? "0.0.0.0" : m_settings.addressGet();
    }
    log(Log::Debug, "Starting...");
    m_server.listen(port, address);
    m_running = true;
    m_acceptWait = AcceptWaitMs;
    m_server.setTimeout(m_acceptWait);
    m_thread = std::thread([this] { loop(); });
    log(Log::Debug, "Started");
}

void Service::stop()
{
    if (m_running.exchange(false)) {
        log(Log::Debug, "Stopping...");
        if (m_thread.joinable())
            m_thread.join();
        {
            std::lock_guard lock(m_clientLock);
            if (m_client.connected()) {
                log(Log::Warning, "Disconnecting TCP client");
                m_client.close();
            }
        }
        m_server.close();
    }
    log(Log::Debug, "Stopped");
}

void Service::configSet(const nlohmann::json& section)
{
    log(Log::Debug, "Setting config to: %s", section.dump().c_str());
    {
        std::lock_guard lock(m_settingsLock);
        if (section.is_object()) {
            // Members of the wrong type keep the stored value.
            if (const auto p = section.find("port"); p != section.end()) {
                if (p->is_number_integer())
                    m_settings.set("port", Variant(int(p->get<int64_t>())));
                else
                    log(Log::Error, "tcp/port: expected a number, keeping %u", m_settings.portGet());
            }
            if (const auto a = section.find("address"); a != section.end()) {
                if (a->is_string())
                    m_settings.set("address", Variant(a->get<std::string>()));
                else
                    log(Log::Error, "tcp/address: expected a text, keeping %s", m_settings.addressGet().c_str());
            }
        }
    }
    if (m_running) {
        log(Log::Debug, "Resetting...");
        stop();
        start();
        log(Log::Debug, "Resetted");
    }
}

nlohmann::json Service::configGet() const
{
    std::lock_guard lock(m_settingsLock);
    nlohmann::json j = {{"address", m_settings.addressGet()}, {"port", m_settings.portGet()}};
    log(Log::Debug, "Getting config... %s", j.dump().c_str());
    return j;
}

bool Service::sendLine(const std::string& text)
{
    std::lock_guard lock(m_clientLock);
    if (!m_client.connected())
        return false;
    return m_client.println(text) >= 0;
}

void Service::onEvent(const LPCEvent& event)
{
    std::string line = "event," + std::to_string(event.type) + "," + event.name + "," +
                       event.timestamp.toString("%FT%T");
    if (!event.data.empty())
        line += "," + event.data;
    sendLine(line);
}

void Service::loop()
{
    log(Log::Debug, "Listening thread started");
    while (m_running) {
        try {
            acceptTurn();
        } catch (const std::exception& e) {
            // The listener was closed by the failure: pause, then listen again.
            log(Log::Error, "Waiting for a client failed: %s", e.what());
            std::this_thread::sleep_for(RETRY_PAUSE);
            try {
                std::lock_guard lock(m_settingsLock);
                const uint16_t port = uint16_t((m_port == getDefaultPort() ? m_settings.portGet() : m_port) % 65536);
                m_server.listen(port, m_global ? "0.0.0.0" : m_settings.addressGet());
            } catch (const std::exception& again) {
                log(Log::Error, "Listening again failed: %s", again.what());
            }
            continue;
        }
        serveTurn();
    }
    log(Log::Debug, "Listening thread stopped");
}

void Service::acceptTurn()
{
    m_server.setTimeout(m_acceptWait);
    TCPClient incoming = m_server.accept();
    if (!incoming.connected())
        return;
    log(Log::Debug, "TCP client connected.");
    std::lock_guard lock(m_clientLock);
    if (m_client.connected()) {
        log(Log::Warning, "Disconnecting TCP client due to new client");
        m_client.close();
    }
    log(Log::Debug, "Saving new client.");
    m_client = std::move(incoming);
    log(Log::Debug, "Configuring client.");
    m_client.setReadTimeout(ReadTimeoutMs);
    m_client.setKeepAlive(true);
    m_client.setKeepAliveTime(60);
    m_client.setKeepAliveInterval(30);
    m_client.setKeepAliveProbes(1);
    log(Log::Debug, "Printing hello.");
    m_client.println("Tenvik " + getProjectVersion());
    m_discarding = false;
    m_acceptWait = 0;
}

void Service::serveTurn()
{
    std::string line;
    int got = 0;
    {
        // Reads are not guarded by the lock (they would block event lines);
        // only this thread replaces or closes the client.
        if (!m_client.connected()) {
            m_acceptWait = AcceptWaitMs;
            return;
        }
        got = m_client.getline(line);
    }
    if (got != 1) {
        std::lock_guard lock(m_clientLock);
        if (!m_client.connected())
            m_acceptWait = AcceptWaitMs;
        return;
    }
    if (line.size() >= TCPClient::MAX_LINE) {
        // A piece of an overlong line: drop it and answer the line once.
        if (!m_discarding)
            sendLine(MALFORMED);
        m_discarding = true;
        return;
    }
    if (m_discarding) {
        m_discarding = false; // the overlong line's last piece
        return;
    }
    if (line.empty())
        return;
    log(Log::Info, "Request: \"%s\"", line.c_str());
    const std::string reply = parse(line);
    log(Log::Debug, "Response: \"%s\"", reply.c_str());
    sendLine(reply);
}

Service::Tokens Service::tokenize(const std::string& line)
{
    Tokens tokens;
    const auto last = [&]() -> std::string& {
        if (tokens.empty())
            tokens.emplace_back();
        return tokens.back();
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\') {
            if (i + 1 < line.size())
                last() += line[++i];
        } else if (c == ',') {
            tokens.emplace_back();
        } else {
            last() += c;
        }
    }
    return tokens;
}

std::string Service::parse(const std::string& line)
{
    const Tokens tokens = tokenize(line);
    if (tokens.empty())
        return UNKNOWN_COMMAND;
    log(Log::Debug, "Parsing token: [%s]", tokens[0].c_str());
    const auto it = mCommands.find(tokens[0]);
    if (it == mCommands.end())
        return UNKNOWN_COMMAND;
    try {
        return (this->*(it->second))(tokens);
    } catch (const std::exception& e) {
        return std::string("error,8,Unknown error,") + e.what();
    }
}

std::string Service::renderErrorCode(ErrorCode code)
{
    switch (code) {
    case Ok: return "ok";
    case NotSupported: return UNKNOWN_COMMAND;
    case MalformedRequest: return MALFORMED;
    case InvalidArgument: return "error,6,Command parameter is invalid or out of range";
    case OpenFailed: return "error,11,Failed to open device";
    default: return "error,8,Unknown error";
    }
}

std::string Service::lcdOn(const Tokens&)
{
    return renderErrorCode(m_manager->lcdEnabledSet(true));
}

std::string Service::lcdOff(const Tokens&)
{
    return renderErrorCode(m_manager->lcdEnabledSet(false));
}

std::string Service::audioJackStateGet(const Tokens&)
{
    bool first = false, second = false;
    ErrorCode result = m_manager->audioJackConnectedGet(0, first);
    if (result == Ok)
        result = m_manager->audioJackConnectedGet(1, second);
    if (result != Ok)
        return renderErrorCode(result);
    return String::format("ok,%d,%d", first ? 1 : 0, second ? 1 : 0);
}

std::string Service::lcdSizeGet(const Tokens&)
{
    int width = 0, height = 0;
    ErrorCode result = m_manager->lcdGetWidth(width);
    if (result == Ok)
        result = m_manager->lcdGetHeight(height);
    return result == Ok ? String::format("ok,%d,%d", width, height) : renderErrorCode(result);
}

std::string Service::lcdStatusGet(const Tokens&)
{
    bool enabled = false;
    ErrorCode result = m_manager->lcdEnabledGet(enabled);
    if (result != Ok)
        return renderErrorCode(result);
    if (!enabled)
        return "ok,0";
    bool idle = false;
    result = m_manager->lcdIdleGet(idle);
    return result == Ok ? "ok,2" : renderErrorCode(result);
}

// The names of the table, without the bootloader flag commands, then "ok".
std::string Service::help(const Tokens&)
{
    for (const auto& [name, handler] : mCommands)
        if (name.find("BootFlag") == std::string::npos)
            sendLine(name);
    return "ok";
}

} // namespace ulvo::Board::TCP
