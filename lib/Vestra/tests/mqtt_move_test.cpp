// A move of MQTT::Service to other broker settings is confirmed or undone:
// a set whose broker does not connect within the bound is undone in force
// and in the settings file, the service answers again on its old base and
// says why on its error topic; a set to a working broker moves it for good.
// The answer to the set goes to the caller, on the base it asked on; an
// answer to a request goes to the broker it came in on, or nowhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include "FreePort.h"
#include "LogCapture.h"
#include "MQTT/BrokerTrial.h"
#include "MQTT/KeptBroker.h"
#include "MQTT/Login.h"
#include "MQTT/Service.h"
#include "Mosquitto.h"
#include "RetainedStatus.h"
#include "TempDir.h"
#include "TimeFactor.h"
#include "WaitFor.h"
#include "WaitForValue.h"
#include "mqtt_cut_proxy.h"
#include "mqtt_probe.h"

using namespace std::chrono_literals;

namespace move_test {

constexpr const char* Base = "test/move";
// Short for a quick test, yet long enough that a busy machine connects to a
// working broker within the bound it gives (three and a half periods).
const int RetryMs = testsupport::scaledMs(1000);

std::string closedUrl()
{
    return "tcp://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
}

// A service whose broker settings are set whole, members left out taking
// their defaults (an address where no broker listens), and kept in a file.
class MovingService {
public:
    struct Options {
        bool keep = false;  // keeps the broker that connected beside the file
        int retryMs = RetryMs;
        MQTT::Inbox::Bounds commandLane{};
        std::string base = Base;
        bool will = false;  // {"service":false} retained on its status topic
        // A set publishes {"service":true} on the status topic of the base
        // it puts in force, before the move (as a status timer may).
        bool statusOnSet = false;
    };
    // Every save from now on fails, as on a full disk.
    std::atomic<bool> savesFail{false};
    MovingService(const std::string& url, std::string file) : MovingService(url, std::move(file), Options{}) {}
    MovingService(const std::string& url, std::string file, Options options)
        : m_file(std::move(file)), m_options(options)
    {
        m_broker = {url, "", "", options.base};
        save();
        if (options.keep)
            service.keepBrokerBeside(m_file);
    }
    // The file as it is (a service stopped hard never writes it again).
    static std::unique_ptr<MovingService> fromFile(const std::string& file, Options options)
    {
        std::ifstream in(file);
        const nlohmann::json saved = nlohmann::json::parse(in, nullptr, false);
        return std::make_unique<MovingService>(saved.value("url", ""), file, options);
    }
    ~MovingService()
    {
        openDevice();
        releaseSets();
        service.close();
    }
    // Until a reading of the device (device/read) waits for it to open.
    bool waitReading() { return waitUntil(m_reading); }
    // The device answers again: every command waiting on it ends.
    void openDevice() { raise(m_deviceOpen); }
    // Until a set sent with "hold" waits, the move lock held, for releaseSets.
    bool waitSetHeld() { return waitUntil(m_setHeld); }
    // Every set sent with "hold" goes on: its settings are put in force.
    void releaseSets() { raise(m_setsReleased); }

    // Set before start: run on the reply lane after each connection, and
    // on the link's thread before a restart's disconnect.
    std::function<void()> onConnected;
    std::function<void()> onRestarting;

    MQTT::Service::Broker broker() const
    {
        std::lock_guard lock(m_lock);
        return m_broker;
    }
    nlohmann::json saved() const
    {
        std::ifstream in(m_file);
        return nlohmann::json::parse(in, nullptr, false);
    }

    const std::string defaultUrl = closedUrl();

private:
    bool waitUntil(const bool& flag)
    {
        std::unique_lock lock(m_lock);
        return m_deviceOpened.wait_for(lock, testsupport::scaled(10s), [&flag] { return flag; });
    }
    void raise(bool& flag)
    {
        {
            std::lock_guard lock(m_lock);
            flag = true;
        }
        m_deviceOpened.notify_all();
    }
    std::string save() const
    {
        if (savesFail)
            return "No space left on device";
        const MQTT::Service::Broker now = broker();
        std::ofstream(m_file) << nlohmann::json{{"url", now.url}, {"base", now.base}}.dump();
        return {};
    }
    std::string put(const MQTT::Service::Broker& broker, MQTT::BrokerTrial::PutBack how)
    {
        {
            std::lock_guard lock(m_lock);
            m_broker = broker;
        }
        return how == MQTT::BrokerTrial::PutBack::InForce ? std::string() : save();
    }
    MQTT::Outgoing set(const MQTT::Request& request)
    {
        const nlohmann::json& document = request.document();
        if (document.value("hold", false)) {
            // As a slow settings store: the set holds the move lock meanwhile.
            std::unique_lock lock(m_lock);
            m_setHeld = true;
            m_deviceOpened.notify_all();
            m_deviceOpened.wait(lock, [this] { return m_setsReleased; });
        }
        put({document.value("url", defaultUrl), "", "", document.value("base", std::string(Base))},
            MQTT::BrokerTrial::PutBack::InForceAndFile);
        service.restartIfBrokerChanged();
        if (m_options.statusOnSet)
            service.publish({"status", R"({"service":true})", 1, true});
        return {"config/set/response/" + request.id, R"({"completed":true})", 1};
    }
    MQTT::Service::Commands commands()
    {
        using Lane = MQTT::Service::Lane;
        return {
            {"status/get",
             {.handler = [](const MQTT::Request&) { return MQTT::Outgoing{"status", R"({"service":true})"}; },
              .lane = Lane::Reply}},
            {"config/set", {.handler = [this](const MQTT::Request& request) { return set(request); }, .call = true}},
            // A device that answers only once it is open.
            {"device/run",
             {.handler =
                  [this](const MQTT::Request&) {
                      std::unique_lock lock(m_lock);
                      m_deviceOpened.wait(lock, [this] { return m_deviceOpen; });
                      return MQTT::Outgoing{"device/done", "{}"};
                  }}},
            // A reading that answers only once the device is open, on the
            // reply lane: its answer comes while a set is carried out.
            {"device/read",
             {.handler =
                  [this](const MQTT::Request&) {
                      std::unique_lock lock(m_lock);
                      m_reading = true;
                      m_deviceOpened.notify_all();
                      m_deviceOpened.wait(lock, [this] { return m_deviceOpen; });
                      return MQTT::Outgoing{"device/state", "{}"};
                  },
              .lane = Lane::Reply}},
        };
    }

    const std::string m_file;
    const Options m_options;
    mutable std::mutex m_lock;
    MQTT::Service::Broker m_broker;
    std::condition_variable m_deviceOpened;
    bool m_deviceOpen = false;
    bool m_reading = false;
    bool m_setHeld = false;
    bool m_setsReleased = false;

public:
    MQTT::Service service{
        "MoveTest",
        commands(),
        {.broker = [this] { return broker(); },
         .error =
             [](const std::string& what, const std::string& topic) {
                 return MQTT::Outgoing{"error", nlohmann::json{{"command", topic}, {"error", what}}.dump()};
             },
         .connected =
             [this] {
                 if (onConnected)
                     onConnected();
             },
         .restarting =
             [this] {
                 if (onRestarting)
                     onRestarting();
             },
         .will = [this] {
             return m_options.will ? std::optional(MQTT::Outgoing{"status", R"({"service":false})", 1, true})
                                   : std::nullopt;
         },
         .undoMove = [this](const MQTT::Service::Broker& good,
                            MQTT::BrokerTrial::PutBack how) { return put(good, how); }},
        m_options.retryMs,
        m_options.commandLane};
};

// Asks for the status on base until it is answered.
bool answers(MqttProbe& probe, const std::string& base)
{
    for (int attempt = 0; attempt < 40; ++attempt) {
        probe.publish(base + "/status/get", "", 1);
        if (probe.waitFor(base + "/status", 500ms))
            return true;
    }
    return false;
}

std::string setRequest(int id)
{
    return std::string(Base) + "/config/set/request/" + std::to_string(id);
}

std::string setResponse(int id)
{
    return std::string(Base) + "/config/set/response/" + std::to_string(id);
}

class MoveTest : public ::testing::Test {
protected:
    testsupport::Mosquitto home;
    testsupport::TempDir dir;
    MqttProbe probe{home.url(), "move-probe"};
};

TEST_F(MoveTest, AMoveThatDoesNotConnectIsUndoneInForceAndOnDisk)
{
    probe.subscribe("test/#", 1);
    const std::string nowhere = closedUrl();
    const struct {
        const char* name;
        nlohmann::json set;
    } cases[] = {
        {"the address left out (its default: no broker)", {{"base", Base}}},
        {"an address where no broker listens", {{"url", nowhere}, {"base", Base}}},
        {"a new base at such an address", {{"url", nowhere}, {"base", "test/elsewhere"}}},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe.clear();
        MovingService moving(home.url(), dir.file("settings.json"));
        moving.service.start(MQTT::Service::clientId("movetest"));
        ASSERT_TRUE(answers(probe, Base));

        const std::string request = std::string(Base) + "/config/set/request/" + std::to_string(++id);
        probe.publish(request, c.set.dump(), 1);
        // The caller hears the answer on the base it asked on.
        ASSERT_TRUE(probe.waitFor(std::string(Base) + "/config/set/response/" + std::to_string(id), 10s));
        EXPECT_NE(moving.saved().value("url", ""), home.url());  // the set was saved

        // Undone within the bound, said on the old base's error topic.
        const auto undone = probe.waitFor(std::string(Base) + "/error", moving.service.moveBound() + 15s);
        ASSERT_TRUE(undone) << "the move was not undone";
        EXPECT_NE(undone->payload.find("No connection to the broker"), std::string::npos) << undone->payload;
        EXPECT_TRUE(answers(probe, Base));
        EXPECT_EQ(moving.broker().url, home.url());
        // The next start reads the settings that connected.
        EXPECT_EQ(moving.saved(), (nlohmann::json{{"url", home.url()}, {"base", Base}}));
    }
}

// Settings put back are in force before anything is saved: an undo the disk
// refuses still takes the service back, and the failure is said on the error
// topic after the undo itself.
TEST_F(MoveTest, AnUndoThatCannotBeSavedIsInForceAllTheSame)
{
    probe.subscribe("test/#", 1);
    MovingService moving(home.url(), dir.file("settings.json"));
    moving.service.start(MQTT::Service::clientId("movetest"));
    ASSERT_TRUE(answers(probe, Base));
    const std::string nowhere = closedUrl();
    probe.publish(setRequest(1), nlohmann::json{{"url", nowhere}}.dump(), 1);
    ASSERT_TRUE(probe.waitFor(setResponse(1), 10s));
    ASSERT_EQ(moving.saved().value("url", ""), nowhere);
    moving.savesFail = true;

    const auto undone = probe.waitFor(std::string(Base) + "/error", moving.service.moveBound() + 15s);
    ASSERT_TRUE(undone) << "the move was not undone";
    EXPECT_NE(undone->payload.find("No connection to the broker"), std::string::npos) << undone->payload;
    const auto unsaved = probe.waitFor(std::string(Base) + "/error", 10s);
    ASSERT_TRUE(unsaved) << "the failed save was not said";
    EXPECT_EQ(nlohmann::json::parse(unsaved->payload),
              (nlohmann::json{{"command", std::string(Base) + "/config/set"},
                              {"error", "The broker settings put back are in force but were not saved: "
                                        "No space left on device"}}));
    EXPECT_TRUE(answers(probe, Base));
    EXPECT_EQ(moving.broker().url, home.url());
    EXPECT_EQ(moving.saved().value("url", ""), nowhere);
}

TEST_F(MoveTest, AMoveToAWorkingBrokerStaysAndItsAnswerReachesTheCaller)
{
    testsupport::Mosquitto other;
    MqttProbe there(other.url(), "move-there");
    there.subscribe("test/#", 1);
    probe.subscribe("test/#", 1);
    MovingService moving(home.url(), dir.file("settings.json"));
    moving.service.start(MQTT::Service::clientId("movetest"));
    ASSERT_TRUE(answers(probe, Base));

    probe.publish(std::string(Base) + "/config/set/request/1",
                  nlohmann::json{{"url", other.url()}, {"base", "test/there"}}.dump(), 1);
    // The answer goes out before the move, on the broker and base asked on.
    const auto answer = probe.waitFor(std::string(Base) + "/config/set/response/1", 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, R"({"completed":true})");
    ASSERT_TRUE(answers(there, "test/there"));
    // Well past the bound it is still there, and nothing was undone.
    std::this_thread::sleep_for(testsupport::scaled(moving.service.moveBound() * 2));
    EXPECT_TRUE(answers(there, "test/there"));
    EXPECT_TRUE(there.quietOn("test/there/error", 100ms));
    EXPECT_TRUE(probe.quietOn(std::string(Base) + "/error", 100ms));
    EXPECT_EQ(moving.saved().value("url", ""), other.url());
}

// A service that leaves a broker for other settings leaves its will's
// message there, as an orderly stop does, though its orderly disconnect
// makes the broker drop the will: after a move that connects, after one to
// an address where no broker listens (connected nowhere then, it could
// tell no broker at a stop), under the base it leaves, and under the new
// base a status went out under on the broker left before the move.
TEST_F(MoveTest, ThePlaceLeftKeepsTheWillsMessage)
{
    probe.subscribe("test/#", 1);
    testsupport::Mosquitto other;
    const struct {
        const char* name;
        std::string url;
        std::string base;
    } cases[] = {
        {"a move to a working broker", other.url(), Base},
        {"a move to an address where no broker listens", closedUrl(), Base},
        {"a move to another base on the same broker", home.url(), "test/elsewhere"},
        {"a move to a working broker and another base", other.url(), "test/away"},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe.clear();  // the status the last case left
        MovingService moving(home.url(), dir.file("settings.json"), {.will = true, .statusOnSet = true});
        moving.service.start(MQTT::Service::clientId("movetest"));
        ASSERT_TRUE(answers(probe, Base));
        ASSERT_TRUE(moving.service.publish({"status", R"({"service":true})", 1, true}));
        const std::string status = std::string(Base) + "/status";
        ASSERT_TRUE(testsupport::waitForRetainedStatus(home, status, true, 10s));

        probe.publish(setRequest(++id), nlohmann::json{{"url", c.url}, {"base", c.base}}.dump(), 1);
        ASSERT_TRUE(probe.waitFor(setResponse(id), 10s));
        std::string last;
        EXPECT_TRUE(testsupport::waitForRetainedStatus(home, status, false, 10s, &last)) << last;
        if (c.base != Base && c.url != home.url()) {
            // Only the broker left: on the same broker the service is there.
            EXPECT_TRUE(testsupport::waitForRetainedStatus(home, c.base + "/status", false, 10s, &last)) << last;
        }
    }
}

// A status that went out under the new base on the broker left while the
// move was on its way (a status timer's, say) is taken back there also when
// the move does not connect and is undone: every base used keeps the status
// that holds, "service": true only where the service is back.
TEST_F(MoveTest, AnUndoneMoveLeavesNoRunningStatusUnderTheBaseTried)
{
    probe.subscribe("test/#", 1);
    MovingService moving(home.url(), dir.file("settings.json"), {.will = true, .statusOnSet = true});
    moving.onConnected = [&moving] { moving.service.publish({"status", R"({"service":true})", 1, true}); };
    moving.service.start(MQTT::Service::clientId("movetest"));
    const std::string status = std::string(Base) + "/status";
    const std::string tried = "test/tried";
    ASSERT_TRUE(testsupport::waitForRetainedStatus(home, status, true, 10s));

    probe.publish(setRequest(1), nlohmann::json{{"url", closedUrl()}, {"base", tried}}.dump(), 1);
    ASSERT_TRUE(probe.waitFor(setResponse(1), 10s));
    ASSERT_TRUE(probe.waitFor(tried + "/status", 10s)) << "no status under the base tried before the move";
    ASSERT_TRUE(probe.waitFor(std::string(Base) + "/error", moving.service.moveBound() + 15s))
        << "the move was not undone";
    std::string last;
    EXPECT_TRUE(testsupport::waitForRetainedStatus(home, status, true, 10s, &last)) << last;
    last = testsupport::retainedPayload(home, tried + "/status");
    EXPECT_TRUE(testsupport::saysRunning(last, false)) << last;
}

// The leaving message is the last publication on the broker left: a status
// made at connection that is published only once the service leaves (its
// reply lane was busy, say) is not sent there after it. The broker left is
// held meanwhile, so the connection stays up while the service waits for it
// to acknowledge the leaving message.
TEST_F(MoveTest, NothingPublishedAfterTheLeavingMessageOvertakesIt)
{
    testsupport::Mosquitto other;
    std::mutex lock;
    std::condition_variable changed;
    bool leaving = false, published = false;
    int connections = 0;
    MovingService moving(home.url(), dir.file("settings.json"), {.will = true});
    moving.onConnected = [&] {
        std::unique_lock hold(lock);
        if (connections++ == 0) {
            // The status of the first connection is made now and published
            // once the service has begun to leave it.
            changed.wait_for(hold, testsupport::scaled(20s), [&] { return leaving; });
            hold.unlock();
            std::this_thread::sleep_for(300ms);  // the leaving message is handed over by then
            moving.service.publish({"status", R"({"service":true})", 1, true});
            hold.lock();
            published = true;
            changed.notify_all();
            return;
        }
        hold.unlock();
        moving.service.publish({"status", R"({"service":true})", 1, true});
    };
    moving.onRestarting = [&] {
        home.hold();  // the leaving message waits for its acknowledgement
        std::lock_guard hold(lock);
        leaving = true;
        changed.notify_all();
    };
    probe.subscribe(setResponse(1), 1);
    probe.subscribe(std::string(Base) + "/error", 1);
    moving.service.start(MQTT::Service::clientId("movetest"));
    // Its reply lane is held: a set it cannot read tells that it listens.
    bool listening = false;
    for (int attempt = 0; attempt < 40 && !listening; ++attempt) {
        probe.publish(setRequest(0), "[]", 1);
        listening = probe.waitFor(std::string(Base) + "/error", 250ms).has_value();
    }
    ASSERT_TRUE(listening);
    probe.publish(setRequest(1), nlohmann::json{{"url", other.url()}}.dump(), 1);
    ASSERT_TRUE(probe.waitFor(setResponse(1), 10s));
    {
        std::unique_lock hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, testsupport::scaled(20s), [&] { return published; }));
    }
    home.resume();
    // On the other broker: the connection to the one left is over.
    ASSERT_TRUE(testsupport::waitForRetainedStatus(other, std::string(Base) + "/status", true, 20s));
    const std::string status = std::string(Base) + "/status";
    std::string last;
    EXPECT_TRUE(testsupport::waitForRetainedStatus(home, status, false, 10s, &last)) << last;
    last = testsupport::retainedPayload(home, status);
    EXPECT_FALSE(testsupport::saysRunning(last, true)) << last;
}

// An undo is decided when it is applied: a set carried out while the move
// it would take back was on trial stays, in force and in the file, even when
// the trial's bound passes while that set holds the move lock.
TEST_F(MoveTest, AnUndoNeverTakesBackALaterSet)
{
    probe.subscribe("test/#", 1);
    MovingService moving(home.url(), dir.file("settings.json"));
    moving.service.start(MQTT::Service::clientId("movetest"));
    ASSERT_TRUE(answers(probe, Base));

    // A move to no broker, a device command behind it (the move is tried
    // before it runs), and a set to the same broker with a new base, held
    // in its handler, sent back to back on the broker the service is on.
    ASSERT_TRUE(probe.send(setRequest(1), nlohmann::json{{"url", closedUrl()}}.dump()));
    ASSERT_TRUE(probe.send(std::string(Base) + "/device/run", "{}"));
    ASSERT_TRUE(probe.send(setRequest(2),
                           nlohmann::json{{"url", home.url()}, {"base", "test/moved"}, {"hold", true}}.dump()));
    ASSERT_TRUE(probe.waitFor(setResponse(1), 10s));
    ASSERT_TRUE(testsupport::waitFor([&] { return moving.service.moveOnTrial(); }, testsupport::scaled(10s)))
        << "the move to no broker was never tried";
    moving.openDevice();
    ASSERT_TRUE(moving.waitSetHeld());
    ASSERT_TRUE(moving.service.moveOnTrial()) << "the bound passed before the second set began";
    // The bound passes while the second set holds the move lock; then it
    // puts its settings in force, and the undo due meanwhile finds them.
    ASSERT_TRUE(testsupport::waitFor([&] { return !moving.service.moveOnTrial(); },
                                     moving.service.moveBound() + testsupport::scaled(15s)))
        << "the move to no broker was never given up";
    moving.releaseSets();

    const auto answer = probe.waitFor(setResponse(2), 15s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, R"({"completed":true})");
    ASSERT_TRUE(answersStatusWithin(probe, "test/moved", 20s));
    EXPECT_TRUE(probe.quietOn(std::string(Base) + "/error", testsupport::scaled(2s)));
    EXPECT_TRUE(probe.quietOn("test/moved/error", 100ms));
    EXPECT_EQ(moving.broker().base, "test/moved");
    EXPECT_EQ(moving.saved(), (nlohmann::json{{"url", home.url()}, {"base", "test/moved"}}));
}

// With a device that never answers, the move is undone within its bound all
// the same: the undo waits for no device command.
TEST_F(MoveTest, AnUndoDoesNotWaitForASilentDevice)
{
    probe.subscribe("test/#", 1);
    MovingService moving(home.url(), dir.file("settings.json"));
    moving.service.start(MQTT::Service::clientId("movetest"));
    ASSERT_TRUE(answers(probe, Base));

    ASSERT_TRUE(probe.send(setRequest(1), nlohmann::json{{"url", closedUrl()}}.dump()));
    ASSERT_TRUE(probe.send(std::string(Base) + "/device/run", "{}"));
    ASSERT_TRUE(probe.send(std::string(Base) + "/device/run", "{}"));
    ASSERT_TRUE(probe.waitFor(setResponse(1), 10s));
    const auto undone = probe.waitFor(std::string(Base) + "/error", moving.service.moveBound() + 15s);
    ASSERT_TRUE(undone) << "the undo waited behind the device";
    EXPECT_NE(undone->payload.find("No connection to the broker"), std::string::npos) << undone->payload;
    EXPECT_TRUE(answers(probe, Base));
    EXPECT_EQ(moving.saved().value("url", ""), home.url());
}

// A set sent a moment after the one before was answered reaches the service
// on the broker it was sent to, and is answered there: whether it goes back
// to the broker in use or on to another working one.
TEST_F(MoveTest, TwoSetsBackToBackAreBothAnswered)
{
    testsupport::Mosquitto other;
    const struct {
        const char* name;
        std::string url;
        const char* base;
    } cases[] = {
        {"back to the broker in use", home.url(), Base},
        {"on to another working broker", other.url(), "test/other"},
    };
    probe.subscribe("test/#", 1);
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        probe.clear();
        MqttProbe there(c.url, "move-there");
        there.subscribe("test/#", 1);
        MovingService moving(home.url(), dir.file("settings.json"));
        moving.service.start(MQTT::Service::clientId("movetest"));
        ASSERT_TRUE(answers(probe, Base));

        probe.publish(setRequest(++id), nlohmann::json{{"url", closedUrl()}}.dump(), 1);
        ASSERT_TRUE(probe.waitFor(setResponse(id), 10s));
        std::this_thread::sleep_for(100ms);  // as a person or a script sends the next
        probe.publish(setRequest(++id), nlohmann::json{{"url", c.url}, {"base", c.base}}.dump(), 1);
        const auto second = probe.waitFor(setResponse(id), 10s);
        ASSERT_TRUE(second) << "the second set was not answered";
        EXPECT_EQ(second->payload, R"({"completed":true})");
        // The service goes where the second set sends it, and stays.
        EXPECT_TRUE(answers(there, c.base));
        EXPECT_EQ(moving.saved().value("url", ""), c.url);
        std::this_thread::sleep_for(testsupport::scaled(moving.service.moveBound()));
        EXPECT_TRUE(there.quietOn(std::string(c.base) + "/error", 100ms));
        EXPECT_TRUE(probe.quietOn(std::string(Base) + "/error", 100ms));
        EXPECT_TRUE(answers(there, c.base));
    }
}

// The bound covers two whole attempts to the new address, the connect
// time-out included: a broker that is merely late is kept. With the
// services' own retry period, every service at once on a broker of its own.
TEST_F(MoveTest, ABrokerThatIsMerelyLateIsKept)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds late;
        bool answersLate;  // listens from the start but answers nothing until then
    };
    const Case cases[] = {
        {"starts 3 s after the set", 3000ms, false},
        {"starts 4 s after the set", 4000ms, false},
        {"starts 4.5 s after the set", 4500ms, false},
        {"starts 5 s after the set", 5000ms, false},
        {"starts 6 s after the set", 6000ms, false},
        {"answers 6 s after the set: the first attempt takes the connect time-out", 6000ms, true},
    };
    probe.subscribe("test/#", 1);
    struct Running {
        std::unique_ptr<testsupport::Mosquitto> broker;
        std::unique_ptr<MovingService> moving;
        std::string base;
    };
    std::vector<Running> running;
    for (const Case& c : cases) {
        Running r{std::make_unique<testsupport::Mosquitto>(), nullptr, "test/late" + std::to_string(running.size())};
        if (c.answersLate)
            r.broker->hold();
        else
            r.broker->stop();
        r.moving = std::make_unique<MovingService>(
            home.url(), dir.file(r.base.substr(5) + ".json"),
            MovingService::Options{.retryMs = MQTT::Link::DefaultRetryMs, .base = r.base});
        r.moving->service.start(MQTT::Service::clientId("movetest" + std::to_string(running.size())));
        running.push_back(std::move(r));
    }
    for (const Running& r : running)
        ASSERT_TRUE(answers(probe, r.base));
    const auto set = std::chrono::steady_clock::now();
    for (size_t i = 0; i < running.size(); ++i)
        probe.publish(running[i].base + "/config/set/request/move",
                      nlohmann::json{{"url", running[i].broker->url()}, {"base", running[i].base}}.dump(), 1);
    std::vector<size_t> order(running.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cases[a].late < cases[b].late; });
    for (size_t i : order) {
        std::this_thread::sleep_until(set + cases[i].late);
        if (cases[i].answersLate)
            running[i].broker->resume();
        else
            running[i].broker->start();
    }
    // Well past the bound from the set, each is still on its late broker.
    std::this_thread::sleep_until(set + running[0].moving->service.moveBound() + 2s);
    for (size_t i = 0; i < running.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        MqttProbe there(running[i].broker->url(), "late-probe" + std::to_string(i));
        there.subscribe("test/#", 1);
        EXPECT_TRUE(answersStatusWithin(there, running[i].base, 10s));
        EXPECT_EQ(running[i].moving->saved().value("url", ""), running[i].broker->url());
        EXPECT_EQ(running[i].moving->broker().url, running[i].broker->url());
    }
    EXPECT_TRUE(probe.quietOn("test/+/error", 100ms)) << "a late broker was given up";
}

// The settings that connected are kept beside the settings file: a service
// stopped while a move is on trial, its file holding the move, comes back on
// them within the bound at its next start. The fallback leaves the file as
// it is (an operator's edit is never lost) and names the start, not a set:
// the next start tries the file's broker again.
TEST_F(MoveTest, AServiceStoppedDuringATrialComesBackOnTheKeptBroker)
{
    probe.subscribe("test/#", 1);
    const std::string file = dir.file("settings.json");
    const MovingService::Options keep{.keep = true};
    testsupport::Mosquitto later;
    later.stop();
    {
        MovingService moving(home.url(), file, keep);
        moving.service.start(MQTT::Service::clientId("movetest"));
        ASSERT_TRUE(answers(probe, Base));
        EXPECT_TRUE(testsupport::waitFor([&] { return std::ifstream(file + ".broker").good(); }, 10s));
        struct stat status {};
        EXPECT_EQ(stat((file + ".broker").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << "the kept settings hold the password";
        probe.publish(setRequest(1), nlohmann::json{{"url", later.url()}}.dump(), 1);
        ASSERT_TRUE(probe.waitFor(setResponse(1), 10s));
        ASSERT_EQ(moving.saved().value("url", ""), later.url());
    }  // stopped before its trial ended: the file keeps the move

    probe.clear();
    {
        const auto again = MovingService::fromFile(file, keep);
        again->service.start(MQTT::Service::clientId("movetest"));
        EXPECT_TRUE(answersStatusWithin(probe, Base, again->service.moveBound() + 10s));
        const auto said = probe.waitFor(std::string(Base) + "/error", 10s);
        ASSERT_TRUE(said) << "the fallback was not said";
        EXPECT_EQ(nlohmann::json::parse(said->payload).value("command", ""), std::string(Base) + "/start");
        EXPECT_EQ(again->broker().url, home.url());
        EXPECT_EQ(again->saved().value("url", ""), later.url()) << "the fallback rewrote the file";
    }

    later.start();
    MqttProbe there(later.url(), "later-probe");
    there.subscribe("test/#", 1);
    const auto third = MovingService::fromFile(file, keep);
    third->service.start(MQTT::Service::clientId("movetest"));
    EXPECT_TRUE(answersStatusWithin(there, Base, 20s)) << "the file's broker was not tried again";
    EXPECT_EQ(third->saved().value("url", ""), later.url());
}

// At start the file's broker and the kept one take turns while neither
// connects: the service reaches whichever comes up.
TEST_F(MoveTest, AHandEditedBrokerTakesTurnsWithTheKeptOneUntilOneConnects)
{
    probe.subscribe("test/#", 1);
    const std::string file = dir.file("settings.json");
    const MovingService::Options keep{.keep = true};
    {
        MovingService first(home.url(), file, keep);
        first.service.start(MQTT::Service::clientId("movetest"));
        ASSERT_TRUE(answers(probe, Base));
        ASSERT_TRUE(testsupport::waitFor([&] { return std::ifstream(file + ".broker").good(); }, 10s));
    }
    testsupport::Mosquitto edited;
    edited.stop();
    home.stop();  // the kept broker is gone too
    std::ofstream(file) << nlohmann::json{{"url", edited.url()}, {"base", Base}}.dump();

    const auto moving = MovingService::fromFile(file, keep);
    moving->service.start(MQTT::Service::clientId("movetest"));
    // Neither connects: the kept settings have their turn.
    ASSERT_TRUE(testsupport::waitFor([&] { return moving->broker().url == home.url(); },
                                     moving->service.moveBound() + 15s));
    edited.start();
    MqttProbe there(edited.url(), "edited-probe");
    there.subscribe("test/#", 1);
    EXPECT_TRUE(answersStatusWithin(there, Base, 2 * moving->service.moveBound() + 10s))
        << "the service stayed on the kept broker, which is gone";
    EXPECT_EQ(moving->saved().value("url", ""), edited.url());
}

// A reply to a request that came in on the former broker never shows on the
// new one, whose clients never asked for it: it is dropped, and said so in
// the log, whether it was made once the service was there or held while the
// new broker had not answered yet.
TEST_F(MoveTest, AReplyForTheFormerBrokerNeverShowsOnTheNewOne)
{
    const struct {
        const char* name;
        bool newBrokerLate;  // its connect stays under way until the reply is made
    } cases[] = {
        {"made once the service is on the new broker", false},
        {"held while the new broker has not answered yet", true},
    };
    probe.subscribe("test/#", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Mosquitto other;
        CutProxy toOther(other.port());
        MqttProbe there(other.url(), "move-there");
        there.subscribe("test/#", 1);
        if (c.newBrokerLate) {
            toOther.cut();
            toOther.restore(true);
        }
        MovingService moving(home.url(), dir.file("settings.json"));
        moving.service.start(MQTT::Service::clientId("movetest"));
        ASSERT_TRUE(answers(probe, Base));
        testsupport::LogCapture capture;

        // Asked on the home broker; answered once the service has left it.
        ASSERT_TRUE(probe.send(std::string(Base) + "/device/read", ""));
        ASSERT_TRUE(moving.waitReading());
        probe.publish(setRequest(1), nlohmann::json{{"url", toOther.url()}, {"base", "test/there"}}.dump(), 1);
        ASSERT_TRUE(probe.waitFor(setResponse(1), 10s));
        // Its first attempt there: the home connection is closed.
        ASSERT_TRUE(toOther.waitUntil([](int accepted, int) { return accepted > 0; }, testsupport::scaled(15s)));
        if (!c.newBrokerLate) {
            ASSERT_TRUE(testsupport::waitForValue([&] { return moving.service.isConnected(); },
                                                  [](bool up) { return up; }, 10s));
        }
        moving.openDevice();
        if (c.newBrokerLate)
            toOther.release();

        // The reading was answered before the status asked after it (one
        // lane, in order): by then its answer had left or been dropped.
        ASSERT_TRUE(answersStatusWithin(there, "test/there", 15s));
        EXPECT_TRUE(there.quietOn(std::string(Base) + "/device/state", 100ms))
            << "a reply for the home broker's caller went out on the new broker";
        EXPECT_TRUE(there.quietOn("test/there/device/state", 100ms));
        EXPECT_EQ(testsupport::LogCapture::linesWith(capture.messages(),
                                                     "1 reply dropped: the link is on another broker"),
                  1u);
        probe.clear();
    }
}

// A reply held while the link is down a moment goes out when it is back on
// the same broker, where its caller waits.
TEST_F(MoveTest, AReplyHeldWhileTheLinkIsDownGoesOutWhenItIsBack)
{
    CutProxy toHome(home.port());
    probe.subscribe("test/#", 1);
    MovingService moving(toHome.url(), dir.file("settings.json"));
    moving.service.start(MQTT::Service::clientId("movetest"));
    ASSERT_TRUE(answers(probe, Base));

    ASSERT_TRUE(probe.send(std::string(Base) + "/device/read", ""));
    ASSERT_TRUE(moving.waitReading());
    toHome.cut();
    ASSERT_FALSE(testsupport::waitForValue([&] { return moving.service.isConnected(); }, [](bool up) { return !up; },
                                           10s));
    moving.openDevice();  // answered while the link is down
    toHome.restore();
    EXPECT_TRUE(probe.waitFor(std::string(Base) + "/device/state", 20s)) << "the held reply was lost";
}

// The kept file is read as a set of the broker block is checked, the whole
// file or nothing: anything a set would refuse counts as no file.
TEST(KeptBrokerTest, AKeptFileIsUsedOnlyWhenASetOfItWouldBeTaken)
{
    static const MQTT::Schema table(MQTT::connectionRules(""));
    const struct {
        std::string text;
        bool used;
    } cases[] = {
        {R"({"url":"tcp://127.0.0.1:1883","username":"u","password":"p","base":"ulvo/x"})", true},
        {R"({"url":"127.0.0.1:1883"})", true},
        {R"({"url":"tcp://127.0.0.1:1883","password":"p"})", false},
        {R"({"url":"tcp://127.0.0.1:1883","username":"","password":"p"})", false},
        {R"({"url":"tcp://u:p@127.0.0.1:1883"})", false},
        {R"({"url":"tcp://a b/c:1883"})", false},
        {R"({"url":""})", false},
        {R"({"base":"ulvo/x"})", false},
        {R"({"url":"tcp://127.0.0.1:1883","base":"a/#"})", false},
        {R"({"url":"tcp://127.0.0.1:1883","extra":1})", false},
        {R"({"url":"tcp://127.0.0.1:1883","username":")" + std::string(5000, 'u') + R"("})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        testsupport::TempDir dir;
        dir.write("settings.json.broker", c.text);
        EXPECT_EQ(MQTT::KeptBroker::read(dir.file("settings.json.broker"), {.table = table}).has_value(), c.used);
    }
}

// The undo of a move is decided when it runs, not when its deadline passed.
TEST(BrokerTrialTest, AnUndoHoldsOnlyWhileTheSettingsTriedAreInForceAndNeverConnected)
{
    const nlohmann::json good = {{"url", "tcp://127.0.0.1:1"}, {"base", "a"}};
    const nlohmann::json tried = {{"url", "tcp://127.0.0.1:2"}, {"base", "a"}};
    const nlohmann::json newer = {{"url", "tcp://127.0.0.1:1"}, {"base", "c"}};
    const struct {
        const char* name;
        std::function<void(MQTT::BrokerTrial&)> meanwhile;
        nlohmann::json inForce;
        bool due;
    } cases[] = {
        {"nothing happened", [](MQTT::BrokerTrial&) {}, tried, true},
        {"a connection with the settings tried came up", [&](MQTT::BrokerTrial& t) { (void)t.confirmed(tried); },
         tried, false},
        {"a newer set is in force", [](MQTT::BrokerTrial&) {}, newer, false},
        {"an attempt with a newer set began", [&](MQTT::BrokerTrial& t) { t.trying(newer); }, tried, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex lock;
        std::condition_variable changed;
        bool expired = false, decided = false, done = false, due = false;
        MQTT::BrokerTrial* self = nullptr;
        MQTT::BrokerTrial trial(std::chrono::milliseconds(10), [&](const nlohmann::json& t, const nlohmann::json&,
                                                                     MQTT::BrokerTrial::PutBack) {
            std::unique_lock hold(lock);
            expired = true;
            changed.notify_all();
            changed.wait(hold, [&] { return decided; });
            due = self->undoDue(t, c.inForce);
            done = true;
            changed.notify_all();
        });
        self = &trial;
        trial.remember(good);
        trial.trying(tried);
        {
            std::unique_lock hold(lock);
            ASSERT_TRUE(changed.wait_for(hold, testsupport::scaled(10s), [&] { return expired; }));
        }
        c.meanwhile(trial);  // while the undo waits for its turn
        {
            std::unique_lock hold(lock);
            decided = true;
            changed.notify_all();
            ASSERT_TRUE(changed.wait_for(hold, testsupport::scaled(10s), [&] { return done; }));
        }
        EXPECT_EQ(due, c.due);
    }
}

} // namespace move_test
