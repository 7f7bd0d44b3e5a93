#include "API/TCP/Service.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <stdexcept>
#include <vector>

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

bool isDecimalDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isOctalNumber(const std::string& token)
{
    return token.size() > 1 && token[0] == '0';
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

// The name of what the empty key (the argument left out) stands for: the
// longest of its names ("medium", not "m").
std::string defaultOf(const auto& table)
{
    std::string name;
    for (const auto& entry : table)
        if (!entry.first.empty() && entry.second == table.at("") && entry.first.size() > name.size())
            name = entry.first;
    return name;
}

bool isHex(const std::string& token)
{
    return std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

} // namespace

const std::map<std::string, Service::Command>& Service::commands()
{
    using Kind = Argument::Kind;
    const Argument dots{.name = "dots", .kind = Kind::Whole, .optional = true, .unit = "dots", .byDefault = "0"};
    static const std::map<std::string, Command> table = {
        {"barcode",
         {&Service::barcode,
          {{.name = "code"},
           {.name = "bartype",
            .kind = Kind::Choice,
            .named = true,
            .choices = namesOf(Types::Barcode::typemap),
            .byDefault = defaultOf(Types::Barcode::typemap)},
           {.name = "barhri",
            .kind = Kind::Choice,
            .named = true,
            .choices = namesOf(Types::Barcode::hrimap),
            .byDefault = defaultOf(Types::Barcode::hrimap)}}}},
        {"bold", {&Service::bold, {}}},
        {"center", {&Service::center, {}}},
        {"charspace", {&Service::charspace, {dots}}},
        {"cut", {&Service::cut, {}}},
        {"default", {&Service::defaults, {}}},
        {"feed",
         {&Service::feed, {{.name = "lines", .kind = Kind::Whole, .optional = true, .unit = "lines", .byDefault = "1"}}}},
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
           {.name = "qrlevel",
            .kind = Kind::Choice,
            .named = true,
            .choices = namesOf(Types::QrCode::ecmap),
            .byDefault = defaultOf(Types::QrCode::ecmap)}}}},
        {"reset", {&Service::reset, {}}},
        {"reverse", {&Service::reverse, {{.name = "on", .kind = Kind::Whole, .optional = true, .byDefault = "1"}}}},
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

uint32_t Service::Arguments::number(const std::string& name) const
{
    // Checked against its kind and range when the line was read (checked()
    // below), or the argument's default.
    return uint32_t(String::readInteger(text(name), 0).value_or(0));
}

namespace {

// The value of one argument, refused naming the command and the argument
// when it is not of its kind or range. A number is read whole or not at
// all: "09", "1.5" and "0x10" are refused, never read up to where they stop
// being a number.
std::string checked(const Service::Argument& argument, const std::string& token, const std::string& command)
{
    using Kind = Service::Argument::Kind;
    const std::string where = command + " " + argument.name;
    // Made only for a refusal: a line may hold thousands of arguments.
    const auto quoted = [&token] { return "'" + String::excerpt(token) + "'"; };
    switch (argument.kind) {
    case Kind::Choice:
        if (std::find(argument.choices.begin(), argument.choices.end(), token) == argument.choices.end())
            throw std::invalid_argument(String::format("Invalid %s %s", where.c_str(), quoted().c_str()));
        break;
    case Kind::Hex:
        if (token.empty() || !isHex(token))
            throw std::invalid_argument(String::format("Not hexadecimal digits for %s", where.c_str()));
        break;
    case Kind::Whole: {
        if (token.empty() || !std::all_of(token.begin(), token.end(), isDecimalDigit))
            throw std::invalid_argument(
                String::format("Not a whole number for %s: %s", where.c_str(), quoted().c_str()));
        if (isOctalNumber(token) && token.find_first_of("89") != std::string::npos)
            throw std::invalid_argument(String::format(
                "Not an octal number for %s: %s (a leading 0 makes it octal)", where.c_str(), quoted().c_str()));
        // Decimal digits, or a leading "0" and octal digits (base 0), as
        // checked above. Refused when it does not fit: a cut value would
        // feed or space by some other amount.
        const std::optional<int64_t> value = String::readInteger(token, 0);
        if (!value || double(*value) < argument.min || double(*value) > argument.max)
            throw std::invalid_argument(String::format("Number out of range for %s", where.c_str()));
        break;
    }
    case Kind::Text: break;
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
        if (m.atEnd()) {
            if (argument.optional)
                continue;
            throw std::invalid_argument(String::format("Missing %s %s", command.c_str(), argument.name.c_str()));
        }
        const std::string token = m.peek();
        // An optional one gives way to the next command ("@feed cut").
        if (argument.optional && commands().count(token) != 0)
            continue;
        m.consume();
        values.set(argument.name, checked(argument, token, command));
    }
    // The named ones, each at most once, in any order.
    while (!m.atEnd()) {
        const std::string name = m.peek();
        const auto named = std::find_if(arguments.begin(), arguments.end(),
                                        [&](const Argument& a) { return a.named && a.name == name; });
        if (named == arguments.end())
            break;
        if (values.has(name))
            throw std::invalid_argument(String::format("%s %s given twice", command.c_str(), name.c_str()));
        m.consume();
        if (m.atEnd())
            throw std::invalid_argument(String::format("Missing %s %s", command.c_str(), name.c_str()));
        const std::string token = m.peek();
        m.consume();
        values.set(name, checked(*named, token, command));
    }
    for (const Argument& argument : arguments)
        if (!values.has(argument.name) && !argument.byDefault.empty())
            values.set(argument.name, argument.byDefault);
    return values;
}

std::vector<Service::Step> Service::plan(const std::string& line)
{
    Message message(line);
    std::vector<Step> steps;
    while (!message.atEnd()) {
        const std::string name = message.peek();
        message.consume();
        // "@''" holds no command, as "@" alone.
        if (name.empty() && steps.empty() && message.atEnd())
            break;
        const auto command = commands().find(name);
        if (command == commands().end()) {
            // What follows a command's arguments is the next command: a
            // token that is neither is refused naming the command before it.
            const std::string after = steps.empty() ? std::string() : " after " + steps.back().name;
            throw std::invalid_argument(
                String::format("Not a valid command: [%s]%s", String::excerpt(name).c_str(), after.c_str()));
        }
        steps.push_back({&command->second, name, read(message, name, command->second.arguments)});
    }
    return steps;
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
    std::pair<uint16_t, std::string> before;
    {
        std::lock_guard lock(mConfigLock);
        wanted.fromJson(mConfig.toJson());
        before = place(mConfig);
    }
    wanted.fromJson(config);
    std::lock_guard life(mLifeLock);
    // A set that leaves the place as it is (a whole settings document sent
    // back) does not cut the line or page being served.
    const bool running = mRunning && place(wanted) != before;
    if (running) {
        log(Log::Info, "Restart!");
        joinListener();
        // The new place is bound before the old one is let go: when it
        // cannot be had, the old listener serves on and the set is refused.
        const auto [port, address] = place(wanted);
        try {
            mServer.listen(port, address);
        } catch (const std::exception& e) {
            // The old socket, let go for a new address on its port, may not
            // have come back: no listener then, rather than one that fails.
            if (mServer.localPort() == 0) {
                log(Log::Error, "Listening on %s port %u refused, and nothing listens now: %s", address.c_str(),
                    unsigned(port), e.what());
                throw;
            }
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
        // Answered as a refused line is: the status and why.
        const std::string error = "ERROR: -1 " + status() + " Request line dropped: " + mLines.why(outcome);
        log(Log::Error, "%s", error.c_str());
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
        } catch (const std::exception& e) {
            // The status as ever, then why (a bounded part of it).
            const std::string error =
                "ERROR: -1 " + status() + " " + String::excerpt(e.what(), String::ErrorTextBytes);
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
    return run(line, false);
}

void Service::carryOut(const std::string& line)
{
    (void)run(line, true);
}

std::string Service::run(const std::string& line, bool strict)
{
    if (line.empty() || line[0] != '@') {
        mDovrel->printLine(line);
        return kOk;
    }
    // Read whole before anything of it is carried out: a line refused prints
    // nothing, so a client that sends it again corrected prints it once.
    const std::vector<Step> steps = plan(line);
    std::string reply;
    for (const Step& step : steps) {
        // A line may hold thousands of commands: a newer client or a stop is
        // seen between two of them, not only once the line is done.
        if (interrupted())
            throw LineCut("Line cut: a newer client or a stop came first");
        log(Log::Debug, "Next token: \"%s\"", step.name.c_str());
        const Reply done = (this->*(step.command->handler))(step.arguments);
        if (strict && !done.failure.empty())
            throw std::runtime_error(done.failure);
        if (!done.text.empty())
            reply += done.text + kLineEnd;
        reply += kOk;
    }
    return reply;
}

template <typename F>
Service::Reply Service::changeStyle(F change)
{
    Types::Style style = mDovrel->getStyle();
    change(style);
    mDovrel->setStyle(style);
    return {};
}

Service::Reply Service::barcode(const Arguments& a)
{
    mDovrel->printBarcode(Types::Barcode(a.text("code"), a.text("bartype"), a.text("barhri")));
    return {};
}

Service::Reply Service::bold(const Arguments&) { return changeStyle([](Types::Style& s) { s.setBold(true); }); }
Service::Reply Service::normal(const Arguments&) { return changeStyle([](Types::Style& s) { s.setBold(false); }); }
Service::Reply Service::underline(const Arguments&) { return changeStyle([](Types::Style& s) { s.setUnderlined(true); }); }
Service::Reply Service::nounderline(const Arguments&)
{
    return changeStyle([](Types::Style& s) { s.setUnderlined(false); });
}
Service::Reply Service::left(const Arguments&)
{
    return changeStyle([](Types::Style& s) { s.setAlign(Types::Style::Left); });
}
Service::Reply Service::center(const Arguments&)
{
    return changeStyle([](Types::Style& s) { s.setAlign(Types::Style::Center); });
}
Service::Reply Service::right(const Arguments&)
{
    return changeStyle([](Types::Style& s) { s.setAlign(Types::Style::Right); });
}

Service::Reply Service::charspace(const Arguments& a)
{
    const uint32_t space = a.number("dots");
    return changeStyle([space](Types::Style& s) { s.setSpace(space); });
}

Service::Reply Service::reverse(const Arguments& a)
{
    const bool on = String::toBool(a.text("on"));
    return changeStyle([on](Types::Style& s) { s.setReverse(on); });
}

Service::Reply Service::fontType(const Arguments& a)
{
    const auto type = a.text("type") == "0" ? Types::Style::A : Types::Style::B;
    return changeStyle([type](Types::Style& s) { s.setType(type); });
}

Service::Reply Service::fontSize(const Arguments& a)
{
    const uint32_t size = a.number("size") - 1u; // 0 wraps to the largest
    return changeStyle([size](Types::Style& s) { s.setSize(size); });
}

Service::Reply Service::cut(const Arguments&)
{
    mDovrel->cut(false);
    return {};
}

Service::Reply Service::fullcut(const Arguments&)
{
    mDovrel->cut(true);
    return {};
}

Service::Reply Service::defaults(const Arguments&)
{
    mDovrel->defaults();
    return {};
}

Service::Reply Service::reset(const Arguments&)
{
    mDovrel->reset();
    return {};
}

Service::Reply Service::verify(const Arguments&)
{
    mDovrel->verify();
    return {};
}

Service::Reply Service::feed(const Arguments& a)
{
    mDovrel->feed(a.number("lines"));
    return {};
}

Service::Reply Service::printHex(const Arguments& a)
{
    const std::vector<uint8_t> bytes = Helpers::hexToBytes(a.text("bytes"));
    mDovrel->printLine(std::string(bytes.begin(), bytes.end()));
    return {};
}

Service::Reply Service::printImg(const Arguments& a)
{
    mDovrel->printImg(a.text("path"));
    return {};
}

Service::Reply Service::printUtf8Line(const Arguments& a)
{
    mDovrel->printUtf8Line(a.text("text"));
    return {};
}

Service::Reply Service::qrcode(const Arguments& a)
{
    mDovrel->printQR(Types::QrCode(a.text("code"), a.text("qrlevel")));
    return {};
}

Service::Reply Service::statusCommand(const Arguments&)
{
    return {status()};
}

Service::Reply Service::printImgBuffer(const Arguments& a)
{
    const uint32_t width = a.number("width"), height = a.number("height");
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
    if (!mClient.connected()) {
        // A page's image whose bytes no TCP client is there to send.
        return {String::format("ERROR byte number was not met: -1 of %d", int(count)),
                String::format("No TCP client to send the %d bytes of imgb", int(count))};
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
        return {String::format("ERROR byte number was not met: %d of %d", received, int(count)),
                String::format("imgb: byte number was not met: %d of %d", received, int(count))};
    mDovrel->printImgBuffer(bytes, width, height);
    return {};
}

} // namespace ulvo::Dovrel::API::TCP
