#pragma once
// The printer on a TCP port as a line protocol: plain lines are printed,
// lines starting with "@" are command sequences. One client at a time; a new
// connection replaces the old one. The command parser is also the page
// language of the MQTT interface.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "API/TCP/Config.h"
#include "API/TCP/Message.h"
#include "Dovrel.h"
#include "LineAssembler.h"
#include "TCPClient.h"
#include "TCPServer.h"

namespace ulvo::Dovrel::API::TCP {

class Service {
public:
    // Largest "imgb" transfer taken: far above any ticket image; a larger
    // announcement is refused before a byte is read.
    static constexpr uint64_t MaxImageBytes = 4u << 20;
    static constexpr int AcceptTimeoutMs = 100;
    static constexpr int ReadTimeoutMs = 100;
    static constexpr int ImageReadTimeoutMs = 10000;
    // A client that stops reading holds a write at most this long; then it
    // is disconnected.
    static constexpr int WriteTimeoutMs = 2000;

    Service(std::shared_ptr<Dovrel> dovrel, uint32_t port, bool global);
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Opens the port and starts the listener; throws when the port cannot be
    // opened, leaving the service stopped.
    void start();
    // Ends the listener, closes the listening socket and the served client.
    void stop();
    bool isRunning() const { return mRunning; }

    void setConfigCallback(const nlohmann::json& config);
    nlohmann::json getConfigCallback() const;

    // A line given up between two of its commands: a newer client or a stop
    // came first.
    struct LineCut : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Runs one line as the TCP protocol answers it; the reply text. The line
    // is read whole against the command table first: a line refused throws
    // before anything of it is carried out. A command that runs and fails
    // throws too; a short image transfer is only reported in the reply.
    std::string parse(const std::string& line);
    // The same for a line of a page: also throws, naming the command, when
    // a command could not be carried out (an image whose bytes did not come).
    void carryOut(const std::string& line);
    // "[0x" + 8 hexadecimal status digits + "]".
    std::string status();

    // One argument of a page command, as a line writes it: the positional
    // ones in order ("@feed 3"), then the named ones as their name and value
    // in any order ("@barcode 12345 bartype CODE39"). Each is read and
    // checked here before the command runs; a value that does not fit is
    // refused naming the command and the argument.
    struct Argument {
        enum class Kind {
            Text,    // any token, empty at the end of the line
            Hex,     // hexadecimal digits
            Whole,   // a whole number within [min, max]: decimal digits, or a
                     // leading "0" and octal digits only
            Choice   // one of choices
        };
        std::string name;
        Kind kind = Kind::Text;
        // An optional positional one is taken unless the line ends or a
        // command name comes next.
        bool optional = false;
        bool named = false;
        double min = 0;
        double max = UINT32_MAX;
        std::vector<std::string> choices{};
        std::string unit{};
        // The value an optional or named one takes when the line leaves it
        // out (empty: none); the handler reads it as if the line gave it.
        std::string byDefault{};
    };
    // Every page command by its name and the arguments it takes.
    static std::map<std::string, std::vector<Argument>> pageCommands();

private:
    // A command's arguments as read: by name, the ones the line gives.
    class Arguments {
    public:
        bool has(const std::string& name) const { return mValues.count(name) != 0; }
        std::string text(const std::string& name) const;
        uint32_t number(const std::string& name) const;
        void set(const std::string& name, std::string value) { mValues[name] = std::move(value); }

    private:
        std::map<std::string, std::string> mValues;
    };
    // What a command did: its reply text (TCP), and why it could not be
    // carried out when it could not (empty when it was).
    struct Reply {
        std::string text{};
        std::string failure{};
    };
    using Handler = Reply (Service::*)(const Arguments&);
    struct Command {
        Handler handler;
        std::vector<Argument> arguments;
    };
    // One command of a line, read and checked, not yet run.
    struct Step {
        const Command* command;
        std::string name;
        Arguments arguments;
    };
    static const std::map<std::string, Command>& commands();
    // Every command of a command line with its arguments; throws, naming the
    // command and the argument or token, for anything the table refuses.
    static std::vector<Step> plan(const std::string& line);
    static Arguments read(Message& m, const std::string& command, const std::vector<Argument>& arguments);
    // Runs a line; a failure of a command that cannot be carried out throws
    // when strict (a page), else stays in the reply (TCP).
    std::string run(const std::string& line, bool strict);

    void listenerFunction();
    // Stops the listener without touching the served client.
    void stopListener();
    // Where the listener belongs: the command-line port unless it is the
    // default one, then the settings' port; every address with the global flag.
    std::pair<uint16_t, std::string> place(const Config& config) const;
    void startListener();
    void joinListener();
    void serveNewClient(TCPClient client);
    // One request line of the served client: true when a complete line came.
    bool readLine(std::string& line);
    void send(const std::string& text, bool lineEnd);
    // Whether a read or write of the served client should give way: the
    // service stops, or (on the listener) a newer client waits.
    bool interrupted() const;

    template <typename F>
    Reply changeStyle(F change);

    Reply barcode(const Arguments& a);
    Reply bold(const Arguments& a);
    Reply center(const Arguments& a);
    Reply charspace(const Arguments& a);
    Reply cut(const Arguments& a);
    Reply defaults(const Arguments& a);
    Reply feed(const Arguments& a);
    Reply fontType(const Arguments& a);
    Reply fontSize(const Arguments& a);
    Reply fullcut(const Arguments& a);
    Reply printHex(const Arguments& a);
    Reply printImg(const Arguments& a);
    Reply printImgBuffer(const Arguments& a);
    Reply left(const Arguments& a);
    Reply normal(const Arguments& a);
    Reply nounderline(const Arguments& a);
    Reply qrcode(const Arguments& a);
    Reply reset(const Arguments& a);
    Reply reverse(const Arguments& a);
    Reply right(const Arguments& a);
    Reply statusCommand(const Arguments& a);
    Reply underline(const Arguments& a);
    Reply printUtf8Line(const Arguments& a);
    Reply verify(const Arguments& a);

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    TCPServer mServer;
    TCPClient mClient;
    // The served client is used by the listener and by "imgb" of an MQTT
    // page print: one of them at a time.
    std::mutex mClientLock;
    std::atomic<int> mImageWaiters{0};
    // The client's request lines, kept across reads until whole (under mClientLock).
    LineAssembler mLines;
    mutable std::mutex mConfigLock;
    Config mConfig;
    std::shared_ptr<Dovrel> mDovrel;
    const bool mGlobal;
    const uint32_t mPort;
    std::atomic<bool> mRunning{false};
    std::mutex mLifeLock;  // start and stop
    std::thread mListener;
};

} // namespace ulvo::Dovrel::API::TCP
