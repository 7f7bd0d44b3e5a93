/*
 * Serves a text protocol of comma-separated lines over TCP to one client at a time, and ties the
 * listener's port and address to the "tcp" section of the settings. One listening thread takes
 * turns between accepting a client and reading a request line; the line is split into tokens,
 * looked up in the command table, run against the manager and answered on the same connection.
 * Event lines leave through a second handle of that connection, guarded by m_clientLock, so that a
 * waiting read does not hold them up. m_lifeLock keeps start, stop and a change of settings apart,
 * while m_settingsLock guards the stored port and address.
 */
#include "tcp/Service.h"

#include "MQTT/Schema.h"

#include "Version.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace ulvo::Board::TCP {

namespace {
const char* const UNKNOWN_COMMAND = "error,3,The requested API ID is invalid, or not supported";
const char* const MALFORMED = "error,2,Malformed packet received";
const char* const OUT_OF_RANGE = "error,6,Command parameter is invalid or out of range";

// Digits and white space, with the hexadecimal letters: ids and flags are
// printed in hexadecimal and must be accepted back as printed.
bool isHexNumeric(const std::string& text)
{
    // The parameter is an unsigned char because the ctype functions are undefined for negative
    // values, which a plain char may hold. A prefix fails the test: "1F" passes, "0x1F" does not
    // because of the x. An empty text passes here, so the conversion that follows has to decide
    // about it.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) || std::isspace(c); });
}
// Keeps the listening thread from spinning while the listener cannot be opened again; a stop may
// have to wait this long.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(200);
} // namespace

// --- settings --------------------------------------------------------------------

Config::Config() : Logger("TCP::Config")
{
    // The getters read both keys without a check, so they must exist before the first settings
    // arrive.
    defaults();
}

// The address is the loopback one: until the settings name another, or the service is built as
// global, only programs on the same machine can connect.
void Config::defaults()
{
    Logger::log(Log::Info, "Loading default configuration.");
    set("port", Variant(int(getDefaultPort())));
    set("address", Variant(std::string("127.0.0.1")));
}

const ::MQTT::Schema& Config::schema()
{
    // Built once, at the first call, and shared by later ones; the language makes that first
    // construction safe between threads. Port 0 is kept out because a listener on it would get
    // whatever port the system picks.
    static const ::MQTT::Schema table({
        {.key = "port", .kind = ::MQTT::Kind::Integer, .min = 1, .max = 65535},
        {.key = "address", .kind = ::MQTT::Kind::Host},
    });
    return table;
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
    if (Log::enabled(Log::Debug))  // masking walks the document: only when shown
        log(Log::Debug, "Setting config to %s...", MQTT::loggableDocument(document).c_str());
    // The document is const, and reading a missing key of a const JSON object is undefined, so
    // contains() must come first. A document without the section leaves the service as it is. An
    // exception from configSet passes through to the caller, which is how a place that cannot be
    // had refuses the set.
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
    {"clearBootFlagBit", &Service::bootloaderFlagsBitClear},
    {"clearLEDState", &Service::action<&Manager::ledOff>},
    {"debug", &Service::debugEnabledSet},
    {"getAmplifierState", &Service::getter<bool, &Manager::audioAmplifierEnabledGet>},
    {"getAnalogInput", &Service::gpioAnalogInputGet},
    {"getAudioChannel", &Service::getter<int, &Manager::audioChannelSelectedGet>},
    {"getAudioJackState", &Service::audioJackStateGet},
    {"getAudioMute", &Service::getter<bool, &Manager::audioMutedGet>},
    {"getBacklightLevel", &Service::getter<unsigned char, &Manager::displayBrightnessGet>},
    {"getBootFlags", &Service::bootloaderFlagsGet},
    {"getBootStatus", &Service::bootloaderStatus},
    {"getBrightnessMode", &Service::getter<bool, &Manager::displayBrightnessModeGet>},
    {"getCaseTemperature", &Service::doubleGetter<&Manager::caseTemperatureGet>},
    {"getDigitalInput", &Service::gpioDigitalInputGet},
    {"getFWVer", &Service::textGetter<&Manager::firmwareVersionGet>},
    {"getHWID", &Service::textGetter<&Manager::hardwareIDGet>},
    {"getHWStatus", &Service::hardwareStatusGet},
    {"getHWVer", &Service::textGetter<&Manager::hardwareVersionGet>},
    {"getHeaterState", &Service::getter<bool, &Manager::caseHeaterEnabledGet>},
    {"getIgnitionInput", &Service::getter<bool, &Manager::gpioDigitalInputIgnitionGet>},
    {"getInput", &Service::getter<bool, &Manager::gpioDigitalInputGet>},
    {"getLightSensorLevel", &Service::getter<unsigned char, &Manager::displayBrightnessSensorGet>},
    {"getParameter", &Service::parametersGet},
    {"getPeripheralPower", &Service::peripheralPoweredGet},
    {"getPoleID", &Service::textGetter<&Manager::poleIDGet>},
    {"getSerialDuplex", &Service::serialDuplexGet},
    {"getSerialProtocol", &Service::serialProtocolGet},
    {"getSystemUptime", &Service::getter<unsigned, &Manager::systemUptimeGet>},
    {"getSystemVoltage", &Service::doubleGetter<&Manager::systemVoltageGet>},
    {"heartbeat", &Service::action<&Manager::heartbeatSend>},
    {"help", &Service::help},
    {"openPrinterCover", &Service::action<&Manager::openPrinterCover>},
    {"resetPeripheral", &Service::peripheralReset},
    {"resetSystem", &Service::action<&Manager::systemReset>},
    {"screenBacklight", &Service::lcdBacklightSet},
    {"screenClear", &Service::action<&Manager::lcdClear>},
    {"screenDrawBitmap", &Service::lcdDrawBitmap},
    {"screenFont", &Service::lcdFontSet},
    {"screenOff", &Service::lcdOff},
    {"screenOn", &Service::lcdOn},
    {"screenRemoveObject", &Service::lcdRemoveObject},
    {"screenSize", &Service::lcdSizeGet},
    {"screenStatus", &Service::lcdStatusGet},
    {"screenStoreBitmapBuffer", &Service::lcdBitmapStoreBuffeer},
    {"screenStoreBitmapFile", &Service::lcdBitmapStoreFile},
    {"screenText", &Service::lcdDrawText},
    {"screenTextAlign", &Service::lcdTextAlignSet},
    {"setAmplifierState", &Service::setter<bool, &Manager::audioAmplifierEnabledSet>},
    {"setAudioAutoSelect", &Service::action<&Manager::audioChannelSelectionAutoSet>},
    {"setAudioChannel", &Service::setter<int, &Manager::audioChannelSelectedSet>},
    {"setAudioMute", &Service::setter<bool, &Manager::audioMutedSet>},
    {"setBacklightLevel", &Service::setter<unsigned char, &Manager::displayBrightnessSet>},
    {"setBootFlagBit", &Service::bootloaderFlagsBitSet},
    {"setBootFlags", &Service::bootloaderFlagsSet},
    {"setBrightnessMode", &Service::setter<bool, &Manager::displayBrightnessModeSet>},
    {"setBuzzerPattern", &Service::buzzerPlay},
    {"setDefaults", &Service::action<&Manager::parametersDefaults>},
    {"setDigitalOutput", &Service::gpioDigitalOutputSet},
    {"setIOMode", &Service::gpioModeSet},
    {"setLEDPattern", &Service::ledPlay},
    {"setLEDState", &Service::ledColorSet},
    {"setParameter", &Service::parametersSet},
    {"setPeripheralPower", &Service::peripheralPoweredSet},
    {"setPullResistor", &Service::gpioPullResistorSet},
    {"setSerialDuplex", &Service::serialDuplexSet},
    {"setSerialProtocol", &Service::serialProtocolSet},
    {"updateFW", &Service::firmwareUpdate},
};

// Only remembers its arguments; nothing listens before start().
Service::Service(std::shared_ptr<Manager> manager, unsigned port, bool global)
    : Logger("TCP::Server"), m_manager(std::move(manager)), m_port(port), m_global(global)
{
}

// The thread uses the members, and destroying a std::thread that is still joinable ends the
// program, so it has to be joined first.
Service::~Service()
{
    stop();
}

// Both values are read under one lock, so that the port of one set is never paired with the
// address of another.
Service::Place Service::place() const
{
    std::lock_guard lock(m_settingsLock);
    return placeOf(m_settings.portGet(), m_settings.addressGet());
}

// A port given to the constructor wins over the settings, unless it equals the default port: then
// the settings' port counts. In the same way a global service listens on every interface whatever
// the address says. The settings come in as parameters because configSet asks for a place it has
// not stored yet.
Service::Place Service::placeOf(unsigned settingsPort, const std::string& settingsAddress) const
{
    return {uint16_t((m_port == getDefaultPort() ? settingsPort : m_port) % 65536),
            m_global ? "0.0.0.0" : settingsAddress};
}

void Service::start()
{
    // The lock order is m_lifeLock first and m_settingsLock inside it, as place() takes it here;
    // configSet lets go of the settings before it takes m_lifeLock. When listen throws, no thread
    // has started and m_running is still false, so a later stop has nothing to undo.
    std::lock_guard life(m_lifeLock);
    const Place where = place();
    log(Log::Debug, "Starting...");
    m_server.listen(where.port, where.address);
    startThread();
}

// With m_lifeLock held and the listener open.
void Service::startThread()
{
    // Set before the thread exists: loop() tests it first and would otherwise end at once.
    m_running = true;
    // A client kept through a refused set is read at once, each turn.
    m_acceptWait = m_client.connected() ? 0 : AcceptWaitMs;
    m_server.setTimeout(m_acceptWait);
    m_thread = std::thread([this] { loop(); });
    log(Log::Debug, "Started");
}

// With m_lifeLock held: the listening thread ends; the client and the
// listener stay open.
void Service::stopThread()
{
    // The thread sees the flag between turns, and the interrupt set in acceptTurn ends a read or
    // write that waits. The join still takes as long as a running command or an accept wait.
    // Afterwards the caller may touch m_client and m_server, which have no lock of their own. Must
    // not be called on the listening thread, which cannot join itself.
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
}

void Service::stop()
{
    std::lock_guard life(m_lifeLock);
    // A second stop, or one without a start, finds nothing open and only logs; the destructor
    // relies on this after an explicit stop.
    if (m_running) {
        log(Log::Debug, "Stopping...");
        stopThread();
        if (m_client.connected())
            log(Log::Warning, "Disconnecting TCP client");
        closeClient();
        m_server.close();
    }
    log(Log::Debug, "Stopped");
}

// Works out the wanted port and address, returns if they are those in force, and otherwise binds
// the new place before it stores the values and drops the client. While the service is stopped the
// values are only stored, and start() is the first to try them.
void Service::configSet(const nlohmann::json& section)
{
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Setting config to: %s", MQTT::loggableDocument(section).c_str());
    unsigned port = 0;
    std::string address;
    {
        std::lock_guard lock(m_settingsLock);
        port = m_settings.portGet();
        address = m_settings.addressGet();
        // A bad member (from the file; a set is checked whole before) keeps
        // the stored value.
        std::vector<::MQTT::Refusal> refused;
        const nlohmann::json accepted = Config::schema().kept(section, refused);
        for (const ::MQTT::Refusal& refusal : refused)
            log(Log::Error, "tcp/%s, keeping the value in force", refusal.text().c_str());
        port = unsigned(accepted.value("port", int(port)));
        address = accepted.value("address", address);
        // Nothing changes (also the settings put back after a refused set):
        // the client and the listener stay.
        if (port == m_settings.portGet() && address == m_settings.addressGet())
            return;
    }
    // Called once the new place is bound, or while nothing is running. A refused place therefore
    // never gets into the settings, and place() keeps naming the old one when the thread has to
    // listen again.
    const auto store = [&] {
        std::lock_guard lock(m_settingsLock);
        m_settings.set("port", Variant(int(port)));
        m_settings.set("address", Variant(address));
    };
    std::lock_guard life(m_lifeLock);
    if (!m_running) {
        store();
        return;
    }
    log(Log::Debug, "Resetting...");
    // The listening thread uses m_server and m_client without a lock, so it must have ended before
    // either is changed here. The client stays connected in the meantime.
    stopThread();
    // The new place is bound before the old one is let go: when it cannot be
    // had, the old listener and its client serve on and the set is refused.
    const Place where = placeOf(port, address);
    try {
        m_server.listen(where.port, where.address);
    } catch (const std::exception& e) {
        log(Log::Error, "Listening on %s port %u refused, listening on as before: %s", where.address.c_str(),
            unsigned(where.port), e.what());
        startThread();
        // By now the old listener is served again with its client; the exception tells the caller
        // that the set did not take effect.
        throw;
    }
    store();
    if (m_client.connected())
        log(Log::Warning, "Disconnecting TCP client");
    // The client came in through the old place, so it has to connect again at the new one. With
    // m_client closed, startThread picks the long accept wait.
    closeClient();
    startThread();
    log(Log::Debug, "Resetted");
}

// Reports the stored settings, which differ from the place listened on when the constructor's port
// or the global flag overrides them.
nlohmann::json Service::configGet() const
{
    std::lock_guard lock(m_settingsLock);
    nlohmann::json j = {{"address", m_settings.addressGet()}, {"port", m_settings.portGet()}};
    if (Log::enabled(Log::Debug))
        log(Log::Debug, "Getting config... %s", MQTT::loggableDocument(j).c_str());
    return j;
}

bool Service::sendLine(const std::string& text)
{
    return sendText(text + "\r\n");
}

// Writes the whole text or ends the connection: a failed or stalled write
// leaves a broken line, so the reader is told (shutdown) and the write
// handle closed; the listening thread closes its own handle when it sees the end.
bool Service::sendText(const std::string& text)
{
    // Replies come from the listening thread, while events may come from others: the lock keeps
    // one text from landing in the middle of another.
    std::lock_guard lock(m_clientLock);
    // Without a client the text is dropped and not kept for the next one.
    if (!m_writer.connected())
        return false;
    if (m_writer.print(text) == int(text.size()))
        return true;
    m_writer.shutdown();
    m_writer.close();
    return false;
}

// Listening thread only (or after it ended). The shutdown first wakes a
// writer blocked on a client that stopped reading, so the lock comes free.
void Service::closeClient()
{
    m_client.shutdown();
    std::lock_guard lock(m_clientLock);
    m_writer.close();
    m_client.close();
}

// The fields are type, name and time, and the data if there is some; without data the line ends
// after the time, with no trailing comma. The result of the send is not looked at, so an event
// without a client is lost.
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
            // Accepting comes before reading in each turn, so a newer client is taken before
            // another request of the present one is served.
            acceptTurn();
        } catch (const std::exception& e) {
            // The listener was closed by the failure: pause, then listen again.
            log(Log::Error, "Waiting for a client failed: %s", e.what());
            std::this_thread::sleep_for(RETRY_PAUSE);
            try {
                // The place is asked for again and not remembered from the start, since a set may
                // have moved the listener since then. If listening fails once more, the next
                // acceptTurn meets the same trouble and the pause repeats.
                const Place where = place();
                m_server.listen(where.port, where.address);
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
    // While a client is served the wait is 0, so accept only looks for a newcomer and the turn's
    // time goes to reading. Without a client it is AcceptWaitMs, which lets the thread sleep here
    // instead of spinning and still notice a stop.
    m_server.setTimeout(m_acceptWait);
    TCPClient incoming = m_server.accept();
    // Nobody came within the wait, which is the normal case and no failure.
    if (!incoming.connected())
        return;
    log(Log::Debug, "TCP client connected.");
    // The newest client wins. The old one is closed through closeClient before the move, so that
    // its write handle goes too and no event is sent to it any more.
    if (m_client.connected()) {
        log(Log::Warning, "Disconnecting TCP client due to new client");
        closeClient();
    }
    log(Log::Debug, "Saving new client.");
    m_client = std::move(incoming);
    log(Log::Debug, "Configuring client.");
    // Set for each client, as an upload raises the read time-out for the rest of its own
    // connection.
    m_client.setReadTimeout(ReadTimeoutMs);
    m_client.setWriteTimeout(m_writeTimeout);
    // A stop or a newer client ends a read that waits (a dripping line or
    // upload) and a write to a client that does not read, on every thread.
    const TCPClient::Interrupt giveWay = [this, newer = m_server.newerClient()] { return !m_running || newer(); };
    m_client.setInterrupt(giveWay);
    // The TCP keep-alive options count in seconds: after 60 idle seconds one probe goes out, and
    // 30 seconds without an answer end the connection. A client that vanished without closing is
    // thus noticed after about 90 seconds.
    m_client.setKeepAlive(true);
    m_client.setKeepAliveTime(60);
    m_client.setKeepAliveInterval(30);
    m_client.setKeepAliveProbes(1);
    {
        std::lock_guard lock(m_clientLock);
        // The write handle is replaced under the lock because an event may be using it at this
        // moment. From here on event lines can go out, even ahead of the hello.
        m_writer = m_client.duplicate();
        m_writer.setInterrupt(giveWay);
    }
    log(Log::Debug, "Printing hello.");
    sendLine("Tenvik " + getProjectVersion());
    // Drops what the previous client left of an unfinished line, which would otherwise become the
    // start of this client's first request.
    m_lines.reset();
    m_acceptWait = 0;
}

void Service::serveTurn()
{
    // Brings the long accept wait back, so that the loop rests in accept while there is nobody to
    // read from.
    if (!m_client.connected()) {
        m_acceptWait = AcceptWaitMs;
        return;
    }
    // Read without the lock, so that event lines are not held up; only this
    // thread closes or replaces m_client.
    std::string line;
    switch (const LineAssembler::Outcome outcome = m_lines.read(m_client, line)) {
    case LineAssembler::Outcome::Line: break;
    // The line is not complete yet; m_lines keeps the part read so far. Returning lets the loop
    // look for a stop and a newer client before it reads on.
    case LineAssembler::Outcome::Waiting: return;
    case LineAssembler::Outcome::Closed:
        closeClient(); // the write handle as well
        m_acceptWait = AcceptWaitMs;
        return;
    case LineAssembler::Outcome::TooLong:
    // The line is answered as malformed but the connection stays open, so the client can go on
    // with its next request.
    case LineAssembler::Outcome::TooSlow:
        log(Log::Warning, "Request line dropped: %s", m_lines.why(outcome).c_str());
        sendLine(MALFORMED);
        return;
    }
    // A blank line gets no reply at all, not even an error.
    if (line.empty())
        return;
    log(Log::Info, "Request: \"%s\"", line.c_str());
    const std::string reply = parse(line);
    log(Log::Debug, "Response: \"%s\"", reply.c_str());
    // This is the last line of the answer; a handler may have sent text of its own before it, as
    // help and the bitmap upload do. If the send fails, the next read sees the end of the
    // connection and closes it.
    sendLine(reply);
}

// A backslash takes the next character as it is, so a comma can be part of a token: the line
// a\,b,c gives "a,b" and "c". A comma at the end adds an empty token, so "x," gives "x" and "". A
// backslash that ends the line is dropped.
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
    // An empty line does not get this far, but a line of a single backslash yields no token, and
    // tokens[0] would then not exist.
    if (tokens.empty())
        return UNKNOWN_COMMAND;
    log(Log::Debug, "Parsing token: [%s]", tokens[0].c_str());
    // The name must match exactly, upper and lower case included.
    const auto it = mCommands.find(tokens[0]);
    if (it == mCommands.end())
        return UNKNOWN_COMMAND;
    // Handlers may throw. The text becomes part of the reply, for example "error,8,Unknown
    // error,Unregistered peripheral", and the exception does not reach the thread's function,
    // where it would end the program.
    try {
        return (this->*(it->second))(tokens);
    } catch (const std::exception& e) {
        return std::string("error,8,Unknown error,") + e.what();
    }
}

// Gives the bare "ok" for commands without a result. Handlers that return values build their own
// "ok,..." reply and come here only with a failure.
std::string Service::renderErrorCode(ErrorCode code)
{
    switch (code) {
    case Ok: return "ok";
    case NotSupported: return UNKNOWN_COMMAND;
    case MalformedRequest: return MALFORMED;
    case InvalidArgument: return OUT_OF_RANGE;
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
    // The second jack is asked only when the first answered, so the first failure is the one
    // reported.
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
    // Each name goes out as a line of its own, in the sorted order of the map. The test leaves out
    // the four commands with "BootFlag" in their names, which still work when sent; getBootStatus
    // does not match and is listed.
    for (const auto& [name, handler] : mCommands)
        if (name.find("BootFlag") == std::string::npos)
            sendLine(name);
    return "ok";
}

// --- parameters ---------------------------------------------------------------------

// Decimal digits, a leading 0 making them octal (010 is 8): a token with a
// sign or a letter, an empty one, digits with a blank between them, an
// octal one with an 8 or 9 ("09") or one beyond 64 bits is no number.
std::optional<int64_t> Service::number(const std::string& token)
{
    // The check must come before the conversion: base 0 finds the base from the prefix, and by
    // that rule "0x10" would count as 16. The x stops it here.
    if (!String::isNumeric(token))
        return std::nullopt;
    return String::readInteger(token, 0);
}

// Where a token may be a number or a text: one of digits and blanks (or
// empty) that is no whole number.
bool Service::notAWholeNumber(const std::string& token)
{
    // "09" and an empty token give true, as they look like numbers but cannot be read as one. "12"
    // gives false because it is a number, "abc" because it is plainly text.
    return String::isNumeric(token) && !number(token);
}

// Hexadecimal digits without a prefix, as ids and flags are printed.
std::optional<int64_t> Service::hexNumber(const std::string& token)
{
    // The same digits mean something else than in number(): "10" is 16 here and 10 there.
    if (!isHexNumeric(token))
        return std::nullopt;
    return String::readInteger(token, 16);
}

// A missing token fails in the same way as a bad one, which spares the callers a check of the
// token count. On failure the value is left untouched.
bool Service::numeric(const Tokens& tokens, size_t index, int64_t& value)
{
    const std::optional<int64_t> read = index < tokens.size() ? number(tokens[index]) : std::nullopt;
    if (read)
        value = *read;
    return read.has_value();
}

// Parameters first, first + 1, ... into `values`; false at the first that fails.
bool Service::numerics(const Tokens& tokens, size_t first, std::initializer_list<int64_t*> values)
{
    // Values before the failing one are already written, so a caller must not use them after
    // false. Tokens beyond the list are not looked at.
    size_t index = first;
    for (int64_t* value : values)
        if (!numeric(tokens, index++, *value))
            return false;
    return true;
}

// Red in bits 0-7, green 8-15, blue 16-23.
Color Service::color(int64_t value)
{
    // The casts cut out one byte each and bits above 23 are ignored. 16744448 is FF8000 in
    // hexadecimal and gives red 0, green 128, blue 255.
    return Color(uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16));
}

// --- getters with composed replies -------------------------------------------------

std::string Service::hardwareStatusGet(const Tokens&)
{
    Hardware::Status status;
    const ErrorCode result = m_manager->hardwareStatusGet(status);
    if (result != Ok)
        return renderErrorCode(result);
    return String::format("ok,%u,%d,%d,%d", unsigned(status.lastBootReason), status.wdtTriggered ? 1 : 0,
                          status.rtcFailed ? 1 : 0, status.debugEnabled ? 1 : 0);
}

std::string Service::bootloaderStatus(const Tokens&)
{
    BootloaderStatus status;
    const ErrorCode result = m_manager->bootloaderStatusGet(status);
    return result == Ok ? String::format("ok,%lx", status.toBitset().to_ulong()) : renderErrorCode(result);
}

std::string Service::bootloaderFlagsGet(const Tokens&)
{
    BootloaderFlags flags;
    const ErrorCode result = m_manager->bootloaderFlagsGet(flags);
    // Padded to four digits for the 16 flags, so bits 0 to 4 alone print as "001F"; setBootFlags
    // reads the same form back. The status above is printed without padding and in small letters.
    return result == Ok ? String::format("ok,%04lX", flags.toBitset().to_ulong()) : renderErrorCode(result);
}

// --- commands with parameters --------------------------------------------------------

std::string Service::gpioPullResistorSet(const Tokens& t)
{
    int64_t pin = 0, resistor = 0;
    if (!numerics(t, 1, {&pin, &resistor}))
        return MALFORMED;
    // 1 pulls down and 2 pulls up; any other number, 0 included, leaves the pin floating.
    const GPIO::Resistor r = resistor == 1 ? GPIO::PullDown : resistor == 2 ? GPIO::PullUp : GPIO::Floating;
    return renderErrorCode(m_manager->gpioPullResistorSet(uint8_t(pin), r));
}

std::string Service::gpioModeSet(const Tokens& t)
{
    int64_t pin = 0, mode = 0;
    if (!numerics(t, 1, {&pin, &mode}))
        return MALFORMED;
    // 0 is a digital output, 1 a digital input and 2 an analog input. Any other number also ends
    // up as a digital input.
    const GPIO::Mode m = mode == 0 ? GPIO::Output : GPIO::Input;
    const GPIO::Encoding e = mode == 2 ? GPIO::Analog : GPIO::Digital;
    return renderErrorCode(m_manager->gpioModeSet(uint8_t(pin), m, e));
}

std::string Service::gpioDigitalOutputSet(const Tokens& t)
{
    int64_t pin = 0, value = 0;
    if (!numerics(t, 1, {&pin, &value}))
        return MALFORMED;
    // The pin is made an output first, and the value is written only if that worked. Any value
    // other than 0 sets the pin to 1.
    ErrorCode result = m_manager->gpioModeSet(uint8_t(pin), GPIO::Output, GPIO::Digital);
    if (result == Ok)
        result = m_manager->gpioValueSet(uint8_t(pin), value != 0 ? 1 : 0);
    return renderErrorCode(result);
}

// The pin becomes a digital input and is read (also for "getAnalogInput").
std::string Service::gpioAnalogInputGet(const Tokens& t)
{
    int64_t pin = 0;
    if (!numeric(t, 1, pin))
        return MALFORMED;
    ErrorCode result = m_manager->gpioModeSet(uint8_t(pin), GPIO::Input, GPIO::Digital);
    unsigned short value = 0;
    if (result == Ok)
        result = m_manager->gpioValueGet(uint8_t(pin), value);
    return result == Ok ? "ok," + std::to_string(value) : renderErrorCode(result);
}

std::string Service::gpioDigitalInputGet(const Tokens& t)
{
    return gpioAnalogInputGet(t);
}

std::string Service::bootloaderFlagsSet(const Tokens& t)
{
    // The size test guards t[1]. The flags are hexadecimal, whereas the commands for a single bit
    // below take its number in decimal.
    const std::optional<int64_t> bits = t.size() < 2 ? std::nullopt : hexNumber(t[1]);
    if (!bits)
        return MALFORMED;
    BootloaderFlags flags;
    flags.fromBitset(std::bitset<16>(uint64_t(*bits) & 0xFFFF));
    return renderErrorCode(m_manager->bootloaderFlagsSet(flags));
}

std::string Service::bootloaderFlagsBitSet(const Tokens& t)
{
    int64_t bit = 0;
    if (!numeric(t, 1, bit))
        return MALFORMED;
    return renderErrorCode(m_manager->bootloaderFlagsBitSet(unsigned(bit), true));
}

std::string Service::bootloaderFlagsBitClear(const Tokens& t)
{
    int64_t bit = 0;
    if (!numeric(t, 1, bit))
        return MALFORMED;
    return renderErrorCode(m_manager->bootloaderFlagsBitSet(unsigned(bit), false));
}

std::string Service::ledColorSet(const Tokens& t)
{
    int64_t value = 0;
    if (!numeric(t, 1, value))
        return MALFORMED;
    return renderErrorCode(m_manager->ledColorSet(color(value)));
}

// repeat, then pairs of duration and colour.
std::string Service::ledPlay(const Tokens& t)
{
    int64_t repeat = 0;
    // The name, the repeat and at least one pair make four tokens, and whole pairs keep the count
    // even. setLEDPattern,3,500,255,200,0 has six: three repeats of red for 500 ms and colour 0
    // for 200 ms.
    if (t.size() < 4 || t.size() % 2 != 0 || !numeric(t, 1, repeat))
        return MALFORMED;
    log(Log::Debug, "Repeating %d", int(repeat));
    std::vector<LED::AnimationStep> steps;
    for (size_t i = 2; i + 1 < t.size(); i += 2) {
        int64_t duration = 0, value = 0;
        // All steps are read before anything is sent, so a bad pair at the end refuses the whole
        // pattern instead of playing half of it.
        if (!numerics(t, i, {&duration, &value}))
            return MALFORMED;
        const Color c = color(value);
        log(Log::Debug, "Duration %d ms", int(duration));
        log(Log::Debug, "Color R:%d G:%d B:%d", c.red, c.green, c.blue);
        steps.push_back({c, duration});
    }
    log(Log::Debug, "Sending...");
    return renderErrorCode(m_manager->ledPlay(steps, int(repeat)));
}

std::string Service::parametersGet(const Tokens& t)
{
    if (t.size() < 2)
        return MALFORMED;
    Variant value;
    const ErrorCode result = m_manager->parametersGet(t[1], value);
    return result == Ok ? "ok," + value.toString() : renderErrorCode(result);
}

std::string Service::parametersSet(const Tokens& t)
{
    if (t.size() < 3)
        return MALFORMED;
    // Digits are a number, and must be a whole one; any other token is text.
    if (notAWholeNumber(t[2]))
        return MALFORMED;
    // "12" is handed on as an integer and "abc" as text. "-5" is text as well, since number()
    // takes no sign; "09" and an empty value were refused above.
    const std::optional<int64_t> read = number(t[2]);
    const Variant value = read ? Variant(int(*read)) : Variant(t[2]);
    return renderErrorCode(m_manager->parametersSet(t[1], value));
}

std::string Service::serialProtocolSet(const Tokens& t)
{
    int64_t port = 0, protocol = 0;
    if (!numerics(t, 1, {&port, &protocol}))
        return MALFORMED;
    // Protocol 1 is RS-485 and any other number RS-232. The getter answers with the words "rs485"
    // and "rs232", not with these numbers.
    return renderErrorCode(m_manager->serialProtocolSet(unsigned(port), protocol == 1 ? Serial::rs485 : Serial::rs232));
}

std::string Service::serialProtocolGet(const Tokens& t)
{
    int64_t port = 0;
    if (!numeric(t, 1, port))
        return MALFORMED;
    Serial::Protocol protocol = Serial::rs232;
    const ErrorCode result = m_manager->serialProtocolGet(unsigned(port), protocol);
    return result == Ok ? String::format("ok,%d,%s", int(port), protocol == Serial::rs485 ? "rs485" : "rs232")
                        : renderErrorCode(result);
}

std::string Service::serialDuplexSet(const Tokens& t)
{
    int64_t port = 0, duplex = 0;
    if (!numerics(t, 1, {&port, &duplex}))
        return MALFORMED;
    // 0 is half duplex, any other number full.
    return renderErrorCode(m_manager->serialDuplexSet(unsigned(port), duplex == 0 ? Serial::half : Serial::full));
}

std::string Service::serialDuplexGet(const Tokens& t)
{
    int64_t port = 0;
    if (!numeric(t, 1, port))
        return MALFORMED;
    Serial::Duplex duplex = Serial::full;
    const ErrorCode result = m_manager->serialDuplexGet(unsigned(port), duplex);
    return result == Ok ? String::format("ok,%d,%s", int(port), duplex == Serial::half ? "half" : "full")
                        : renderErrorCode(result);
}

// The board's peripheral numbering; another number throws "Unregistered peripheral".
std::string Service::peripheralPoweredSet(const Tokens& t)
{
    int64_t number = 0, on = 0;
    if (!numerics(t, 1, {&number, &on}))
        return MALFORMED;
    return renderErrorCode(m_manager->peripheralPoweredSet(Helpers::translatePeripheral(int(number)), on != 0));
}

std::string Service::peripheralPoweredGet(const Tokens& t)
{
    int64_t number = 0;
    if (!numeric(t, 1, number))
        return MALFORMED;
    bool on = false;
    const ErrorCode result = m_manager->peripheralPoweredGet(Helpers::translatePeripheral(int(number)), on);
    return result == Ok ? std::string(on ? "ok,1" : "ok,0") : renderErrorCode(result);
}

std::string Service::peripheralReset(const Tokens& t)
{
    int64_t number = 0;
    if (!numeric(t, 1, number))
        return MALFORMED;
    return renderErrorCode(m_manager->peripheralReset(Helpers::translatePeripheral(int(number))));
}

// A repeat is read only from exactly four tokens.
std::string Service::buzzerPlay(const Tokens& t)
{
    int64_t on = 0, off = 0, repeat = 0;
    if (!numerics(t, 1, {&on, &off}))
        return MALFORMED;
    // With three tokens, or more than four, the repeat stays 0 and whatever follows is ignored.
    if (t.size() == 4 && !numeric(t, 3, repeat))
        return MALFORMED;
    return renderErrorCode(m_manager->buzzerPlay(uint16_t(on), uint16_t(off), uint8_t(repeat)));
}

// Holds the protocol for the whole update; progress goes out as event lines.
std::string Service::firmwareUpdate(const Tokens& t)
{
    if (t.size() < 2)
        return MALFORMED;
    return renderErrorCode(m_manager->firmwareUpdate(t[1]));
}

std::string Service::debugEnabledSet(const Tokens& t)
{
    if (t.size() < 2)
        return MALFORMED;
    // Any other word turns debugging off, "ON" and "true" included, as the comparison is exact.
    return renderErrorCode(m_manager->debugEnabledSet(t[1] == "on" || t[1] == "1"));
}

std::string Service::lcdFontSet(const Tokens& t)
{
    int64_t font = 0;
    if (!numeric(t, 1, font))
        return MALFORMED;
    // A spacing that is a word is ignored; digits (or none, an empty token)
    // must be a whole number.
    if (t.size() > 2 && notAWholeNumber(t[2]))
        return MALFORMED;
    const std::optional<int64_t> spacing = t.size() > 2 ? number(t[2]) : std::nullopt;
    // Only the upper end needs a test, because number() accepts no sign and so yields nothing
    // below 0.
    if (font > MaxFont)
        return OUT_OF_RANGE;
    ErrorCode result = m_manager->lcdTextFontSet(unsigned(font));
    // The spacing follows the font and is skipped when the font was refused, so a failed command
    // does not change it.
    if (result == Ok && spacing)
        result = m_manager->lcdTextSpacingSet(int(*spacing));
    return renderErrorCode(result);
}

std::string Service::lcdDrawText(const Tokens& t)
{
    int64_t x = 0, y = 0, width = 0, height = 0;
    // The size test comes first, as t[3] is read in the same condition.
    if (t.size() < 4 || !numerics(t, 1, {&x, &y}) || t[3].size() > MaxTextSize)
        return MALFORMED;
    // Width and height count only when the request has exactly six tokens; otherwise both go to
    // the manager as 0.
    if (t.size() == 6 && !numerics(t, 4, {&width, &height}))
        return MALFORMED;
    unsigned id = 0;
    return renderErrorCode(m_manager->lcdDrawText(id, t[3], int(x), int(y), int(width), int(height)));
}

// The board's alignment byte: horizontal in bits 0-3, vertical in bits 4-7;
// a number outside an axis' alignments gives left or top.
std::string Service::lcdTextAlignSet(const Tokens& t)
{
    int64_t value = 0;
    if (!numeric(t, 1, value))
        return MALFORMED;
    // 33 is 21 in hexadecimal, which gives 1 for the horizontal and 2 for the vertical axis. Bits
    // above the eighth are ignored.
    const int h = int(value & 0x0F), v = int((value >> 4) & 0x0F);
    return renderErrorCode(m_manager->lcdTextAlignSet(h <= Screen::Align::Right ? h : Screen::Align::Left,
                                                      v <= Screen::Align::Bottom ? v : Screen::Align::Top));
}

std::string Service::lcdBitmapStoreFile(const Tokens& t)
{
    int64_t bank = 0, width = 0, height = 0;
    if (t.size() < 5 || !numerics(t, 1, {&bank, &width, &height}))
        return MALFORMED;
    // The flag is read only from exactly six tokens; without it the bitmap counts as not
    // compressed.
    const bool compressed = t.size() == 6 && String::toBool(t[5]);
    return renderErrorCode(m_manager->lcdStoreBitmapFile(int(bank), int(width), int(height), compressed, t[4]));
}

// A ">" prompt, then exactly `size` raw bytes, each within the upload
// time-out and all of them within a time scaled to the size, so that a
// client that drips cannot hold the protocol.
std::string Service::lcdBitmapStoreBuffeer(const Tokens& t)
{
    int64_t bank = 0, width = 0, height = 0, size = 0;
    if (!numerics(t, 1, {&bank, &width, &height, &size}))
        return MALFORMED;
    // Refused before the prompt, so the client is not asked for bytes that cannot be passed on.
    // The limit also bounds the memory reserved below.
    if (size > int64_t(Manager::MaxBitmapSize))
        return OUT_OF_RANGE; // more than the board link carries
    const bool compressed = t.size() == 6 && String::toBool(t[5]);
    // Sent without a line end, hence sendText and not sendLine.
    sendText(">");
    m_client.setReadTimeout(UploadTimeoutMs); // for the rest of this connection
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(size));
    // Reading m_client directly is allowed because handlers run on the listening thread. Fewer
    // bytes than announced, be it through a time-out, a closed connection, a stop or a newer
    // client, make the upload malformed, and nothing is passed to the manager.
    if (m_client.read(bytes, unsigned(size), TCPClient::transferTime(size_t(size), UploadTimeoutMs)) != int(size))
        return MALFORMED;
    return renderErrorCode(m_manager->lcdStoreBitmapBuffer(int(bank), int(width), int(height), compressed, bytes));
}

std::string Service::lcdDrawBitmap(const Tokens& t)
{
    int64_t bank = 0, x = 0, y = 0, width = 0, height = 0;
    if (!numerics(t, 1, {&bank, &x, &y, &width, &height}))
        return MALFORMED;
    unsigned id = 0;
    const ErrorCode result = m_manager->lcdDrawBitmap(id, int(bank), int(x), int(y), int(width), int(height));
    // The id is printed in hexadecimal, the form screenRemoveObject reads: object 26 is answered
    // as "ok,1a" and removed with screenRemoveObject,1a.
    return result == Ok ? String::format("ok,%x", id) : renderErrorCode(result);
}

std::string Service::lcdBacklightSet(const Tokens& t)
{
    int64_t r = 0, g = 0, b = 0;
    // The three channels are separate parameters here, unlike the single packed number that
    // setLEDState takes.
    if (!numerics(t, 1, {&r, &g, &b}))
        return MALFORMED;
    return renderErrorCode(m_manager->lcdBacklightColorSet(Color(uint8_t(r), uint8_t(g), uint8_t(b))));
}

std::string Service::lcdRemoveObject(const Tokens& t)
{
    // Read as hexadecimal to match the printed id: "10" removes object 16, not object 10.
    const std::optional<int64_t> id = t.size() < 2 ? std::nullopt : hexNumber(t[1]);
    if (!id)
        return MALFORMED;
    return renderErrorCode(m_manager->lcdRemoveObject(unsigned(*id)));
}

} // namespace ulvo::Board::TCP
