// The assisted-data update and its downloader against the loopback
// assistance server (sim/agps/assist_server.py) that serves a file, answers
// 404, sends an empty body, stalls, or cuts the body short.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "AssistedData.h"
#include "LotvarTest.h"
#include "ModemFixture.h"

using lotvartest::AssistServer;
using lotvartest::LogRecorder;
using lotvartest::SettingsFile;
using lotvartest::spin;
using lotvartest::waitUntil;

namespace {

const std::string Old = "old assistance";

// A settings file pointing at the server, the test's folder as working folder.
class Bed {
public:
    Bed(const AssistServer& server, const std::string& path, int days, bool oldFile = true,
        const std::string& extra = "")
        : m_settings("[assistedData]\nurl=http://127.0.0.1" + path + "\nport=" + std::to_string(server.port())
                     + "\ndays=" + std::to_string(days) + "\nretry=100\n" + extra),
          m_previous(QDir::currentPath())
    {
        QDir::setCurrent(QString::fromStdString(m_settings.dir().path()));
        if (oldFile)
            m_settings.dir().write("agps.bin", Old);
    }
    ~Bed() { QDir::setCurrent(m_previous); }
    std::string file() const { return m_settings.dir().read("agps.bin"); }
    bool exists() const { return QFile::exists("agps.bin"); }

private:
    SettingsFile m_settings;
    QString m_previous;
};

// The medium under one folder, as a slow or failing card: a flush of a file
// there waits until released (15 s at most), or fails with EIO.
class Disk {
public:
    enum class Mode { Stall, Fail };
    static constexpr auto Deadline = std::chrono::seconds(15);

    Disk(const std::string& folder, Mode mode)
    {
        std::lock_guard lock(s_mutex);
        // As /proc shows the files: the folder's real path.
        s_folder = QFileInfo(QString::fromStdString(folder)).canonicalFilePath().toStdString() + "/";
        s_mode = mode;
        s_flushes = 0;
        s_waiting = s_timedOut = s_released = false;
    }
    ~Disk()
    {
        release();
        std::lock_guard lock(s_mutex);
        s_folder.clear();
    }
    void release()
    {
        std::lock_guard lock(s_mutex);
        s_released = true;
        s_wake.notify_all();
    }
    // Whether a flush waits now, and whether one gave up at the deadline.
    bool waiting() const { return get(s_waiting); }
    bool timedOut() const { return get(s_timedOut); }

    // Called for every fdatasync of the test program (QSaveFile's flush).
    static int flush(int fd)
    {
        char path[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
        std::unique_lock lock(s_mutex);
        if (s_folder.empty() || n <= 0 || std::string(path, static_cast<size_t>(n)).rfind(s_folder, 0) != 0)
            return -2;
        ++s_flushes;
        if (s_mode == Mode::Fail) {
            errno = EIO;
            return -1;
        }
        s_waiting = true;
        s_timedOut = !s_wake.wait_for(lock, Deadline, [] { return s_released; });
        s_waiting = false;
        return -2;
    }

private:
    static bool get(const bool& flag)
    {
        std::lock_guard lock(s_mutex);
        return flag;
    }

    static inline std::mutex s_mutex;
    static inline std::condition_variable s_wake;
    static inline std::string s_folder;
    static inline Mode s_mode = Mode::Stall;
    static inline int s_flushes = 0;
    static inline bool s_waiting = false;
    static inline bool s_timedOut = false;
    static inline bool s_released = false;
};

} // namespace

// The program's own fdatasync comes before the C library's, for Qt's calls
// too; -2: go on to the real one.
extern "C" int fdatasync(int fd)
{
    const int result = Disk::flush(fd);
    return result == -2 ? static_cast<int>(::syscall(SYS_fdatasync, fd)) : result;
}

// The downloaded file is saved off the Qt thread: while the disk holds it,
// the thread answers what comes (here a timer, as a service request would
// be), nothing is reported yet and the old file stays; the outcome is
// reported once the disk has taken the file or refused it, and a save under
// way is finished before the downloader goes.
TEST(Downloader, TheThreadGoesOnWhileTheDiskTakesTheFileAndTheOutcomeIsTrue)
{
    AssistServer server;
    const QString url = QString("http://127.0.0.1:%1/xtra.bin").arg(server.port());
    {
        testsupport::TempDir dir;
        dir.write("agps.bin", Old);
        Disk disk(dir.path(), Disk::Mode::Stall);
        manager::Downloader downloader;
        QSignalSpy success(&downloader, &manager::Downloader::success);
        QSignalSpy failure(&downloader, &manager::Downloader::failure);
        downloader.download(QUrl(url), QString::fromStdString(dir.file("agps.bin")), 10000);
        ASSERT_TRUE(waitUntil([&] { return disk.waiting() || disk.timedOut(); }, 15000));
        bool answered = false;
        QTimer::singleShot(0, [&] { answered = true; });
        EXPECT_TRUE(waitUntil([&] { return answered; }, 5000));
        EXPECT_TRUE(disk.waiting()) << "the save held the thread until the disk gave up";
        EXPECT_EQ(success.count() + failure.count(), 0);
        EXPECT_EQ(dir.read("agps.bin"), Old);
        disk.release();
        ASSERT_TRUE(waitUntil([&] { return success.count() + failure.count() >= 1; }, 15000));
        EXPECT_EQ(success.count(), 1);
        EXPECT_EQ(dir.read("agps.bin"), AssistServer::Served);
    }
    {
        testsupport::TempDir dir;
        dir.write("agps.bin", Old);
        Disk disk(dir.path(), Disk::Mode::Fail);
        LogRecorder log;
        manager::Downloader downloader;
        QSignalSpy success(&downloader, &manager::Downloader::success);
        QSignalSpy failure(&downloader, &manager::Downloader::failure);
        downloader.download(QUrl(url), QString::fromStdString(dir.file("agps.bin")), 10000);
        ASSERT_TRUE(waitUntil([&] { return success.count() + failure.count() >= 1; }, 15000));
        spin(100);
        EXPECT_EQ(success.count(), 0);
        EXPECT_EQ(failure.count(), 1);
        EXPECT_TRUE(log.contains("agps.bin cannot be written"));
        EXPECT_EQ(dir.read("agps.bin"), Old);
        EXPECT_EQ(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }
    {
        testsupport::TempDir dir;
        dir.write("agps.bin", Old);
        Disk disk(dir.path(), Disk::Mode::Stall);
        std::thread later;
        {
            manager::Downloader downloader;
            downloader.download(QUrl(url), QString::fromStdString(dir.file("agps.bin")), 10000);
            ASSERT_TRUE(waitUntil([&] { return disk.waiting() || disk.timedOut(); }, 15000));
            later = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                disk.release();
            });
        }
        later.join();
        EXPECT_EQ(dir.read("agps.bin"), AssistServer::Served);
    }
}

TEST(AssistedData, AFreshFileIsKeptAndDaysZeroAlwaysFetches)
{
    AssistServer server;
    {
        Bed bed(server, "/xtra.bin", 7);
        LogRecorder log;
        AssistedData assisted;
        QSignalSpy status(&assisted, &AssistedData::status);
        assisted.update();
        ASSERT_EQ(status.count(), 1);
        EXPECT_TRUE(status.at(0).at(0).toBool());
        EXPECT_TRUE(log.contains("[AssistedData] Assisted gps data are less than 7 old. Skipping"));
        EXPECT_EQ(bed.file(), Old);
    }
    for (const bool oldFile : {true, false}) {
        Bed bed(server, "/xtra.bin", 0, oldFile);
        LogRecorder log;
        AssistedData assisted;
        QSignalSpy status(&assisted, &AssistedData::status);
        assisted.update();
        assisted.update(); // dropped: a download is under way
        ASSERT_TRUE(waitUntil([&] { return status.count() >= 1; }, 15000));
        spin(300);
        EXPECT_EQ(status.count(), 1);
        EXPECT_TRUE(status.at(0).at(0).toBool());
        EXPECT_TRUE(log.contains("Downloading assisted gps data from http://127.0.0.1:" + std::to_string(server.port())
                                 + "/xtra.bin"));
        EXPECT_TRUE(log.contains("[AssistedData] Download success"));
        EXPECT_EQ(bed.file(), AssistServer::Served);
    }
    EXPECT_EQ(server.requests(), 2u);
}

TEST(AssistedData, FailedDownloadsKeepTheOldFileAndRetry)
{
    AssistServer server;
    for (const char* path : {"/missing", "/empty", "/cut"}) {
        SCOPED_TRACE(path);
        Bed bed(server, path, 0);
        LogRecorder log;
        AssistedData assisted;
        QSignalSpy status(&assisted, &AssistedData::status);
        assisted.update();
        // The failure, then the retry 100 ms later failing again.
        ASSERT_TRUE(waitUntil([&] { return status.count() >= 2; }, 20000));
        EXPECT_FALSE(status.at(0).at(0).toBool());
        EXPECT_TRUE(log.contains("[AssistedData] Download failed."));
        EXPECT_TRUE(log.contains("[AssistedData] Retrying in 100 millis"));
        EXPECT_EQ(bed.file(), Old);
        EXPECT_EQ(QDir(".").entryList(QDir::Files | QDir::Hidden).filter("agps").size(), 1); // no leftovers
    }
}

TEST(AssistedData, AStalledServerFailsAfterTheTimeLimit)
{
    AssistServer server;
    Bed bed(server, "/slow", 0, true, "retry=600000\n");
    AssistedData assisted;
    QSignalSpy status(&assisted, &AssistedData::status);
    assisted.update();
    ASSERT_TRUE(waitUntil([&] { return status.count() >= 1; }, 14000));
    EXPECT_FALSE(status.at(0).at(0).toBool());
    EXPECT_EQ(bed.file(), Old);
}

TEST(AssistedData, MissingSettingsRefuseWithoutRetry)
{
    AssistServer server;
    struct Case {
        std::string settings;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"[assistedData]\nurl=\nport=80\ndays=0\nretry=50\n", "Assisted gps url is empty. "},
        {"[assistedData]\nurl=http://127.0.0.1/x\nport=0\ndays=0\nretry=50\n", "Assisted gps port is empty. "},
        {"[assistedData]\nurl=http://127.0.0.1/x\nport=80\nfile=\ndays=0\nretry=50\n",
         "Assisted gps filename is empty. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        SettingsFile settings(c.settings);
        LogRecorder log;
        AssistedData assisted;
        QSignalSpy status(&assisted, &AssistedData::status);
        assisted.update();
        spin(300);
        ASSERT_EQ(status.count(), 1);
        EXPECT_FALSE(status.at(0).at(0).toBool());
        EXPECT_TRUE(log.contains("[AssistedData] " + c.line + "Cannot download assisted gps data"));
    }
    EXPECT_EQ(server.requests(), 0u);
}

// Only a 2xx reply of an http or https address with a body within the bound
// is a download; redirects are followed within the scheme family, a few hops
// at most. Anything else fails and leaves the old file as it was.
TEST(Downloader, OnlyASuccessfulWebReplyReplacesTheFile)
{
    AssistServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string refused = "only http and https addresses are fetched";
    const std::string tooLarge = "failed: the body is larger than 1048576 bytes";
    struct Case {
        std::string url;
        std::string why;  // in the warning; empty for a success
        bool requested;   // whether the server is asked at all
    } cases[] = {
        {base + "/moved", "", true},                            // 301 to the file
        {base + "/missing", "failed: ContentNotFoundError", true}, // 404
        {base + "/empty", "failed: the body is empty", true},
        {base + "/nowhere", "failed: ProtocolUnknownError", true}, // 302 without a Location
        {base + "/loop", "failed: TooManyRedirectsError", true},   // more hops than allowed
        {base + "/tofile", "failed: ProtocolUnknownError", true},  // 301 to a file: address
        {base + "/big", tooLarge, true},
        {base + "/endless", tooLarge, true},
        {"file:///etc/hostname", refused, false},
        {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/xtra.bin", refused, false},
        {"/etc/hostname", refused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        testsupport::TempDir dir;
        dir.write("agps.bin", Old);
        const size_t before = server.requests();
        LogRecorder log;
        manager::Downloader downloader;
        QSignalSpy success(&downloader, &manager::Downloader::success);
        QSignalSpy failure(&downloader, &manager::Downloader::failure);
        downloader.download(QUrl(QString::fromStdString(c.url)), QString::fromStdString(dir.file("agps.bin")), 10000);
        ASSERT_TRUE(waitUntil([&] { return success.count() + failure.count() >= 1; }, 15000));
        spin(100);
        const bool ok = c.why.empty();
        EXPECT_EQ(success.count(), ok ? 1 : 0);
        EXPECT_EQ(failure.count(), ok ? 0 : 1);
        EXPECT_EQ(dir.read("agps.bin"), ok ? AssistServer::Served : Old);
        EXPECT_EQ(log.count("warning [Downloader] "), ok ? 0u : 1u);
        if (!ok) {
            EXPECT_TRUE(log.contains(c.why));
        }
        if (!c.requested) {
            EXPECT_EQ(server.requests(), before);
        }
        // After either outcome the next download is accepted. Its time
        // limit is a busy machine's: what is checked is that it is taken.
        downloader.download(QUrl(QString::fromStdString(base + "/xtra.bin")),
                            QString::fromStdString(dir.file("agps.bin")), 60000);
        ASSERT_TRUE(waitUntil([&] { return success.count() + failure.count() >= 2; }, 70000));
        EXPECT_EQ(success.count(), ok ? 2 : 1) << testing::PrintToString(log.lines());
        EXPECT_EQ(dir.read("agps.bin"), AssistServer::Served);
    }
}

// Each pass replaces a pending retry: passes at every broker connection
// during an outage do not add chains of retries.
TEST(AssistedData, OneRetryIsPendingWhateverTheNumberOfPasses)
{
    AssistServer server;
    Bed bed(server, "/missing", 0, true, "retry=4000\n");
    AssistedData assisted;
    QSignalSpy status(&assisted, &AssistedData::status);
    for (int pass = 1; pass <= 3; ++pass) {
        assisted.update();
        ASSERT_TRUE(waitUntil([&] { return status.count() >= pass; }, 15000));
    }
    // The one retry 4 s after the last failure; then nothing for a while
    // (its own retry comes 4 s later, chains of retries would come at once).
    ASSERT_TRUE(waitUntil([&] { return status.count() >= 4; }, 15000));
    spin(1000);
    EXPECT_EQ(status.count(), 4);
}

// A retry delay no timer can hold is the built-in one, naming the key.
TEST(AssistedData, ARetryDelayATimerCannotHoldIsTheBuiltInOne)
{
    AssistServer server;
    for (const char* retry : {"4294967295", "-5", "0", "soon"}) {
        SCOPED_TRACE(retry);
        Bed bed(server, "/missing", 0, true, std::string("retry=") + retry + "\n");
        LogRecorder log;
        AssistedData assisted;
        QSignalSpy status(&assisted, &AssistedData::status);
        assisted.update();
        ASSERT_TRUE(waitUntil([&] { return status.count() >= 1; }, 15000));
        // Named by the settings file's check when it reads the file, else by the download.
        EXPECT_TRUE(log.contains("Setting assistedData/retry of the settings file refused")
                    || log.contains(std::string("warning [AssistedData] assistedData/retry is not a number of "
                                                "milliseconds from 1 to 2147483647: ") + retry + " (600000 used)"));
        EXPECT_TRUE(log.contains("[AssistedData] Retrying in 600000 millis"));
        spin(300);
        EXPECT_EQ(status.count(), 1);
    }
}
