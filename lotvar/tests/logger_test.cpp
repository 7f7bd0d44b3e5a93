// The logger in process: outputs switched off, and a fatal message, which
// names where it came from and ends the process.
#include <QtGlobal>

#include <gtest/gtest.h>

#include "StderrCapture.h"
#include "manager/Logger.h"

TEST(Logger, WithBothOutputsOffAMessageGoesNowhere)
{
    manager::Logger& logger = manager::Logger::instance();
    logger.setSyslog(false);
    logger.setStderr(true);
    testsupport::StderrCapture capture;
    qWarning("[Test] seen");
    logger.setStderr(false);
    qWarning("[Test] unseen");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] [Test] seen"), std::string::npos);
}

TEST(Logger, LevelsOutsideTheirRangeAreHandled)
{
    manager::Logger& logger = manager::Logger::instance();
    logger.setSyslog(false);
    logger.setStderr(true);
    testsupport::StderrCapture capture;
    logger.setLevel(manager::Logger::Warning);
    logger.setLevel(manager::Logger::Level(9));  // changes nothing
    qInfo("[Test] filtered");
    logger.setLevel(42);  // info
    qInfo("[Test] shown");
    qDebug("[Test] debug filtered");
    logger.setStderr(false);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Test] shown"), std::string::npos);
}

TEST(LoggerDeathTest, AFatalMessageNamesItsPlaceAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            manager::Logger& logger = manager::Logger::instance();
            logger.setSyslog(false);
            logger.setStderr(true);
            qFatal("[Test] the end");
        },
        R"(\] .*TestBody.* at .*logger_test\.cpp:[0-9]+ \([0-9]+:[0-9]+:0x[0-9a-f]+\) - \[Test\] the end)");
}
