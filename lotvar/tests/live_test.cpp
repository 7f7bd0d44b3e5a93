// The live NMEA source on a real pseudo-terminal, fed by the simulated GNSS
// receiver program (sim/gnss) playing a generated track.
#include <QGeoCoordinate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "LotvarTest.h"
#include "Mosquitto.h"
#include "gps/QtDataHandler.h"

using lotvartest::LogRecorder;
using lotvartest::spin;
using lotvartest::waitUntil;

namespace {

// make_track.py's track and sim_gnss_receiver playing it on a pty.
class Receiver {
public:
    explicit Receiver(const std::string& trackOptions, double rate = 10)
    {
        const char* root = std::getenv("ULVO_SOURCE_DIR");
        int status = -1;
        testsupport::runCommand(std::string("/usr/bin/python3 ") + (root ? root : ".") + "/sim/gnss/make_track.py "
                                    + m_dir.file("track.nmea") + " " + m_dir.file("track.json") + " " + trackOptions,
                                &status);
        if (status != 0)
            throw std::runtime_error("make_track.py failed");
        spawn(rate);
    }
    // Plays the sentences (without checksums: they are added) in a loop.
    Receiver(const std::vector<std::string>& sentences, double rate)
    {
        std::string text;
        for (const auto& sentence : sentences) {
            unsigned char sum = 0;
            for (char c : sentence.substr(1))
                sum ^= static_cast<unsigned char>(c);
            char tail[8];
            std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
            text += sentence + tail;
        }
        m_dir.write("track.nmea", text);
        spawn(rate);
    }
    ~Receiver()
    {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }

private:
    void spawn(double rate)
    {
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {GNSS_RECEIVER, m_dir.file("track.nmea"), "--rate", std::to_string(rate),
                                         "--control", m_dir.file("control"), "--link", m_dir.file("gnss")};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        if (line.rfind("PTY ", 0) != 0)
            throw std::runtime_error("the receiver did not start");
        // The link, not the pty's own name: pty numbers are reused at once by
        // other programs, a vanished receiver's link is gone for good.
        m_pty = m_dir.file("gnss");
    }

public:
    const std::string& pty() const { return m_pty; }
    QJsonArray fixes() const
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(m_dir.read("track.json"))).object()["fixes"].toArray();
    }
    // One control command; its answer.
    std::string command(const std::string& line) const
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_dir.file("control").c_str(), sizeof address.sun_path - 1);
        std::string reply;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string text = line + "\n";
            char buffer[64];
            if (write(fd, text.data(), text.size()) == ssize_t(text.size())) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                reply.assign(buffer, size_t(std::max<ssize_t>(n, 0)));
            }
        }
        close(fd);
        return reply;
    }

private:
    testsupport::TempDir m_dir;
    pid_t m_pid = -1;
    std::string m_pty;
};

} // namespace

TEST(QtDataHandler, PositionsFollowTheReceiversTrack)
{
    Receiver receiver("--count 40 --lat -33.8568 --lon 151.2153 --course 201.5 --knots 35.2 --date 2021-06-15");
    std::map<std::string, QJsonObject> byTime;
    for (const auto& v : receiver.fixes())
        byTime[v.toObject()["time"].toString().toStdString()] = v.toObject();

    LogRecorder log;
    QtDataHandler handler(QString::fromStdString(receiver.pty()));
    std::vector<QGeoPositionInfo> positions;
    QObject::connect(&handler, &QtDataHandler::positionUpdated,
                     [&](const QGeoPositionInfo& p) { positions.push_back(p); });
    handler.start();
    EXPECT_TRUE(log.contains("info [QtDataHandler] Using device " + receiver.pty()));
    ASSERT_TRUE(waitUntil([&] { return positions.size() >= 3; }, 15000));

    int compared = 0;
    for (const auto& p : positions) {
        const std::string time = p.timestamp().toUTC().toString("HH:mm:ss").toStdString();
        ASSERT_TRUE(byTime.count(time)) << time;
        const QJsonObject fix = byTime[time];
        EXPECT_EQ(p.timestamp().toUTC().date().toString(Qt::ISODate), fix["date"].toString());
        // NMEA rounding: four decimals of a minute.
        EXPECT_NEAR(p.coordinate().latitude(), fix["lat"].toDouble(), 2e-6) << time;
        EXPECT_NEAR(p.coordinate().longitude(), fix["lon"].toDouble(), 2e-6) << time;
        if (p.hasAttribute(QGeoPositionInfo::GroundSpeed)) {
            EXPECT_NEAR(p.attribute(QGeoPositionInfo::GroundSpeed), fix["knots"].toDouble() * 1852 / 3600, 0.03);
            EXPECT_NEAR(p.attribute(QGeoPositionInfo::Direction), fix["course"].toDouble(), 0.05);
            ++compared;
        }
    }
    EXPECT_GT(compared, 0);
}

TEST(QtDataHandler, ASilentReceiverIsALostSignal)
{
    Receiver receiver("--count 40");
    QtDataHandler handler(QString::fromStdString(receiver.pty()));
    QSignalSpy positions(&handler, &QtDataHandler::positionUpdated);
    QSignalSpy lost(&handler, &QtDataHandler::lostGpsSignal);
    handler.start();
    ASSERT_TRUE(waitUntil([&] { return positions.count() >= 1; }, 15000));
    ASSERT_EQ(receiver.command("silent"), "ok\n");
    ASSERT_TRUE(waitUntil([&] { return lost.count() >= 1; }, 15000));
    const int before = positions.count();
    ASSERT_EQ(receiver.command("resume"), "ok\n");
    EXPECT_TRUE(waitUntil([&] { return positions.count() > before; }, 15000));
}

TEST(QtDataHandler, AVanishedReceiverEndsThePortAndLaterAnEmptyDeviceIsReported)
{
    Receiver receiver("--count 40");
    LogRecorder log;
    QtDataHandler handler(QString::fromStdString(receiver.pty()));
    QSignalSpy positions(&handler, &QtDataHandler::positionUpdated);
    QSignalSpy lost(&handler, &QtDataHandler::lostGpsSignal);
    QSignalSpy none(&handler, &QtDataHandler::noDevice);
    handler.start();
    ASSERT_TRUE(waitUntil([&] { return positions.count() >= 1; }, 15000));
    EXPECT_EQ(none.count(), 0);
    const int lostBefore = lost.count();
    ASSERT_EQ(receiver.command("vanish"), "ok\n");
    // A pty's hang-up reaches Qt's serial port as a failed read (EIO), an
    // unplugged USB device as a resource error: either is the port's end.
    const std::string prefix = "critical [QtDataHandler] '" + receiver.pty() + "' ";
    ASSERT_TRUE(waitUntil([&] {
        return log.contains(prefix + "read error. An I/O error occurred while reading the data.")
               || log.contains(prefix + "resource error. An I/O error occurred when a resource becomes");
    }, 10000));
    ASSERT_TRUE(waitUntil([&] { return log.contains("info [QtDataHandler] Empty device"); }, 15000));
    EXPECT_GT(lost.count(), lostBefore);
    EXPECT_EQ(none.count(), 1);
}

TEST(QtDataHandler, AnEmptyPortNameIsReportedOnceAndStaysIdle)
{
    LogRecorder log;
    QtDataHandler handler("");
    QSignalSpy lost(&handler, &QtDataHandler::lostGpsSignal);
    QSignalSpy none(&handler, &QtDataHandler::noDevice);
    EXPECT_FALSE(handler.isValid());
    handler.start();
    spin(300);
    EXPECT_EQ(lost.count(), 1);
    EXPECT_EQ(none.count(), 1);
    EXPECT_EQ(log.count("[QtDataHandler] Empty device"), 1u);
    EXPECT_FALSE(QtDataHandler("/nonexistent/tty").isValid());
}

// A receiver after a cold boot: void RMC, GGA of quality 0 and GSA of mode
// 1 carry zeros, not a position. Only the epochs with a fix come out.
TEST(QtDataHandler, VoidDataOfAReceiverWithoutAFixIsNoPosition)
{
    std::vector<std::string> sentences;
    for (int second = 0; second < 8; ++second) {
        const std::string time = "0800" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".00";
        sentences.push_back("$GPRMC," + time + ",V,0000.0000,N,00000.0000,E,0.0,0.0,151226,,,N");
        sentences.push_back("$GPGGA," + time + ",0000.0000,N,00000.0000,E,0,00,99.9,0.0,M,0.0,M,,");
        sentences.push_back("$GPGSA,A,1,,,,,,,,,,,,,99.9,99.9,99.9");
    }
    const std::vector<std::string> voidOnly = sentences;
    for (int second = 10; second < 12; ++second) {
        const std::string time = "0800" + std::to_string(second) + ".00";
        sentences.push_back("$GPRMC," + time + ",A,6010.1940,N,02456.3040,E,10.0,45.0,151226,,,A");
        sentences.push_back("$GPGGA," + time + ",6010.1940,N,02456.3040,E,1,08,0.9,10.0,M,0.0,M,,");
        sentences.push_back("$GPGSA,A,3,01,02,03,04,05,06,07,08,,,,,1.5,0.9,1.2");
    }
    {
        // Void epochs alone, played over and over: nothing.
        Receiver receiver(voidOnly, 20);
        QtDataHandler handler(QString::fromStdString(receiver.pty()));
        QSignalSpy positions(&handler, &QtDataHandler::positionUpdated);
        handler.start();
        spin(2500);
        EXPECT_EQ(positions.count(), 0);
    }
    // Then two epochs with a fix after them: only those come out (at most
    // one a second, the source's update interval).
    Receiver receiver(sentences, 20);
    QtDataHandler handler(QString::fromStdString(receiver.pty()));
    std::vector<QGeoPositionInfo> positions;
    QObject::connect(&handler, &QtDataHandler::positionUpdated,
                     [&](const QGeoPositionInfo& p) { positions.push_back(p); });
    handler.start();
    ASSERT_TRUE(waitUntil([&] { return !positions.empty(); }, 15000));
    spin(1500);
    for (const auto& p : positions) {
        EXPECT_NEAR(p.coordinate().latitude(), 60.16990, 1e-4) << p.timestamp().toString(Qt::ISODate).toStdString();
        EXPECT_NEAR(p.coordinate().longitude(), 24.93840, 1e-4);
        EXPECT_GE(p.timestamp().time().second(), 10);
    }
}
