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
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "API/TCP/Config.h"
#include "API/TCP/Message.h"
#include "Dovrel.h"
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

    // Runs one line; the reply text. Throws on any failure.
    std::string parse(const std::string& line);
    // "[0x" + 8 hexadecimal status digits + "]".
    std::string status();

private:
    using Handler = std::string (Service::*)(Message&);
    static const std::map<std::string, Handler> mCommands;

    void listenerFunction();
    // Stops the listener without touching the served client.
    void stopListener();
    void serveNewClient(TCPClient client);
    // One request line of the served client: true when a complete line came.
    bool readLine(std::string& line);
    void send(const std::string& text, bool lineEnd);
    // Whether a read or write of the served client should give way: the
    // service stops, or (on the listener) a newer client waits.
    bool interrupted() const;

    template <typename F>
    std::string changeStyle(F change);

    std::string barcode(Message& m);
    std::string bold(Message& m);
    std::string center(Message& m);
    std::string charspace(Message& m);
    std::string cut(Message& m);
    std::string defaults(Message& m);
    std::string feed(Message& m);
    std::string fontType(Message& m);
    std::string fontSize(Message& m);
    std::string fullcut(Message& m);
    std::string printHex(Message& m);
    std::string printImg(Message& m);
    std::string printImgBuffer(Message& m);
    std::string left(Message& m);
    std::string normal(Message& m);
    std::string nounderline(Message& m);
    std::string qrcode(Message& m);
    std::string reset(Message& m);
    std::string reverse(Message& m);
    std::string right(Message& m);
    std::string statusCommand(Message& m);
    std::string underline(Message& m);
    std::string printUtf8Line(Message& m);
    std::string verify(Message& m);

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    TCPServer mServer;
    TCPClient mClient;
    // The served client is used by the listener and by "imgb" of an MQTT
    // page print: one of them at a time.
    std::mutex mClientLock;
    std::atomic<int> mImageWaiters{0};
    // A line longer than TCPClient::MAX_LINE is being dropped up to its end.
    bool mDiscarding = false;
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
