// Test peer: connects with a last will, announces itself on "<will topic>/up"
// and then waits to be killed, so the broker has to publish the will.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

#include "MQTTClient.h"

namespace {

class Listener : public MQTTClientListener {
public:
    void onConnected() override
    {
        std::lock_guard lock(mutex);
        connected = true;
        changed.notify_all();
    }
    void onDisconnected() override {}
    void onSubscribed(const std::string&) override {}
    void onUnsubscribed(const std::string&) override {}
    void onMessageSent(int) override {}
    void onMessageDelivered(int) override {}
    void onMessageReceived(const std::string&, const std::string&, int, bool) override {}
    // The reason is only logged; main learns of the failure by its wait running out.
    void onConnectFailed(const std::string& reason) override { std::fprintf(stderr, "connect failed: %s\n", reason.c_str()); }
    void onSubscribeFailed(const std::string&) override {}
    void onUnsubscribeFailed(const std::string&) override {}
    void onMessageSendFailed(int) override {}

    std::mutex mutex;
    std::condition_variable changed;
    bool connected = false;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s url will-topic will-payload\n", argv[0]);
        return 2;
    }
    const std::string topic = argv[2];
    // Declared before the client, which is given a pointer to it, so it is destroyed after the
    // client.
    Listener listener;
    MQTTClient client(&listener);
    client.setUrl(argv[1]);
    client.setClientId("will-peer");
    // The will travels in the MQTT CONNECT packet, so it must be set before connect().
    client.setWill(topic, argv[3], 1, true);
    client.connect();
    {
        std::unique_lock lock(listener.mutex);
        // The predicate also covers a connection made before the wait starts, when the notify has
        // already gone by. Ten seconds without one end the program with 1.
        if (!listener.changed.wait_for(lock, std::chrono::seconds(10), [&] { return listener.connected; }))
            return 1;
    }
    client.publish(topic + "/up", "1", 1, false);
    // Returning would destroy the client, and a clean MQTT disconnect makes the broker discard the
    // will.
    for (;;)
        pause();
}
