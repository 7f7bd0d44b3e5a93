// The assisted-data update and its downloader against the loopback
// assistance server (sim/agps/assist_server.py) that serves a file, answers
// 404, sends an empty body, stalls, or cuts the body short.
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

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

} // namespace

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
