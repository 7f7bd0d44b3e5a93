/*
 * Offers the printer over MQTT. A command table leads each request to a handler, which calls the
 * shared core object and returns the reply, or an empty message when there is nothing to answer.
 * The connection belongs to mService, which calls back for the broker settings, the will and the
 * news of a connect or restart. Status messages, whether pushed by the core, asked for or left as
 * the will, are built in one place, and mRunning and mRestarting decide whether they call the
 * service alive. The core reads and changes the "mqtt" settings through callbacks, and the lines
 * of a page are carried out by the TCP service.
 */
#include "API/MQTT/Service.h"

#include <cstdarg>
#include <stdexcept>

#include "JsonMember.h"
#include "MQTT/Login.h"
#include "Printers/Rules.h"
#include "MQTT/Json.h"
#include "MQTT/Payload.h"
#include "Printers/Custom/TL60/Driver.h"
#include "String.h"
#include "Thread.h"
#include "Utils.h"
#include "Version.h"
#include "helpers/Helpers.h"

namespace ulvo::Dovrel::API::MQTT {

namespace {

// Milliseconds between publishing the status of a restart and letting the restart go on.
constexpr int LastWillPauseMs = 100;

// Gives a shared null when `object` is no object or lacks the name, so callers can treat a missing
// member and a null one alike. The result may point into `object` and must not outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* name)
{
    static const nlohmann::json null;
    return object.is_object() && object.contains(name) ? object.at(name) : null;
}

} // namespace

::MQTT::Service::Commands Service::commands()
{
    using Lane = ::MQTT::Service::Lane;
    // Binds a member function to this service, so the table must not be used after the service is
    // gone. Commands that only read are put in the Reply lane, the others stay in the default one.
    const auto command = [this](Handler handler, Lane lane = Lane::Command) {
        return ::MQTT::Service::Command{.handler = [this, handler](const Request& r) { return (this->*handler)(r); },
                                        .lane = lane};
    };
    ::MQTT::Service::Commands table = {
        {"config/get", command(&Service::getConfig, Lane::Reply)},
        {"config/set", command(&Service::setConfig)},
        {"cut", command(&Service::cut)},
        {"defaults", command(&Service::defaults)},
        {"feed", command(&Service::feed)},
        {"fullcut", command(&Service::fullCut)},
        {"info/get", command(&Service::getInfo, Lane::Reply)},
        {"print/barcode", command(&Service::printBarcode)},
        {"print/hex", command(&Service::printHex)},
        {"print/image", command(&Service::printImg)},
        {"print/image/buffer", command(&Service::printImgBuffer)},
        {"print/line", command(&Service::printLine)},
        {"print/page", command(&Service::printPage)},
        {"print/qr", command(&Service::printQr)},
        {"reset", command(&Service::reset)},
        {"status/get", command(&Service::getStatus, Lane::Reply)},
        {"style/get", command(&Service::getStyle, Lane::Reply)},
        {"style/set", command(&Service::setStyle)},
    };
    table["print/page"].call = true;
    // With both flags a page may come with a request id or without; printPage() tells them apart
    // by the empty id.
    table["print/page"].alsoPlain = true;
    // Sets take an object of members only: anything else is refused whole.
    for (const char* set : {"config/set", "style/set"})
        table.at(set).object = true;
    // Both lambdas are asked at the time of a check, so a request is held against the settings
    // then in force and not those at construction.
    table["config/set"].check = ::MQTT::Service::settingsCheck(
        schema(), [this] { return mDovrel->getConfig(); }, [this] { return ::MQTT::Service::brokerOf(settings()); });
    return table;
}

Service::Service(std::shared_ptr<Dovrel> dovrel, std::shared_ptr<TCP::Service> tcpService)
    : mDovrel(std::move(dovrel)),
      mTcpService(std::move(tcpService)),
      mRegistration(std::make_shared<Registration>()),
      mService("MQTT::Service", commands(),
               {.broker = [this] { return ::MQTT::Service::brokerOf(settings()); },
                .error = &Service::makeErrorMessage,
                .connected = [this] { onConnected(); },
                .restarting = [this] {
                    // The broker learns of the restart as of a stop.
                    mRestarting = true;
                    // Works only after mRestarting is set: statusMessage() then reports "service"
                    // as false although mRunning is still true.
                    mService.publish(getStatus({}));
                    Thread::sleep(LastWillPauseMs);
                },
                // Whatever ends the connection, the status left says the
                // service is gone (the printer as last reported).
                .will = [this] { return std::optional(willMessage()); },
                // Applied as a set of the mqtt section would be, then saved.
                .undoMove =
                    [this](const ::MQTT::Service::Broker& good, ::MQTT::BrokerTrial::PutBack put) {
                        // The flag is true only when the trial asks for the file to be put back as
                        // well. The text of reason() is the answer to the trial.
                        return mDovrel
                            ->putBack({{"mqtt", ::MQTT::Service::sectionOf(good)}},
                                      put == ::MQTT::BrokerTrial::PutBack::InForceAndFile)
                            .reason();
                    }},
               RetryMs)
{
    // Filled in before the status callback is added, so that a status reported at once already
    // finds the service.
    mRegistration->service = this;
    mDovrel->setSettingsTable(schema());
    // The callback holds a share of the registration instead of `this`: the core may keep it
    // longer than this service lives, and then finds a null pointer and does nothing.
    mDovrel->addStatusCallback([registration = mRegistration](Types::Status status) {
        std::lock_guard lock(registration->lock);
        if (registration->service)
            registration->service->statusCallback(status);
    });
    // main() builds this object before it has the settings file read, so both "mqtt" callbacks are
    // in place by then.
    mDovrel->addGetConfigCallback("mqtt", [this] { return getConfigCallback(); });
    mDovrel->addSetConfigCallback("mqtt", [this](const nlohmann::json& config) { setConfigCallback(config); });
}

// One table for the settings of the whole program, not just the MQTT section; the core, the check
// of "config/set" and the masking all use it. It is built on the first call and shared from then
// on. A slash in a key separates the section from the member, as in "tcp/port".
const ::MQTT::Schema& Service::schema()
{
    using ::MQTT::Kind;
    static const ::MQTT::Schema table([] {
        std::vector<::MQTT::Rule> rules = {
            {.key = "statusPeriod", .kind = Kind::Integer, .min = 1, .max = INT32_MAX, .unit = "milliseconds"},
            {.key = "tcp/interface", .kind = Kind::Host},
            {.key = "tcp/port", .kind = Kind::Integer, .min = 1, .max = 65535},
        };
        for (::MQTT::Rule& rule : ::MQTT::connectionRules("mqtt"))
            rules.push_back(std::move(rule));
        for (::MQTT::Rule& rule : ::MQTT::under("printer", Printers::printerRules()))
            rules.push_back(std::move(rule));
        return rules;
    }());
    return table;
}

Service::~Service()
{
    {
        // Waits for a status callback that is already running, since that holds the lock
        // throughout; later ones see null. The scope frees the lock before close(), so a waiting
        // callback need not sit out the closing.
        std::lock_guard lock(mRegistration->lock);
        mRegistration->service = nullptr;
    }
    mService.close();  // its jobs use the members below
}

// `format` is a printf format. Text from outside, which may contain percent signs, has to be
// passed as an argument to "%s", as printPage() does.
void Service::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[MQTT::Service] ", format, args);
    va_end(args);
}

// Returns a copy made under the lock, so the caller can read several members that belong together
// while another thread changes the settings.
Config Service::settings() const
{
    std::lock_guard lock(mConfigLock);
    return mConfig;
}

// --- life cycle ---------------------------------------------------------------

void Service::start()
{
    // Held to the end of start() and stop(), so the two cannot overlap; a repeated call finds
    // mRunning already as wanted and returns.
    std::lock_guard life(mLifeLock);
    if (mRunning)
        return;
    // Set before the connection starts, so that the first status published on connecting reports
    // the service as running.
    mRunning = true;
    log(Log::Debug, "MQTT::Service starting...");
    mService.keepBrokerBeside(mDovrel->configFile());
    mService.start(::MQTT::Service::clientId("dovrel"));
}

void Service::stop()
{
    std::lock_guard life(mLifeLock);
    if (!mRunning)
        return;
    // Cleared before mService.stop(), so that a status arriving during the stop no longer claims a
    // running service. Readers take the flag without mLifeLock.
    mRunning = false;
    // The stop publishes the will's message itself: the status as last
    // reported, the service gone.
    log(Log::Debug, "Publishing last will...");
    log(Log::Debug, "Stopping MQTT::Service...");
    mService.stop();
    log(Log::Debug, "MQTT::Service stopped");
}

// Works on a copy in a fixed order: drop the mask, filter by the schema, merge into mConfig, then
// compare brokers. If the mask were left in, it would be stored as the password.
void Service::setConfigCallback(const nlohmann::json& config)
{
    nlohmann::json section = config;
    // The published settings carry the mask; sent back, it means "unchanged".
    if (section.is_object()) {
        auto password = section.find("password");
        if (password != section.end() && *password == PasswordMask)
            section.erase(password);
    }
    // A settings file's bad value gives way to the one in force.
    section = schema().accepted(section, "mqtt");
    {
        // Covers the merge alone. The restart check comes after the scope because the broker
        // callback goes through settings(), which takes the same lock.
        std::lock_guard lock(mConfigLock);
        mConfig.fromJson(section);
    }
    // Only new broker settings make a new connection, on the link's own
    // thread (on the client's callback thread, a "config/set", the old
    // connection's disconnect could not complete).
    mService.restartIfBrokerChanged();
}

// Masking the password is not done here but in getConfig(), on the copy that is published.
nlohmann::json Service::getConfigCallback() const
{
    std::lock_guard lock(mConfigLock);
    return mConfig.toJson();
}

// --- connection ---------------------------------------------------------------

void Service::onConnected()
{
    // Cleared first, so that the status below says true again and replaces the false left by a
    // restart or the will.
    mRestarting = false;
    mService.publish(getConfig({}));
    mService.publish(getInfo({}));
    mService.publish(getStatus({}));
}

// --- commands -----------------------------------------------------------------

Message Service::makeErrorMessage(const std::string& error, const std::string& command)
{
    // Given to mService as its builder of error messages, so it uses nothing of the service's
    // state.
    const nlohmann::json message = {{"command", command}, {"error", error}};
    return Message{"error", ::MQTT::dumpJson(message), 0, false};
}

// Every status on its way out passes here and is remembered for the will. "service" is true only
// while the service runs and is not restarting.
Message Service::statusMessage(const Types::Status& status, int qos)
{
    {
        std::lock_guard lock(mStatusLock);
        mLastStatus = status;
    }
    return statusFor(status, mRunning.load() && !mRestarting.load(), qos);
}

// "device" is the status bits as a fixed eight-digit number: with bits 0 and 3 set the value is 9
// and the text "0x00000009".
Message Service::statusFor(const Types::Status& status, bool running, int qos)
{
    const nlohmann::json message = {
        {"device", "0x" + Helpers::bytesToHex(uint32_t(status.toBitset().to_ulong()))},
        {"printer", status.toJson()},
        {"service", running},
    };
    return Message{"status", message.dump(), qos, true};
}

// Uses the remembered status and does not ask the printer, so it can be built when the printer no
// longer answers.
Message Service::willMessage() const
{
    std::lock_guard lock(mStatusLock);
    return statusFor(mLastStatus, false, 2);
}

// Reached through the registration, with its lock held. A pushed status goes out with QoS 0, one
// that was asked for with QoS 2.
void Service::statusCallback(Types::Status status)
{
    mService.publish(statusMessage(status, 0));
}

Message Service::getStatus(const Request&)
{
    // Asks the core afresh, which also renews the status kept for the will. The request is not
    // used, so the service itself calls this with an empty one.
    return statusMessage(mDovrel->status(), 2);
}

Message Service::getConfig(const Request&)
{
    // Covers all sections the core knows; the secrets are masked before the text is made.
    return Message{"config", ::MQTT::dumpJson(schema().masked(mDovrel->getConfig())), 2, true};
}

Message Service::setConfig(const Request& request)
{
    // Checked by the command table's settings check when an object; the
    // masked secrets sent back are the stored ones again by then.
    const nlohmann::json& config = request.document();
    // Comes before the core is touched, so a refused request changes nothing, not even its valid
    // members.
    if (const auto refusal = schema().check(config))
        throw std::invalid_argument(refusal->text());
    // An "mqtt" section in the request comes back to this object through setConfigCallback().
    mDovrel->setConfig(config);
    // The answer is read back from the core and shows the settings in force, not the request.
    return getConfig(request);
}

Message Service::getInfo(const Request&)
{
    // Each value is asked for on its own, so a printer that fails one query yields null there and
    // the rest of the message still goes out. The return type is spelled out because the two
    // returns differ in type.
    const auto query = [](auto f) -> nlohmann::json {
        try {
            return f();
        } catch (const std::exception&) {
            return nullptr;
        }
    };
    const nlohmann::json info = {
        {"device",
         {{"firmware", query([this] { return mDovrel->getFirmware(); })},
          {"manufacturer", query([this] { return mDovrel->getManufacturer(); })},
          {"model", query([this] { return mDovrel->getModel(); })},
          {"path", query([this] { return mDovrel->getDevice(); })},
          {"type", query([this] { return mDovrel->getType(); })}}},
        {"service", {{"type", "printer"}, {"version", getProjectVersion()}}},
    };
    return Message{"info", info.dump(), 2, true};
}

Message Service::getStyle(const Request&)
{
    return Message{"style", mDovrel->getStyle().toJson().dump(), 0, false};
}

Message Service::setStyle(const Request& request)
{
    // The request is laid over the style in force, not over a fresh one.
    Types::Style style = mDovrel->getStyle();
    style.fromJson(request.document());
    mDovrel->setStyle(style);
    return getStyle(request);
}

Message Service::cut(const Request&)
{
    mDovrel->cut(false);
    return {};
}

Message Service::fullCut(const Request&)
{
    mDovrel->cut(true);
    return {};
}

Message Service::defaults(const Request&)
{
    mDovrel->defaults();
    return {};
}

Message Service::reset(const Request&)
{
    mDovrel->reset();
    return {};
}

Message Service::feed(const Request& request)
{
    // An empty payload feeds one line; {"lines": 3} feeds three.
    uint32_t lines = 1;
    if (!request.text.empty())
        lines = JsonMember::required<uint32_t>(request.document(), "lines");
    mDovrel->feed(lines);
    return {};
}

Message Service::printLine(const Request& request)
{
    // The payload is the line itself, not JSON, so quotes around it would be printed too.
    mDovrel->printUtf8Line(request.text);
    return {};
}

Message Service::printHex(const Request& request)
{
    mDovrel->printHex(request.text);
    return {};
}

Message Service::printImg(const Request& request)
{
    // A missing file name arrives as null and is left to JsonMember::as, which gets the name for
    // its error.
    mDovrel->printImg(JsonMember::as<std::string>(member(request.document(), "filename"), "filename"));
    return {};
}

Message Service::printImgBuffer(const Request& request)
{
    const nlohmann::json& image = request.document();
    // "ff00" becomes the two bytes 255 and 0. Data, width and height are all read before the core
    // is called, so a failure in reading them prints nothing.
    const std::vector<uint8_t> data = Helpers::hexToBytes(JsonMember::as<std::string>(member(image, "data"), "data"));
    mDovrel->printImgBuffer(data, JsonMember::required<uint32_t>(image, "width"),
                            JsonMember::required<uint32_t>(image, "height"));
    return {};
}

Message Service::printQr(const Request& request)
{
    const nlohmann::json& qr = request.document();
    const nlohmann::json& level = member(qr, "errorCorrection");
    const nlohmann::json& code = member(qr, "code");
    // Turns down a missing code, null, {} and [] with one clear text before anything is converted.
    if (code.is_null() || ((code.is_object() || code.is_array()) && code.empty()))
        throw std::invalid_argument("code is empty");
    // The error correction level is optional; without it QrCode gets an empty string.
    mDovrel->printQR(Types::QrCode(JsonMember::as<std::string>(code, "code"),
                                   level.is_null() ? std::string() : JsonMember::as<std::string>(level, "errorCorrection")));
    return {};
}

Message Service::printBarcode(const Request& request)
{
    const nlohmann::json& barcode = request.document();
    // For the members that may be absent: null becomes an empty string. "code" does not go through
    // here, because a barcode needs one.
    const auto text = [&](const char* name) {
        const nlohmann::json& value = member(barcode, name);
        return value.is_null() ? std::string() : JsonMember::as<std::string>(value, name);
    };
    mDovrel->printBarcode(
        Types::Barcode(JsonMember::as<std::string>(member(barcode, "code"), "code"), text("type"), text("hri")));
    return {};
}

Message Service::printPage(const Request& request)
{
    // A plain page (no request id) is answered only when it fails, on the
    // error topic.
    const bool plain = request.id.empty();
    // Prepared as a success and given another payload on failure: id "42" is answered on
    // "print/page/response/42". A plain page never sends it, as both returns and the throw below
    // leave it out.
    Message reply{"print/page/response/" + request.id, nlohmann::json({{"completed", true}}).dump(), 2, false};
    if (request.text.empty())
        return plain ? Message{} : reply;
    // Declared outside the try because the failure answer needs both.
    std::string line;
    uint32_t counter = 0;
    try {
        const nlohmann::json& page = request.document();
        // An array gives its elements and an object its values; null is a page without lines, and
        // a single value such as "Hello" becomes a page of one.
        const nlohmann::json elements = page.is_array() || page.is_object() ? page
                                        : page.is_null()                    ? nlohmann::json::array()
                                                                            : nlohmann::json::array({page});
        for (const nlohmann::json& element : elements) {
            // The answer names the element that failed, also one that is no text.
            if (!element.is_string()) {
                // Kept as JSON text for the answer: the number 7 is quoted as "7".
                line = element.dump();
                throw std::invalid_argument("Not a text: every line of a page is one");
            }
            line = element.get<std::string>();
            // Anything not starting with '@' is text to print and is wrapped as a command with its
            // quotes escaped: it's becomes @utf8='it\'s', and an empty line becomes @utf8=''.
            if (line.empty() || line[0] != '@')
                line = "@utf8='" + Helpers::escapeChar(line, '\'') + "'";
            // Done only when every command of the line was carried out.
            mTcpService->carryOut(line);
            // Counted only after the line went through, so on failure it is the zero-based index
            // of the failing line: with two lines done it is 2.
            ++counter;
        }
    } catch (const std::exception& e) {
        // The answer quotes a bounded part of the line and of the error
        // text (which may quote the line again): a page of long lines is
        // answered in a few hundred bytes. An error text is JSON only whole.
        const std::string what = String::excerpt(e.what(), String::ErrorTextBytes);
        // Parsed without exceptions: an error text that is JSON is nested in the answer as such,
        // and other text, marked as discarded, goes in as a string.
        nlohmann::json description = nlohmann::json::parse(what, nullptr, false);
        if (description.is_discarded())
            description = what;
        const nlohmann::json failure = {
            {"completed", false},
            {"error", {{"command", String::excerpt(line)}, {"description", description}, {"index", counter}}},
        };
        reply.payload = ::MQTT::dumpJson(failure);
        log(Log::Warning, "%s", reply.payload.c_str());
        // The TL60 lost its device: detect the printer again.
        if (dynamic_cast<const Printers::Custom::TL60::IOError*>(&e) != nullptr)
            mDovrel->restart();
        // There is no topic to answer a plain page on, so the failure leaves as an exception. This
        // comes last, after the log entry and the restart of the core.
        if (plain)
            throw std::runtime_error(String::format("Page stopped at line index %u (%s): %s", counter,
                                                    String::excerpt(line).c_str(), what.c_str()));
    }
    return plain ? Message{} : reply;
}

} // namespace ulvo::Dovrel::API::MQTT
