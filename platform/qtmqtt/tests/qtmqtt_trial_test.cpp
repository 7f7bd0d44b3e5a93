// Broker settings on trial: when the owner is told to put others in force,
// and the file that keeps the settings that last connected.
#include <QFile>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "MQTT/Login.h"
#include "TempDir.h"
#include "qtmqtt/BrokerTrial.h"
#include "qtmqtt_fixture.h"

using qtmqtt::test::waitUntil;

namespace {

constexpr int BoundMs = 100;

// A broker block of the Qt services' shape (Ostrel's names), each member
// held to the rule its settings file holds it to.
const MQTT::KeptBroker::Block& hostBlock()
{
    static const MQTT::Schema table({
        {.key = "host", .kind = MQTT::Kind::Host},
        {.key = "port", .kind = MQTT::Kind::Integer, .min = 1, .max = 65535},
        {.key = "user", .kind = MQTT::Kind::Text},
        {.key = "pass", .kind = MQTT::Kind::Text, .secret = true},
        {.key = "base", .kind = MQTT::Kind::Topic},
    });
    static const MQTT::KeptBroker::Block block{
        .table = table, .address = "host", .user = "user", .password = "pass", .required = {"port"}};
    return block;
}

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
        trial = std::make_unique<qtmqtt::BrokerTrial>(QString::fromStdString(dir.file("settings.broker")), BoundMs,
                                                      hostBlock());
        QObject::connect(trial.get(), &qtmqtt::BrokerTrial::expired,
                         [this](const QJsonObject& tried, const QJsonObject& next, bool start) {
                             expiries.emplace_back(tried["port"].toInt(), next["port"].toInt());
                             atStart.push_back(start);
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
    std::vector<bool> atStart;                  // of each expiry: nothing had connected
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
    // Nothing had connected: each was a fallback at start, for the owner to
    // put in force without rewriting its file. After a connection an undo
    // goes to the file too.
    EXPECT_EQ(trial.atStart, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(trial.attemptFails(3), (Expiries{{3, 1}}));
    EXPECT_EQ(trial.atStart.back(), false);
}

} // namespace

// The kept file is read as outside input, by the one rule of every service:
// the Qt reader takes exactly what the support library's reader takes, the
// checks of a set of the same block on the whole file; anything else counts
// as no file.
TEST(QtMqttBrokerTrial, AKeptFileIsUsedOnlyWhenItHoldsAUsableBrokerBlock)
{
    const std::string longUser(5000, 'u');
    const auto padded = [](std::string text, size_t size) { return text + std::string(size - text.size(), ' '); };
    const struct {
        std::string text;
        bool used;
    } cases[] = {
        {R"({"host":"127.0.0.1","port":1883,"user":"u","pass":"p"})", true},
        {R"({"host":"broker.example","port":65535,"base":"ulvo/network"})", true},
        {R"({"host":"127.0.0.1","port":70000})", false},
        {R"({"host":"127.0.0.1","port":0})", false},
        {R"({"host":"127.0.0.1","port":1883.5})", false},
        {R"({"host":"127.0.0.1","port":"1883"})", false},
        {R"({"host":"","port":1883})", false},
        {R"({"host":"a b/c","port":1883})", false},
        {R"({"host":"u@127.0.0.1","port":1883})", false},
        {R"({"host":5,"port":1883})", false},
        {R"({"port":1883})", false},
        {R"({"host":"127.0.0.1"})", false},
        {R"({"host":"127.0.0.1","port":1883,"pass":"p"})", false},
        {R"({"host":"127.0.0.1","port":1883,"user":"","pass":"p"})", false},
        {R"({"host":"127.0.0.1","port":1883,"base":"a/#"})", false},
        {R"({"host":"127.0.0.1","port":1883,"extra":"x"})", false},
        {R"({"host":"127.0.0.1","port":1883,"user":{"deep":[1]}})", false},
        {R"({"host":"127.0.0.1","port":1883,"user":")" + longUser + R"("})", false},
        {R"({"host":"127.0.0.1","port":1883}  )" + std::string(5000, ' '), true},
        // Well-formed within the first 4 KiB, not JSON as a whole.
        {padded(R"({"host":"127.0.0.1","port":1883})", 4096) + "xxxx", false},
        {R"(["127.0.0.1",1883])", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        testsupport::TempDir dir;
        dir.write("settings.broker", c.text);
        const std::optional<nlohmann::json> read = MQTT::KeptBroker::read(dir.file("settings.broker"), hostBlock());
        const qtmqtt::BrokerTrial trial(QString::fromStdString(dir.file("settings.broker")), BoundMs, hostBlock());
        EXPECT_EQ(read.has_value(), c.used);
        EXPECT_EQ(!trial.good().isEmpty(), c.used);
        if (read && !trial.good().isEmpty()) {
            EXPECT_EQ(nlohmann::json::parse(QJsonDocument(trial.good()).toJson().toStdString()), *read);
        }
    }
}

// The settings that connected replace the kept file: a symbolic link there is
// replaced, its target elsewhere never gets the settings; the file is owner
// only. By both writers.
TEST(QtMqttBrokerTrial, AKeptFileThatIsALinkIsReplacedItsTargetUntouched)
{
    const std::string before = "the target's own text";
    for (const bool qt : {true, false}) {
        SCOPED_TRACE(qt ? "the Qt trial" : "the support library");
        testsupport::TempDir dir;
        dir.write("elsewhere", before);
        ASSERT_EQ(::chmod(dir.file("elsewhere").c_str(), 0644), 0);
        const std::string kept = dir.file("settings.broker");
        ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), kept.c_str()), 0);
        // A link left where the temporary file goes is replaced as well.
        ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), (kept + ".new").c_str()), 0);
        if (qt) {
            qtmqtt::BrokerTrial trial(QString::fromStdString(kept), BoundMs, hostBlock());
            EXPECT_EQ(trial.confirmed({{"host", "127.0.0.1"}, {"port", 1883}, {"user", "u"}, {"pass", "secret"}}), "");
        } else {
            EXPECT_EQ(MQTT::KeptBroker::write(kept, {{"host", "127.0.0.1"}, {"port", 1883}, {"user", "u"},
                                                     {"pass", "secret"}}),
                      "");
        }
        EXPECT_EQ(dir.read("elsewhere"), before);
        struct stat status {};
        ASSERT_EQ(::lstat(kept.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << "still a link";
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_NE(dir.read("settings.broker").find("secret"), std::string::npos);
        EXPECT_TRUE(MQTT::KeptBroker::read(kept, hostBlock()));
    }
}
