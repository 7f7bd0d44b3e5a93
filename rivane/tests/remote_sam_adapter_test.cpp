// A SAM of another instance used through the remote SAM client: the card
// engine with a simulated SAM behind Rivane's MQTT interface on a private
// mosquitto, and an adapter on a client of its own reaching it there: SAM
// commands, their MACs against OpenSSL, and an UlvoLUCv2 card signed and
// protected through the adapter.
#include <gtest/gtest.h>

#include <future>

#include "MQTT/Client.h"
#include "MQTTService.h"
#include "Mosquitto.h"
#include "RFIDMqttAdapter.h"
#include "Stopwatch.h"
#include "String.h"
#include "WaitFor.h"
#include "Cards/UlvoLUC/OfflineKeys.h"
#include "Cards/UlvoLUCv2/CardReader.h"
#include "engine_fixture.h"
#include "sam_fixture.h"
#include "ultralight_fixture.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The engine with a SAM set-up behind the MQTT service, and the adapter.
class RemoteSamBench : public testing::Test {
protected:
    RemoteSamBench(std::shared_ptr<sim::MifareSamAV2> simSam, const json& settings)
        : sam(std::move(simSam)), engine{RFID::Config(settings)}
    {
    }

    void SetUp() override
    {
        engine.driver->insert(0, sam);
        engine.start();
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                const auto sams = engine.manager->status().sams;
                return !sams.empty() && sams[0]->info().unlocked;
            },
            20s));
        service = std::make_unique<IPC::MQTT::Service>(IPC::MQTT::Config(json{{"url", broker.url()}}), *engine.manager);
        service->run(false);
        ASSERT_TRUE(service->waitConnected(20000));
        ASSERT_TRUE(broker.waitForSubscription("rivane_" + std::to_string(::getpid())));

        MQTT::Config config("", "MQTT");
        config.setBase("");
        config.setUrl(broker.url());
        client->setConfig(config);
        client->start();
        ASSERT_TRUE(testsupport::waitFor([&] { return client->isConnected(); }, 20s));
        adapter = std::make_shared<RFID::MqttAdapter>(client, "ulvo/rfid",
                                                      engine.manager->status().sams[0]->info().toJson());
    }

    void TearDown() override
    {
        client->stop();
        if (service) {
            service->stop();
            service->waitStop();
        }
    }

    size_t apdus()
    {
        size_t n = 0;
        engine.driver->withLock([&] { n = sam->log().size(); });
        return n;
    }

    testsupport::Mosquitto broker;
    samtest::InFolder folder;
    std::shared_ptr<sim::MifareSamAV2> sam;
    rivane_test::Engine engine;
    std::unique_ptr<IPC::MQTT::Service> service;
    std::shared_ptr<MQTT::Client> client = std::make_shared<MQTT::Client>("", "MQTT");
    std::shared_ptr<RFID::MqttAdapter> adapter;
};

class RemoteSamAdapter : public RemoteSamBench {
protected:
    RemoteSamAdapter() : RemoteSamBench(samtest::productionSam(), samtest::productionSettings()) {}
};

TEST_F(RemoteSamAdapter, CommandsTravelToTheOtherInstancesSam)
{
    EXPECT_TRUE(adapter->check());
    NFC::MifareSAM::KeyEntry entry;
    ASSERT_EQ(adapter->getKeyEntry(0x11, entry), 0);
    // The same entry as the SAM gives it on its own instance.
    json expected;
    ASSERT_TRUE(engine.manager->samCommand(0, 0, "getKeyEntry", {{"keyNo", 0x11}}, expected));
    EXPECT_EQ(entry.SET, expected["SET"].get<uint16_t>());
    EXPECT_EQ(entry.keyNoCEK, expected["keyNoCEK"].get<uint8_t>());

    // A MAC with an offline key, through two calls.
    ASSERT_EQ(adapter->activateOfflineKey(0x11, 0, {}), 0);
    NFC::MifareSAM::Bytes mac;
    ASSERT_EQ(adapter->generateMAC({0x0A, 0xBC}, mac, 8), 0);
    EXPECT_EQ(String::toHex(mac), samtest::opensslCmac("DES-EDE-CBC", samtest::Entry11KeyHex, {0x0A, 0xBC}));

    // Refusals carry the server's code; a short MAC is refused unsent.
    int random = 0;
    EXPECT_EQ(adapter->getRandom(random), 305);
    const size_t before = apdus();
    EXPECT_EQ(adapter->verifyMAC({1, 2, 3}, 8), RFID::MqttAdapter::BadReply);
    EXPECT_EQ(apdus(), before);
    EXPECT_FALSE(adapter->setPPS(NFC::SAM::Protocol(0), nullptr));
}

// A reply that says the command was not completed is a failure whatever code
// it carries; only a code of the protocol's shape is passed on.
TEST_F(RemoteSamAdapter, ARefusalIsAFailureWhateverItsCode)
{
    const auto remote =
        std::make_shared<RFID::MqttAdapter>(client, "fake/rfid", engine.manager->status().sams[0]->info().toJson());
    struct Case {
        const char* reply;
        int code;
    };
    const Case cases[] = {
        {R"({"completed":false,"error":{"code":0}})", RFID::MqttAdapter::BadReply},
        {R"({"completed":false,"error":{"code":0,"what":"done?"}})", RFID::MqttAdapter::BadReply},
        {R"({"completed":false,"error":{"code":"304"}})", RFID::MqttAdapter::BadReply},
        {R"({"completed":false,"error":{"code":4294967600}})", RFID::MqttAdapter::BadReply},
        {R"({"completed":false,"error":{"code":304,"what":"locked"}})", 304},
        {R"({"completed":false,"error":{"code":-1}})", -1},
        {R"({"completed":true,"data":7})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        auto request = broker.subscribeAsync("fake/rfid/sam/command/request/+", 1, 10);
        int random = 0;
        auto call = std::async(std::launch::async, [&] { return remote->getRandom(random); });
        const std::string line = request.get();
        const size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        const std::string id = line.substr(line.rfind('/', blank) + 1, blank - line.rfind('/', blank) - 1);
        broker.publish("fake/rfid/sam/command/response/" + id, c.reply);
        EXPECT_EQ(call.get(), c.code);
        EXPECT_EQ(random, c.code == 0 ? 7 : 0);
    }
}

TEST_F(RemoteSamAdapter, WithoutTheOtherInstanceCommandsFailAfterTheirLimit)
{
    service->stop();
    service->waitStop();
    service.reset();
    NFC::MifareSAM::KeyEntry entry;
    entry.SET = 0x1234;
    testsupport::Stopwatch watch;
    EXPECT_EQ(adapter->getKeyEntry(0x11, entry), RFID::MqttAdapter::NoReply);
    EXPECT_GE(watch.ms(), 1900);
    EXPECT_EQ(entry.SET, 0x1234);  // left as it was

    // The client gone: nothing is sent, and the check fails at once.
    client->stop();
    client.reset();
    EXPECT_FALSE(adapter->check());
    EXPECT_EQ(adapter->getKeyEntry(0x11, entry), RFID::MqttAdapter::NoReply);
    client = std::make_shared<MQTT::Client>("", "MQTT");
}

} // namespace

namespace {

// The Ultralight SAM set-up, with its host key as KEY3.
class RemoteUltralightSam : public RemoteSamBench {
protected:
    RemoteUltralightSam()
        : RemoteSamBench(ultest::ultralightSam(),
                         {{"device", "/dev/sim-rfid"},
                          {"samUnlockKeys", {{"KEY3", {{"position", 2}, {"version", 0}, {"data", ultest::HostKey}}}}}})
    {
    }
};

// An Ultralight EV1 card in a field of its own, signed and protected through
// the other instance's SAM.
TEST_F(RemoteUltralightSam, UlvoLUCv2CreatesWritesAndReadsBack)
{
    ultest::Bench<sim::UltralightEV1Card> field(0);
    const RFID::CardReaderFactory::SAMList sams{adapter};
    UlvoLUCv2::CardReader writer(field.tag, sams);
    const auto created = writer.create();
    ASSERT_TRUE(created) << writer.error().what();
    VariantMap data = created->data();
    data["usageLog/vehicleId"] = 4711u;
    ASSERT_TRUE(writer.write(data)) << writer.error().what();

    // Another client of that SAM leaves a different key active on the same
    // channel: the same reader, which activated its keys before, proves the
    // password and checks the MAC regardless.
    json none;
    ASSERT_TRUE(engine.manager->samCommand(0, UlvoLUC::SignatureChannel, "activateOfflineKey",
                                           {{"key", {{"position", UlvoLUC::PasswordEntry}, {"version", 0}}}}, none))
        << engine.manager->error().what();
    field.select();
    const auto read = writer.read(0, 0);
    ASSERT_TRUE(read) << writer.error().what();
    EXPECT_EQ(read->data()["usageLog/vehicleId"].toUInt(), 4711u);

    // The password proof and the MACs took place in the other instance's SAM.
    size_t macs = 0;
    engine.driver->withLock([&] {
        for (const auto& apdu : sam->log())
            macs += apdu.size() > 1 && (apdu[1] == 0x7C || apdu[1] == 0x5C);
    });
    EXPECT_GE(macs, 3u);
}

} // namespace
