// Broker settings on trial: when the owner is told to put others in force,
// and the file that keeps the settings that last connected.
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "TempDir.h"
#include "qtmqtt/BrokerTrial.h"
#include "qtmqtt_fixture.h"

using qtmqtt::test::waitUntil;

namespace {

constexpr int BoundMs = 100;

QJsonObject broker(int port)
{
    return {{"host", "127.0.0.1"}, {"port", port}};
}

// A trial whose good settings (port 1, kept in its file) connected before.
struct Trial {
    Trial()
    {
        QFile file(QString::fromStdString(dir.file("settings.broker")));
        if (file.open(QIODevice::WriteOnly))
            file.write(QJsonDocument(broker(1)).toJson());
        file.close();
        trial = std::make_unique<qtmqtt::BrokerTrial>(QString::fromStdString(dir.file("settings.broker")), BoundMs);
        QObject::connect(trial.get(), &qtmqtt::BrokerTrial::expired,
                         [this](const QJsonObject& tried, const QJsonObject& next) {
                             expiries.emplace_back(tried["port"].toInt(), next["port"].toInt());
                         });
    }
    // Runs the loop well past the bound: the deadline has passed for sure.
    void pastTheBound() { waitUntil([] { return false; }, 3 * BoundMs); }
    // One failed attempt with these settings, and what the trial then said.
    std::vector<std::pair<int, int>> attemptFails(int port)
    {
        trial->trying(broker(port));
        trial->failed();
        const size_t before = expiries.size();
        waitUntil([&] { return expiries.size() > before; }, 10 * BoundMs);
        return {expiries.begin() + long(before), expiries.end()};
    }
    std::string kept() const
    {
        QFile file(QString::fromStdString(dir.file("settings.broker")));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    testsupport::TempDir dir;
    std::unique_ptr<qtmqtt::BrokerTrial> trial;
    std::vector<std::pair<int, int>> expiries;  // (tried port, next port)
};

using Expiries = std::vector<std::pair<int, int>>;

// The bound ends while an attempt with the settings tried is under way:
// that attempt decides. One that connects keeps them; one that fails gives
// way to the good ones.
TEST(QtMqttBrokerTrial, AnAttemptUnderWayAtTheBoundDecides)
{
    Trial connects;
    connects.trial->trying(broker(2));
    connects.pastTheBound();
    EXPECT_EQ(connects.expiries, Expiries{});
    EXPECT_EQ(connects.trial->confirmed(broker(2)), "");
    connects.pastTheBound();
    EXPECT_EQ(connects.expiries, Expiries{});
    EXPECT_EQ(connects.trial->good(), broker(2));
    EXPECT_NE(connects.kept().find("\"port\":2"), std::string::npos) << connects.kept();

    Trial fails;
    fails.trial->trying(broker(2));
    fails.pastTheBound();
    EXPECT_EQ(fails.expiries, Expiries{});
    fails.trial->failed();
    EXPECT_EQ(fails.expiries, (Expiries{{2, 1}}));
}

// Newer settings end the trial of the ones before: only theirs decides.
TEST(QtMqttBrokerTrial, NewerSettingsEndTheTrialOfTheOnesBefore)
{
    Trial trial;
    trial.trial->trying(broker(2));
    trial.trial->failed();
    trial.trial->trying(broker(3));
    trial.pastTheBound();
    trial.trial->failed();
    EXPECT_EQ(trial.expiries, (Expiries{{3, 1}}));
}

// While neither the settings tried nor the good ones connect, each gives
// way to the other in turn; a connection with either ends the turns.
TEST(QtMqttBrokerTrial, WhileNeitherConnectsTheyTakeTurns)
{
    Trial trial;
    EXPECT_EQ(trial.attemptFails(2), (Expiries{{2, 1}}));
    EXPECT_EQ(trial.attemptFails(1), (Expiries{{1, 2}}));
    EXPECT_EQ(trial.attemptFails(2), (Expiries{{2, 1}}));
    EXPECT_EQ(trial.trial->confirmed(broker(1)), "");
    trial.trial->trying(broker(1));
    trial.trial->failed();
    trial.pastTheBound();
    EXPECT_EQ(trial.expiries.size(), 3u);
}

} // namespace

// The kept file is read as outside input: only a broker block a connection
// can be made with is put in force; anything else counts as no file.
TEST(QtMqttBrokerTrial, AKeptFileIsUsedOnlyWhenItHoldsAUsableBrokerBlock)
{
    const struct {
        const char* text;
        bool used;
    } cases[] = {
        {R"({"host":"127.0.0.1","port":1883,"user":"u","pass":"p"})", true},
        {R"({"host":"127.0.0.1","port":65535})", true},
        {R"({"host":"127.0.0.1","port":70000})", false},
        {R"({"host":"127.0.0.1","port":0})", false},
        {R"({"host":"127.0.0.1","port":1883.5})", false},
        {R"({"host":"127.0.0.1","port":"1883"})", false},
        {R"({"host":"","port":1883})", false},
        {R"({"host":5,"port":1883})", false},
        {R"({"port":1883})", false},
        {R"({"host":"127.0.0.1","port":1883,"user":{"deep":[1]}})", false},
        {R"(["127.0.0.1",1883])", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::TempDir dir;
        dir.write("settings.broker", c.text);
        const qtmqtt::BrokerTrial trial(QString::fromStdString(dir.file("settings.broker")), BoundMs);
        EXPECT_EQ(!trial.good().isEmpty(), c.used);
    }
}
