// The baseline of the services benchmark: a bare Paho client that answers
// "bench/echo/q<N>/<what>/get" (status, info) with a retained message on
// "bench/echo/q<N>/<what>" at QoS N, straight from the library's callback,
// as a service answers status/get with nothing to do.
//
// Its replies go out as the services' do, through an MQTTOutbox: at most 20
// QoS 1/2 replies unacknowledged (the broker takes no more from a client and
// discards the rest), the others waiting in order. With the library's own
// in-flight maximum the echo lost most of a QoS 2 burst.
//
//   paho_echo URL
#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>

#include <unistd.h>

#include <mqtt/async_client.h>

#include "BurstOptions.h"
#include "MQTTOutbox.h"
#include "NoDelay.h"
#include "PahoWait.h"

namespace {

class Echo : public virtual mqtt::callback, public virtual mqtt::iaction_listener {
public:
    explicit Echo(const std::string& url)
        : m_url(url),
          m_client(url, "bench-paho-echo-" + std::to_string(getpid()), burstOptions()),
          m_outbox([this](const MQTTOutbox::Item& item, int& messageId) { return send(item, messageId); })
    {
    }

    void start()
    {
        m_client.set_callback(*this);
        testsupport::settle(m_client.connect(), "the connection");
        NoDelay::sendWithoutDelayTo(NoDelay::urlPort(m_url));
        m_outbox.up();
        testsupport::settle(m_client.subscribe("bench/echo/+/+/get", 0), "the subscription");
    }
    // Within a limit: a broker that has gone away never holds the stop.
    void stop()
    {
        m_outbox.down();
        testsupport::disconnectQuietly(m_client);
    }

private:
    void message_arrived(mqtt::const_message_ptr msg) override
    {
        // "bench/echo/q<N>/<what>/get": the reply topic drops "/get".
        const std::string& topic = msg->get_topic();
        const std::string base = topic.substr(0, topic.size() - 4);
        const size_t q = base.find("/q");
        const int qos = q == std::string::npos ? 0 : base[q + 2] - '0';
        if (qos < 0 || qos > 2)
            return;
        // Full or refused: the driver counts the reply as missing.
        m_outbox.publish({0, base, "{\"service\":true}", qos, true});
    }

    // The reply's token carries its sequence number.
    bool send(const MQTTOutbox::Item& item, int& messageId)
    {
        try {
            void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(item.seq));
            auto token =
                m_client.publish(mqtt::make_message(item.topic, item.payload, item.qos, item.retained), context, *this);
            messageId = token->get_message_id();
            return true;
        } catch (const mqtt::exception&) {
            return false;
        }
    }

    // A reply acknowledged (written, for QoS 0) or failed: the next goes.
    void on_success(const mqtt::token& token) override { settle(token); }
    void on_failure(const mqtt::token& token) override { settle(token); }
    void settle(const mqtt::token& token)
    {
        m_outbox.settle(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token.get_user_context())));
        m_outbox.pump();
    }

    std::string m_url;
    mqtt::async_client m_client;
    MQTTOutbox m_outbox;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: paho_echo URL\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Echo echo(argv[1]);
    try {
        echo.start();
    } catch (const std::exception& e) {
        std::cerr << "paho_echo: " << e.what() << "\n";
        return 1;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    echo.stop();
    return 0;
}
