// Stopping and restarting MQTT::Client while its connection comes and goes,
// behind a proxy that the test cuts and restores.
#include <chrono>
#include <thread>

#include "mqtt_cut_proxy.h"
#include "mqtt_service_fixture.h"

using namespace std::chrono_literals;

namespace {

class CutTest : public ServiceTest {
protected:
    CutTest()
    {
        MQTT::Config config = client.getConfig();
        config.setUrl(proxy.url());
        client.setConfig(config);
    }

    // Drops the client's connection; returns when the client reported it.
    std::chrono::steady_clock::time_point loseConnection()
    {
        proxy.cut();
        EXPECT_TRUE(client.disconnected.wait(10000));
        return std::chrono::steady_clock::now();
    }

    static bool noneOpen(int, int open) { return open == 0; }
    static bool someOpen(int, int open) { return open > 0; }

    CutProxy proxy{broker.port()};
};

} // namespace

TEST_F(CutTest, StopJustBeforeARetryLeavesNoConnection)
{
    startClient();
    const auto lost = loseConnection();
    proxy.restore();
    // The retry falls due 2000 ms after the loss, inside the stop's grace period.
    std::this_thread::sleep_until(lost + 1850ms);
    client.stop();
    EXPECT_FALSE(client.isRunning());
    EXPECT_FALSE(proxy.waitUntil(someOpen, 2500ms));
    EXPECT_FALSE(client.isConnected());

    client.start();
    ASSERT_TRUE(client.connected.wait(10000));
    EXPECT_TRUE(waitServing(probe, kBase));
}

TEST_F(CutTest, ConnectionCompletingAfterAStopIsClosed)
{
    startClient();
    loseConnection();
    proxy.restore(true);
    // The retry's connect reaches the proxy and is held there.
    ASSERT_TRUE(proxy.waitUntil(someOpen));
    client.stop();
    proxy.release();
    EXPECT_TRUE(proxy.waitUntil(noneOpen));
    // The client hears of its own disconnect just after the socket closes.
    EXPECT_TRUE(testsupport::waitFor([&] { return !client.isConnected(); }, 10s));

    client.start();
    ASSERT_TRUE(client.connected.wait(10000));
    EXPECT_TRUE(waitServing(probe, kBase));
}

TEST_F(CutTest, SetConfigWithANewUrlWhileTheBrokerIsUnreachable)
{
    startClient();
    loseConnection();
    MQTT::Config moved = client.getConfig();
    moved.setUrl(broker.url());
    client.setConfig(moved);
    ASSERT_TRUE(client.connected.wait(10000));
    EXPECT_TRUE(waitServing(probe, kBase));

    // Nothing goes back to the old url once it answers again.
    const int before = proxy.accepted();
    proxy.restore();
    EXPECT_FALSE(proxy.waitUntil([&](int accepted, int) { return accepted > before; }, 2500ms));
    EXPECT_TRUE(waitServing(probe, kBase));
}
