// The baseline of the services benchmark: a bare Paho client that answers
// "bench/echo/q<N>/status/get" with a retained message on
// "bench/echo/q<N>/status" at QoS N, straight from the library's callback,
// as a service answers status/get with nothing to do.
//
//   paho_echo URL
#include <csignal>
#include <iostream>
#include <string>

#include <unistd.h>

#include <mqtt/async_client.h>

#include "BurstOptions.h"
#include "NoDelay.h"

namespace {

class Echo : public virtual mqtt::callback {
public:
    explicit Echo(const std::string& url)
        : m_url(url), m_client(url, "bench-paho-echo-" + std::to_string(getpid()), burstOptions())
    {
    }

    void start()
    {
        m_client.set_callback(*this);
        m_client.connect()->wait();
        NoDelay::sendWithoutDelayTo(NoDelay::urlPort(m_url));
        m_client.subscribe("bench/echo/+/status/get", 0)->wait();
    }
    void stop() { m_client.disconnect()->wait(); }

private:
    void message_arrived(mqtt::const_message_ptr msg) override
    {
        // "bench/echo/q<N>/status/get": the reply topic drops "/get".
        const std::string& topic = msg->get_topic();
        const std::string base = topic.substr(0, topic.size() - 4);
        const size_t q = base.find("/q");
        const int qos = q == std::string::npos ? 0 : base[q + 2] - '0';
        if (qos < 0 || qos > 2)
            return;
        try {
            m_client.publish(base, "{\"service\":true}", qos, true);
        } catch (const mqtt::exception&) {
            // Queue full: the driver counts the reply as missing.
        }
    }

    std::string m_url;
    mqtt::async_client m_client;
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
    } catch (const mqtt::exception& e) {
        std::cerr << "paho_echo: " << e.what() << "\n";
        return 1;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    echo.stop();
    return 0;
}
