#pragma once
// What Tenvik's tests share: firmware images from the independent generator,
// a line-protocol client on a plain socket, and the board rig (simulated
// board on a pty, facade, an unstarted MQTT client and the board adaptor).
#include "board/Manager.h"
#include "lpc/LpcBoard.h"
#include "mqtt/BoardMqttAdaptor.h"

#include "Mosquitto.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "ToolStubs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tenviktest {

// Writes a firmware image with sim/lpc/make_firmware.py; returns the path.
inline std::string makeImage(const std::string& path, const std::string& options)
{
    const char* source = std::getenv("ULVO_SOURCE_DIR");
    int status = -1;
    testsupport::runCommand("/usr/bin/python3 '" + std::string(source ? source : ".") + "/sim/lpc/make_firmware.py' '" +
                                path + "' " + options,
                            &status);
    EXPECT_EQ(status, 0);
    return path;
}

inline std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A line-protocol client on a plain socket; reads give up after 10 s.
class LineClient {
public:
    explicit LineClient(uint16_t port, int receiveBuffer = 0)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~LineClient() { close(); }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool connected() const { return m_connected; }
    void send(const std::string& text) { ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // One byte, -1 at the end of the connection or after the time-out.
    int byte()
    {
        char c = 0;
        return ::recv(m_fd, &c, 1, 0) == 1 ? (unsigned char)c : -1;
    }
    // One line with its "\r\n" removed; "" after the time-out.
    std::string line()
    {
        std::string out;
        for (int c = byte(); c >= 0; c = byte()) {
            if (c == '\n') {
                if (!out.empty() && out.back() == '\r')
                    out.pop_back();
                return out;
            }
            out += char(c);
        }
        return out;
    }
    // The next line that is not an event line; the event lines in `events`.
    std::string reply(std::vector<std::string>* events = nullptr)
    {
        for (;;) {
            std::string l = line();
            if (l.rfind("event,", 0) != 0)
                return l;
            if (events)
                events->push_back(l);
        }
    }
    // Reads until the peer ends the connection; false on the time-out.
    bool drainToEnd()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n == 0)
                return true;
            if (n < 0)
                return errno == ECONNRESET;
        }
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// The simulated board and the objects in front of it, for a test suite.
struct BoardRig {
    testsupport::ToolStubs stubs;
    testsupport::TempDir program; // the program's folder
    testsupport::PtyPair line;
    sim::LpcBoard board{line};
    std::shared_ptr<ulvo::Board::Manager> manager;
    std::shared_ptr<MQTT::Client> client;
    std::shared_ptr<ulvo::Board::MqttAdaptor> adaptor;

    // `prepare` sets up the board before the facade reads it.
    template <typename Prepare>
    explicit BoardRig(Prepare prepare)
    {
        prepare(board);
        manager = std::make_shared<ulvo::Board::Manager>(line.slavePath(), program.path());
        client = std::make_shared<MQTT::Client>("ulvo/tenvik", "MQTT", MQTT::Client::Flavour::Board);
        adaptor = std::make_shared<ulvo::Board::MqttAdaptor>(manager, client);
    }
    BoardRig() : BoardRig([](sim::LpcBoard&) {}) {}
    ~BoardRig()
    {
        adaptor.reset();
        client.reset();
        manager->stop();
    }
};

} // namespace tenviktest
