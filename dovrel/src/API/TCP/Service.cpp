#include "API/TCP/Service.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <stdexcept>
#include <vector>

#include "Number.h"
#include "String.h"
#include "Thread.h"
#include "Types/Symbols.h"
#include "Version.h"
#include "helpers/Helpers.h"

namespace ulvo::Dovrel::API::TCP {

namespace {

const std::string kLineEnd = "\r\n";

// Set on the listener thread: a newer client cuts only the listener's work,
// not a page that the MQTT interface prints with the same parser.
thread_local bool tOnListener = false;
const std::string kOk = "OK\r\n";

// A token String::isNumeric accepts, and not the end of the line.
bool isNumber(const std::string& token)
{
    return !token.empty() && String::isNumeric(token);
}

std::string bytesOf(const std::string& text)
{
    return Helpers::bytesToHex(std::vector<uint8_t>(text.begin(), text.end()), false);
}

// The keys of a name table, but the empty one (the argument left out).
std::vector<std::string> namesOf(const auto& table)
{
    std::vector<std::string> names;
    for (const auto& entry : table)
        if (!entry.first.empty())
            names.push_back(entry.first);
    return names;
}

bool isHex(const std::string& token)
{
    return std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

} // namespace

const std::map<std::string, Service::Command>& Service::commands()
{
    using Kind = Argument::Kind;
    const Argument dots{.name = "dots", .kind = Kind::Whole, .optional = true, .unit = "dots"};
    static const std::map<std::string, Command> table = {
        {"barcode",
         {&Service::barcode,
          {{.name = "code"},
           {.name = "bartype", .kind = Kind::Choice, .named = true, .choices = namesOf(Types::Barcode::typemap)},
           {.name = "barhri", .kind = Kind::Choice, .named = true, .choices = namesOf(Types::Barcode::hrimap)}}}},
        {"bold", {&Service::bold, {}}},
        {"center", {&Service::center, {}}},
        {"charspace", {&Service::charspace, {dots}}},
        {"cut", {&Service::cut, {}}},
        {"default", {&Service::defaults, {}}},
        {"feed", {&Service::feed, {{.name = "lines", .kind = Kind::Whole, .optional = true, .unit = "lines"}}}},
        {"font", {&Service::fontType, {{.name = "type", .kind = Kind::Choice, .choices = {"0", "1"}}}}},
        {"fontSize", {&Service::fontSize, {{.name = "size", .kind = Kind::Whole}}}},
        {"fullcut", {&Service::fullcut, {}}},
        {"hex", {&Service::printHex, {{.name = "bytes", .kind = Kind::Hex}}}},
        {"img", {&Service::printImg, {{.name = "path"}}}},
        {"imgb",
         {&Service::printImgBuffer,
          {{.name = "width", .kind = Kind::Whole, .min = 1, .unit = "dots"},
           {.name = "height", .kind = Kind::Whole, .min = 1, .unit = "dots"}}}},
        {"left", {&Service::left, {}}},
        {"normal", {&Service::normal, {}}},
        {"nounderline", {&Service::nounderline, {}}},
        {"partialcut", {&Service::cut, {}}},
        {"qrcode",
         {&Service::qrcode,
          {{.name = "code"},
           {.name = "qrlevel", .kind = Kind::Choice, .named = true, .choices = namesOf(Types::QrCode::ecmap)}}}},
        {"reset", {&Service::reset, {}}},
        {"reverse", {&Service::reverse, {{.name = "on", .kind = Kind::Whole, .optional = true}}}},
        {"right", {&Service::right, {}}},
        {"status", {&Service::statusCommand, {}}},
        {"underline", {&Service::underline, {}}},
        {"utf8", {&Service::printUtf8Line, {{.name = "text"}}}},
        {"verify", {&Service::verify, {}}},
    };
    return table;
}

std::map<std::string, std::vector<Service::Argument>> Service::pageCommands()
{
    std::map<std::string, std::vector<Argument>> out;
    for (const auto& [name, command] : commands())
        out[name] = command.arguments;
    return out;
}

std::string Service::Arguments::text(const std::string& name) const
{
    const auto value = mValues.find(name);
    return value == mValues.end() ? std::string() : value->second;
}

uint32_t Service::Arguments::number(const std::string& name, uint32_t fallback) const
{
    // Read and checked against its range when the line was read.
    return has(name) ? uint32_t(String::toInteger(text(name), 0)) : fallback;
}

namespace {

// Whether a token is of the argument's kind (a number of any size for Whole).
bool ofKind(const Service::Argument& argument, const std::string& token)
{
    switch (argument.kind) {
    case Service::Argument::Kind::Whole: return isNumber(token);
    case Service::Argument::Kind::Hex: return isHex(token);
    case Service::Argument::Kind::Choice:
        return std::find(argument.choices.begin(), argument.choices.end(), token) != argument.choices.end();
    case Service::Argument::Kind::Text: return true;
    }
    return false;
}

// The value of one argument, refused naming the command and the argument
// when it is not of its kind or range.
std::string checked(const Service::Argument& argument, const std::string& token, const std::string& command)
{
    using Kind = Service::Argument::Kind;
    const std::string where = command + " " + argument.name;
    if (argument.kind == Kind::Choice && !ofKind(argument, token))
        throw std::invalid_argument(
            String::format("Invalid %s '%s'", where.c_str(), String::excerpt(token).c_str()));
    if (argument.kind == Kind::Hex && !ofKind(argument, token))
        throw std::invalid_argument(String::format("Not hexadecimal digits for %s", where.c_str()));
    if (argument.kind == Kind::Whole) {
        // As the protocol reads it (String::toInteger: a leading "0" is
        // octal), refused when it does not fit: a cut value would feed or
        // space by some other amount.
        if (!isNumber(token))
            throw std::invalid_argument(String::format("Not a whole number for %s", where.c_str()));
        const auto value = Number::inRange<uint32_t>(String::toInteger(token, 0));
        if (!value || *value < argument.min || *value > argument.max)
            throw std::invalid_argument(String::format("Number out of range for %s", where.c_str()));
    }
    return token;
}

} // namespace

Service::Arguments Service::read(Message& m, const std::string& command, const std::vector<Argument>& arguments)
{
    Arguments values;
    for (const Argument& argument : arguments) {
        if (argument.named)
            continue;
        const std::string token = m.peek();
        if (argument.optional && (token.empty() || !ofKind(argument, token)))
            continue;
        m.consume();
        values.set(argument.name, checked(argument, token, command));
    }
    // The named ones, each once, in any order.
    for (bool more = true; more;) {
        more = false;
        for (const Argument& argument : arguments) {
            if (!argument.named || values.has(argument.name) || m.peek() != argument.name)
                continue;
            m.consume();
            const std::string token = m.peek();
            m.consume();
            values.set(argument.name, checked(argument, token, command));
            more = true;
        }
    }
    return values;
}

Service::Service(std::shared_ptr<Dovrel> dovrel, uint32_t port, bool global)
    : mDovrel(std::move(dovrel)), mGlobal(global), mPort(port)
{
    mDovrel->addGetConfigCallback("tcp", [this] { return getConfigCallback(); });
    mDovrel->addSetConfigCallback("tcp", [this](const nlohmann::json& config) { setConfigCallback(config); });
}

Service::~Service()
{
    stop();
}

void Service::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[TCP::Service] ", format, args);
    va_end(args);
}

// --- life cycle ---------------------------------------------------------------

void Service::start()
{
    std::lock_guard life(mLifeLock);
    if (mRunning)
        return;
    log(Log::Debug, "TCP::Service starting...");
    uint16_t port;
    std::string address;
    {
        std::lock_guard lock(mConfigLock);
        std::tie(port, address) = place(mConfig);
    }
    // A failure leaves nothing running: stop() then has nothing to do.
    mServer.listen(port, address);
    startListener();
}

std::pair<uint16_t, std::string> Service::place(const Config& config) const
{
    return {uint16_t(mPort == getDefaultPort() ? config.port() : mPort),
            mGlobal ? TCPServer::ANY_ADDRESS : config.interface()};
}

void Service::startListener()
{
    mServer.setTimeout(AcceptTimeoutMs);
    mRunning = true;
    mListener = std::thread(&Service::listenerFunction, this);
}

void Service::joinListener()
{
    mRunning = false;
    if (mListener.joinable())
        mListener.join();
}

void Service::stopListener()
{
    if (!mRunning)
        return;
    log(Log::Debug, "Stopping TCP::Service...");
    joinListener();
    mServer.close();
    log(Log::Debug, "TCP::Service stopped");
}

void Service::stop()
{
    std::lock_guard life(mLifeLock);
    stopListener();
    std::lock_guard lock(mClientLock);
    mClient.close();
}

void Service::setConfigCallback(const nlohmann::json& config)
{
    Config wanted;
    {
        std::lock_guard lock(mConfigLock);
        wanted.fromJson(mConfig.toJson());
    }
    wanted.fromJson(config);
    std::lock_guard life(mLifeLock);
    const bool running = mRunning;
    if (running) {
        log(Log::Info, "Restart!");
        joinListener();
        // The new place is bound before the old one is let go: when it
        // cannot be had, the old listener serves on and the set is refused.
        const auto [port, address] = place(wanted);
        try {
            mServer.listen(port, address);
        } catch (const std::exception& e) {
            log(Log::Error, "Listening on %s port %u refused, listening on as before: %s", address.c_str(),
                unsigned(port), e.what());
            startListener();
            throw;
        }
    }
    {
        std::lock_guard lock(mConfigLock);
        mConfig.fromJson(config);
    }
    if (running)
        startListener();
}

nlohmann::json Service::getConfigCallback() const
{
    std::lock_guard lock(mConfigLock);
    return mConfig.toJson();
}

// --- listener -----------------------------------------------------------------

void Service::serveNewClient(TCPClient client)
{
    log(Log::Debug, "TCP client connected.");
    std::lock_guard lock(mClientLock);
    if (mClient.connected()) {
        log(Log::Warning, "Disconnecting TCP client due to new client");
        mClient.close();
    }
    log(Log::Debug, "Saving new client.");
    mClient = std::move(client);
    mLines.reset();
    log(Log::Debug, "Configuring client.");
    mClient.setReadTimeout(ReadTimeoutMs);
    mClient.setWriteTimeout(WriteTimeoutMs);
    mClient.setInterrupt([this] { return interrupted(); });
    mClient.setKeepAlive(true);
    mClient.setKeepAliveTime(60);
    mClient.setKeepAliveInterval(30);
    mClient.setKeepAliveProbes(1);
    log(Log::Debug, "Printing hello.");
    std::string model;
    try {
        model = mDovrel->getModel();
    } catch (const std::exception&) {
    }
    mClient.println(model);
    mClient.println(status());
    mClient.println("OK");
}

bool Service::readLine(std::string& line)
{
    // An image transfer of a page print waiting for the client goes first.
    while (mImageWaiters > 0 && mRunning)
        Thread::sleep(1);
    std::lock_guard lock(mClientLock);
    if (!mClient.connected())
        return false;
    const LineAssembler::Outcome outcome = mLines.read(mClient, line);
    if (outcome == LineAssembler::Outcome::TooLong || outcome == LineAssembler::Outcome::TooSlow) {
        const std::string error = "ERROR: -1 " + status();
        log(Log::Error, "Request line dropped, %s; %s", mLines.why(outcome).c_str(), error.c_str());
        mClient.println(error);
    }
    return outcome == LineAssembler::Outcome::Line;
}

bool Service::interrupted() const
{
    return !mRunning || (tOnListener && mServer.pending());
}

void Service::send(const std::string& text, bool lineEnd)
{
    std::lock_guard lock(mClientLock);
    const size_t size = text.size() + (lineEnd ? kLineEnd.size() : 0);
    const int sent = lineEnd ? mClient.println(text) : mClient.print(text);
    // A write that could not finish has ended the connection.
    if (sent >= 0 && size_t(sent) < size)
        log(Log::Warning, "Disconnecting TCP client: it does not read (%d of %zu bytes sent)", sent, size);
}

void Service::listenerFunction()
{
    tOnListener = true;
    bool waiting = true;  // no client: accept waits its full time-out
    while (mRunning) {
        TCPClient client = mServer.accept();
        if (client.connected()) {
            serveNewClient(std::move(client));
            mServer.setTimeout(0);
            waiting = false;
        }
        bool connected;
        {
            std::lock_guard lock(mClientLock);
            connected = mClient.connected();
        }
        if (!connected) {
            if (!waiting)
                mServer.setTimeout(AcceptTimeoutMs);
            waiting = true;
            continue;
        }
        std::string line;
        if (!readLine(line))
            continue;
        try {
            log(Log::Info, "Request: \"%s\" [%s]", line.c_str(), bytesOf(line).c_str());
            const std::string reply = parse(line);
            log(Log::Info, "Response: \"%s\" [%s]", Helpers::escape(reply).c_str(), bytesOf(reply).c_str());
            send(reply, false);
        } catch (const std::exception&) {
            const std::string error = "ERROR: -1 " + status();
            log(Log::Error, "%s", error.c_str());
            send(error, true);
        }
    }
    log(Log::Debug, "TCP listener ended.");
}

std::string Service::status()
{
    return "[0x" + Helpers::bytesToHex(uint32_t(mDovrel->status().toBitset().to_ulong())) + "]";
}

// --- commands -----------------------------------------------------------------

std::string Service::parse(const std::string& line)
{
    if (line.empty() || line[0] != '@') {
        mDovrel->printLine(line);
        return kOk;
    }
    Message message(line);
    std::string reply;
    for (std::string name = message.peek(); !name.empty(); name = message.peek()) {
        // A line may hold thousands of commands: a newer client or a stop is
        // seen between two of them, not only once the line is done.
        if (interrupted())
            throw std::runtime_error("Line cut: a newer client or a stop came first");
        message.consume();
        log(Log::Debug, "Next token: \"%s\"", name.c_str());
        const auto command = commands().find(name);
        if (command == commands().end())
            throw std::invalid_argument(String::format("Not a valid command: [%s]", String::excerpt(name).c_str()));
        const Arguments arguments = read(message, name, command->second.arguments);
        const std::string text = (this->*(command->second.handler))(arguments);
        if (!text.empty())
            reply += text + kLineEnd;
        reply += kOk;
    }
    return reply;
}

template <typename F>
std::string Service::changeStyle(F change)
{
    Types::Style style = mDovrel->getStyle();
    change(style);
    mDovrel->setStyle(style);
    return {};
}

std::string Service::barcode(const Arguments& a)
{
    mDovrel->printBarcode(Types::Barcode(a.text("code"), a.text("bartype"), a.text("barhri")));
    return {};
}

std::string Service::bold(const Arguments&) { return changeStyle([](Types::Style& s) { s.setBold(true); }); }
std::string Service::normal(const Arguments&) { return changeStyle([](Types::Style& s) { s.setBold(false); }); }
std::string Service::underline(const Arguments&) { return changeStyle([](Types::Style& s) { s.setUnderlined(true); }); }
std::string Service::nounderline(const Arguments&)
{
    return changeStyle([](Types::Style& s) { s.setUnderlined(false); });
}
std::string Service::left(const Arguments&)
{
    return changeStyle([](Types::Style& s) { s.setAlign(Types::Style::Left); });
}
std::string Service::center(const Arguments&)
{
    return changeStyle([](Types::Style& s) { s.setAlign(Types::Style::Center); });
}
std::string Service::right(const Arguments&)
{
    return changeStyle([](Types::Style& s) { s.setAlign(Types::Style::Right); });
}

std::string Service::charspace(const Arguments& a)
{
    const uint32_t space = a.number("dots", 0);
    return changeStyle([space](Types::Style& s) { s.setSpace(space); });
}

std::string Service::reverse(const Arguments& a)
{
    const bool on = !a.has("on") || String::toBool(a.text("on"));
    return changeStyle([on](Types::Style& s) { s.setReverse(on); });
}

std::string Service::fontType(const Arguments& a)
{
    const auto type = a.text("type") == "0" ? Types::Style::A : Types::Style::B;
    return changeStyle([type](Types::Style& s) { s.setType(type); });
}

std::string Service::fontSize(const Arguments& a)
{
    const uint32_t size = a.number("size", 1) - 1u; // 0 wraps to the largest
    return changeStyle([size](Types::Style& s) { s.setSize(size); });
}

std::string Service::cut(const Arguments&)
{
    mDovrel->cut(false);
    return {};
}

std::string Service::fullcut(const Arguments&)
{
    mDovrel->cut(true);
    return {};
}

std::string Service::defaults(const Arguments&)
{
    mDovrel->defaults();
    return {};
}

std::string Service::reset(const Arguments&)
{
    mDovrel->reset();
    return {};
}

std::string Service::verify(const Arguments&)
{
    mDovrel->verify();
    return {};
}

std::string Service::feed(const Arguments& a)
{
    mDovrel->feed(a.number("lines", 1));
    return {};
}

std::string Service::printHex(const Arguments& a)
{
    const std::vector<uint8_t> bytes = Helpers::hexToBytes(a.text("bytes"));
    mDovrel->printLine(std::string(bytes.begin(), bytes.end()));
    return {};
}

std::string Service::printImg(const Arguments& a)
{
    mDovrel->printImg(a.text("path"));
    return {};
}

std::string Service::printUtf8Line(const Arguments& a)
{
    mDovrel->printUtf8Line(a.text("text"));
    return {};
}

std::string Service::qrcode(const Arguments& a)
{
    mDovrel->printQR(Types::QrCode(a.text("code"), a.text("qrlevel")));
    return {};
}

std::string Service::statusCommand(const Arguments&)
{
    return status();
}

std::string Service::printImgBuffer(const Arguments& a)
{
    const uint32_t width = a.number("width", 0), height = a.number("height", 0);
    const uint64_t count = uint64_t(width) * height / 8;

    ++mImageWaiters;
    std::unique_lock lock(mClientLock);
    --mImageWaiters;
    if (count > MaxImageBytes) {
        // The announced bytes follow the line at once: reading them as
        // request lines would print them. The connection goes instead.
        mClient.close();
        throw std::invalid_argument(String::format("Image of %llu bytes refused (at most %llu)",
                                                   static_cast<unsigned long long>(count),
                                                   static_cast<unsigned long long>(MaxImageBytes)));
    }
    mClient.print(">");
    mClient.setReadTimeout(ImageReadTimeoutMs);
    log(Log::Debug, "Waiting to read %d bytes...", int(count));
    std::vector<uint8_t> bytes;
    // Every receive within the read time-out, and the whole transfer within
    // a time scaled to its size, so that a dripping client cannot hold it.
    const int received =
        mClient.read(bytes, unsigned(count), TCPClient::transferTime(size_t(count), ImageReadTimeoutMs));
    mClient.setReadTimeout(ReadTimeoutMs);
    lock.unlock();
    if (received != int(count))
        return String::format("ERROR byte number was not met: %d of %d", received, int(count));
    mDovrel->printImgBuffer(bytes, width, height);
    return {};
}

} // namespace ulvo::Dovrel::API::TCP
