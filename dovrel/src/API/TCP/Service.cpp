#include "API/TCP/Service.h"

#include <cstdarg>
#include <stdexcept>
#include <vector>

#include "Number.h"
#include "String.h"
#include "Thread.h"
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

// A number argument as the protocol reads it (String::toInteger: a leading
// "0" is octal), refused when it does not fit the 32 bits it goes into: a
// cut value would feed or space by some other amount.
uint32_t fieldNumber(const std::string& token, const char* command)
{
    if (const auto value = Number::inRange<uint32_t>(String::toInteger(token, 0)))
        return *value;
    throw std::invalid_argument(String::format("Number out of range for %s", command));
}

std::string bytesOf(const std::string& text)
{
    return Helpers::bytesToHex(std::vector<uint8_t>(text.begin(), text.end()), false);
}

} // namespace

const std::map<std::string, Service::Handler> Service::mCommands = {
    {"barcode", &Service::barcode},
    {"bold", &Service::bold},
    {"center", &Service::center},
    {"charspace", &Service::charspace},
    {"cut", &Service::cut},
    {"default", &Service::defaults},
    {"feed", &Service::feed},
    {"font", &Service::fontType},
    {"fontSize", &Service::fontSize},
    {"fullcut", &Service::fullcut},
    {"hex", &Service::printHex},
    {"img", &Service::printImg},
    {"imgb", &Service::printImgBuffer},
    {"left", &Service::left},
    {"normal", &Service::normal},
    {"nounderline", &Service::nounderline},
    {"partialcut", &Service::cut},
    {"qrcode", &Service::qrcode},
    {"reset", &Service::reset},
    {"reverse", &Service::reverse},
    {"right", &Service::right},
    {"status", &Service::statusCommand},
    {"underline", &Service::underline},
    {"utf8", &Service::printUtf8Line},
    {"verify", &Service::verify},
};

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
    uint32_t port;
    std::string address;
    {
        std::lock_guard lock(mConfigLock);
        port = mPort == getDefaultPort() ? mConfig.port() : mPort;
        address = mGlobal ? TCPServer::ANY_ADDRESS : mConfig.interface();
    }
    // A failure leaves nothing running: stop() then has nothing to do.
    mServer.listen(uint16_t(port), address);
    mServer.setTimeout(AcceptTimeoutMs);
    mRunning = true;
    mListener = std::thread(&Service::listenerFunction, this);
}

void Service::stopListener()
{
    if (!mRunning)
        return;
    log(Log::Debug, "Stopping TCP::Service...");
    mRunning = false;
    if (mListener.joinable())
        mListener.join();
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
    {
        std::lock_guard lock(mConfigLock);
        mConfig.fromJson(config);
    }
    log(Log::Info, "Restart!");
    {
        std::lock_guard life(mLifeLock);
        if (!mRunning)
            return;
        stopListener();
    }
    start();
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
    mDiscarding = false;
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
    if (mClient.getline(line) != 1)
        return false;
    if (mDiscarding) {
        // The tail of an over-long line: dropped up to its line feed.
        mDiscarding = line.size() >= TCPClient::MAX_LINE;
        return false;
    }
    if (line.size() >= TCPClient::MAX_LINE) {
        mDiscarding = true;
        const std::string error = "ERROR: -1 " + status();
        log(Log::Error, "Request line longer than %zu bytes dropped; %s", TCPClient::MAX_LINE, error.c_str());
        mClient.println(error);
        return false;
    }
    return true;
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
        const auto command = mCommands.find(name);
        if (command == mCommands.end())
            throw std::invalid_argument(String::format("Not a valid command: [%s]", String::excerpt(name).c_str()));
        const std::string text = (this->*(command->second))(message);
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

std::string Service::barcode(Message& m)
{
    const std::string data = m.peek();
    m.consume();
    std::string type, hri;
    for (int pass = 0; pass < 2; ++pass) {
        if (m.peek() == "bartype") {
            m.consume();
            type = m.peek();
            m.consume();
        }
        if (m.peek() == "barhri") {
            m.consume();
            hri = m.peek();
            m.consume();
        }
    }
    mDovrel->printBarcode(Types::Barcode(data, type, hri));
    return {};
}

std::string Service::bold(Message&) { return changeStyle([](Types::Style& s) { s.setBold(true); }); }
std::string Service::normal(Message&) { return changeStyle([](Types::Style& s) { s.setBold(false); }); }
std::string Service::underline(Message&) { return changeStyle([](Types::Style& s) { s.setUnderlined(true); }); }
std::string Service::nounderline(Message&) { return changeStyle([](Types::Style& s) { s.setUnderlined(false); }); }
std::string Service::left(Message&) { return changeStyle([](Types::Style& s) { s.setAlign(Types::Style::Left); }); }
std::string Service::center(Message&) { return changeStyle([](Types::Style& s) { s.setAlign(Types::Style::Center); }); }
std::string Service::right(Message&) { return changeStyle([](Types::Style& s) { s.setAlign(Types::Style::Right); }); }

std::string Service::charspace(Message& m)
{
    uint32_t space = 0;
    if (const std::string token = m.peek(); isNumber(token)) {
        m.consume();
        space = fieldNumber(token, "charspace");
    }
    return changeStyle([space](Types::Style& s) { s.setSpace(space); });
}

std::string Service::reverse(Message& m)
{
    bool on = true;
    if (const std::string token = m.peek(); isNumber(token)) {
        m.consume();
        on = String::toBool(token);
    }
    return changeStyle([on](Types::Style& s) { s.setReverse(on); });
}

std::string Service::fontType(Message& m)
{
    const std::string token = m.peek();
    m.consume();
    if (token != "0" && token != "1")
        throw std::invalid_argument(String::format("Invalid font type '%s'", String::excerpt(token).c_str()));
    const auto type = token == "0" ? Types::Style::A : Types::Style::B;
    return changeStyle([type](Types::Style& s) { s.setType(type); });
}

std::string Service::fontSize(Message& m)
{
    const std::string token = m.peek();
    m.consume();
    const uint32_t size = fieldNumber(token, "fontSize") - 1u; // 0 wraps to the largest
    return changeStyle([size](Types::Style& s) { s.setSize(size); });
}

std::string Service::cut(Message&)
{
    mDovrel->cut(false);
    return {};
}

std::string Service::fullcut(Message&)
{
    mDovrel->cut(true);
    return {};
}

std::string Service::defaults(Message&)
{
    mDovrel->defaults();
    return {};
}

std::string Service::reset(Message&)
{
    mDovrel->reset();
    return {};
}

std::string Service::verify(Message&)
{
    mDovrel->verify();
    return {};
}

std::string Service::feed(Message& m)
{
    uint32_t lines = 1;
    if (const std::string token = m.peek(); isNumber(token)) {
        m.consume();
        lines = fieldNumber(token, "feed");
    }
    mDovrel->feed(lines);
    return {};
}

std::string Service::printHex(Message& m)
{
    const std::vector<uint8_t> bytes = Helpers::hexToBytes(m.peek());
    m.consume();
    mDovrel->printLine(std::string(bytes.begin(), bytes.end()));
    return {};
}

std::string Service::printImg(Message& m)
{
    const std::string path = m.peek();
    m.consume();
    mDovrel->printImg(path);
    return {};
}

std::string Service::printUtf8Line(Message& m)
{
    const std::string text = m.peek();
    m.consume();
    mDovrel->printUtf8Line(text);
    return {};
}

std::string Service::qrcode(Message& m)
{
    const std::string data = m.peek();
    m.consume();
    std::string level;
    if (m.peek() == "qrlevel") {
        m.consume();
        level = m.peek();
        m.consume();
    }
    mDovrel->printQR(Types::QrCode(data, level));
    return {};
}

std::string Service::statusCommand(Message&)
{
    return status();
}

std::string Service::printImgBuffer(Message& m)
{
    uint32_t dimensions[2] = {0, 0};
    for (uint32_t& value : dimensions) {
        if (const std::string token = m.peek(); isNumber(token)) {
            m.consume();
            value = fieldNumber(token, "imgb");
        }
    }
    const uint32_t width = dimensions[0], height = dimensions[1];
    if (width == 0 || height == 0)
        throw std::invalid_argument("Could not parse image dimensions");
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
