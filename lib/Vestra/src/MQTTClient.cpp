#include "MQTTClient.h"

#include <chrono>
#include <cstdarg>
#include <thread>
#include <map>

#include "MQTT/Schema.h"
#include "NoDelay.h"

namespace {

constexpr int kKeepAliveSec = 20;
constexpr int kConnectTimeoutSec = 5;
// Publications the library queues before it refuses more: a burst of
// replies of a busy service fits, a broken connection still ends the queue.
constexpr int kMaxBufferedMessages = 10000;
// How long a publication waits for room in a full queue before it fails,
// and how often it looks again.
constexpr auto kPublishRoomWait = std::chrono::seconds(10);
constexpr auto kPublishRoomPoll = std::chrono::milliseconds(2);

const char* yesNo(bool value)
{
    return value ? "yes" : "no";
}

std::string firstTopic(const mqtt::token& token)
{
    auto topics = token.get_topics();
    return topics && !topics->empty() ? (*topics)[0] : std::string();
}

} // namespace

// One action listener per kind of request; each turns the token's outcome
// into the matching listener call.
class MQTTClient::ConnectListener : public virtual mqtt::iaction_listener {
public:
    explicit ConnectListener(MQTTClient& owner) : m_owner(owner) {}
    void on_failure(const mqtt::token& token) override
    {
        if (!m_owner.isCurrent(token))
            return;
        const std::string reason = connectFailureReason(token.get_return_code());
        m_owner.notify([&](MQTTClientListener& l) { l.onConnectFailed(reason); });
    }
    // The connection is reported by MQTTClient::connected.
    void on_success(const mqtt::token&) override {}

private:
    MQTTClient& m_owner;
};

class MQTTClient::DisconnectListener : public virtual mqtt::iaction_listener {
public:
    explicit DisconnectListener(MQTTClient& owner) : m_owner(owner) {}
    void on_failure(const mqtt::token&) override { Log::error("[MQTTClient] Disconnect failed."); }
    void on_success(const mqtt::token& token) override
    {
        if (m_owner.isCurrent(token))
            m_owner.notify([](MQTTClientListener& l) { l.onDisconnected(); });
    }

private:
    MQTTClient& m_owner;
};

// Subscriptions and unsubscriptions report the token's first topic.
class MQTTClient::TopicListener : public virtual mqtt::iaction_listener {
public:
    using Report = void (MQTTClientListener::*)(const std::string&);
    TopicListener(MQTTClient& owner, Report success, Report failure)
        : m_owner(owner), m_success(success), m_failure(failure)
    {
    }
    void on_failure(const mqtt::token& token) override { report(m_failure, token); }
    void on_success(const mqtt::token& token) override { report(m_success, token); }

private:
    void report(Report call, const mqtt::token& token)
    {
        if (!m_owner.isCurrent(token))
            return;
        const std::string topic = firstTopic(token);
        m_owner.notify([&](MQTTClientListener& l) { (l.*call)(topic); });
    }

    MQTTClient& m_owner;
    Report m_success;
    Report m_failure;
};

class MQTTClient::PublishListener : public virtual mqtt::iaction_listener {
public:
    explicit PublishListener(MQTTClient& owner) : m_owner(owner) {}
    void on_failure(const mqtt::token& token) override
    {
        if (!m_owner.isCurrent(token))
            return;
        const int id = token.get_message_id();
        m_owner.notify([&](MQTTClientListener& l) { l.onMessageSendFailed(id); });
    }
    void on_success(const mqtt::token& token) override
    {
        if (!m_owner.isCurrent(token))
            return;
        const int id = token.get_message_id();
        m_owner.notify([&](MQTTClientListener& l) { l.onMessageSent(id); });
    }

private:
    MQTTClient& m_owner;
};

// One library client with the URL and client id it was created with. Its
// callbacks reach the owner while it is the current one; once replaced it
// closes a connection that still completes and reports nothing.
class MQTTClient::Session : public virtual mqtt::callback {
public:
    Session(MQTTClient& owner, const std::string& url, const std::string& clientId)
        : m_owner(owner),
          m_url(url),
          m_clientId(clientId),
          m_client(url, clientId, createOptions(), &m_persistence)
    {
        m_client.set_callback(*this);
    }

    mqtt::async_client& client() { return m_client; }
    bool createdFor(const std::string& url, const std::string& clientId) const
    {
        return m_url == url && m_clientId == clientId;
    }

    void retire()
    {
        m_retired = true;
        disconnect();
    }

private:
    static mqtt::create_options createOptions()
    {
        mqtt::create_options options;
        options.set_max_buffered_messages(kMaxBufferedMessages);
        return options;
    }

    bool current() const { return !m_retired && m_owner.client() == &m_client; }

    // A client that is not connected refuses with an exception: nothing to close.
    void disconnect()
    {
        try {
            m_client.disconnect(0);
        } catch (const mqtt::exception&) {
        }
    }

    void connected(const std::string& cause) override
    {
        if (current()) {
            NoDelay::sendWithoutDelayTo(NoDelay::urlPort(m_url));
            m_owner.connected(cause);
        } else {
            disconnect();
        }
    }
    void connection_lost(const std::string& cause) override
    {
        if (current())
            m_owner.connection_lost(cause);
    }
    void message_arrived(mqtt::const_message_ptr msg) override
    {
        if (current())
            m_owner.message_arrived(std::move(msg));
    }
    void delivery_complete(mqtt::delivery_token_ptr token) override
    {
        if (current())
            m_owner.delivery_complete(std::move(token));
    }

    MQTTClient& m_owner;
    const std::string m_url;
    const std::string m_clientId;
    std::atomic<bool> m_retired = false;
    MQTTMemoryPersistence m_persistence;  // before the client, which uses it
    mqtt::async_client m_client;
};

MQTTClient::MQTTClient(MQTTClientListener* listener)
    : m_listener(listener),
      m_connectListener(std::make_unique<ConnectListener>(*this)),
      m_disconnectListener(std::make_unique<DisconnectListener>(*this)),
      m_subscribeListener(std::make_unique<TopicListener>(*this, &MQTTClientListener::onSubscribed,
                                                          &MQTTClientListener::onSubscribeFailed)),
      m_unsubscribeListener(std::make_unique<TopicListener>(*this, &MQTTClientListener::onUnsubscribed,
                                                            &MQTTClientListener::onUnsubscribeFailed)),
      m_publishListener(std::make_unique<PublishListener>(*this)),
      m_connectOptions(std::make_unique<mqtt::connect_options>()),
      m_will(std::make_unique<mqtt::will_options>())
{
    m_connectOptions->set_keep_alive_interval(kKeepAliveSec);
    m_connectOptions->set_clean_session(true);
    m_connectOptions->set_connect_timeout(kConnectTimeoutSec);
    // A fixed protocol version: with the library's default a connection lost
    // early is taken for a refused 3.1.1 connect, and the library retries it
    // with 3.1 on its own, also after a disconnect.
    m_connectOptions->set_mqtt_version(MQTTVERSION_3_1_1);
}

MQTTClient::~MQTTClient()
{
    m_gate.close();
    m_clientView = nullptr;
    m_session.reset();
    m_retired.clear();
}

void MQTTClient::setClientId(const std::string& clientId)
{
    m_clientId = clientId;
}

void MQTTClient::setUrl(const std::string& url)
{
    m_url = url;
}

void MQTTClient::setKeepAlive(int seconds)
{
    m_connectOptions->set_keep_alive_interval(seconds);
}

void MQTTClient::setUsername(const std::string& username)
{
    m_connectOptions->set_user_name(username);
}

void MQTTClient::setPassword(const std::string& password)
{
    m_connectOptions->set_password(password);
}

void MQTTClient::setWill(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    m_will = std::make_unique<mqtt::will_options>(topic, payload, qos, retained);
    m_connectOptions->set_will(*m_will);
}

void MQTTClient::keepToken(mqtt::token_ptr token)
{
    std::lock_guard lock(m_tokenMutex);
    m_lastToken = std::move(token);
}

template <typename F>
bool MQTTClient::request(F&& f)
{
    auto* cli = client();
    if (!cli) {
        log(Log::Error, "Client not connected.");
        return false;
    }
    try {
        f(*cli);
        return true;
    } catch (const mqtt::exception& e) {
        log(Log::Error, "[ERROR] %s", e.what());
        return false;
    }
}

bool MQTTClient::connect()
{
    log(Log::Debug, "Connecting to '%s'", MQTT::maskedUrl(m_url).c_str());
    {
        std::lock_guard lock(m_createMutex);
        if (m_session && !m_session->createdFor(m_url, m_clientId)) {
            // Unheard from here on, so its own disconnect is not reported.
            m_clientView = nullptr;
            m_session->retire();
            m_retired.push_back(std::move(m_session));
        }
        if (!m_session) {
            m_session = std::make_unique<Session>(*this, m_url, m_clientId);
            m_clientView = &m_session->client();
        }
    }
    return request([&](mqtt::async_client& cli) {
        keepToken(cli.connect(*m_connectOptions, nullptr, *m_connectListener));
    });
}

bool MQTTClient::disconnect(int timeoutMs)
{
    log(Log::Debug, "Disconnecting from '%s'", MQTT::maskedUrl(m_url).c_str());
    return request([&](mqtt::async_client& cli) {
        keepToken(cli.disconnect(timeoutMs, nullptr, *m_disconnectListener));
    });
}

bool MQTTClient::subscribe(const std::string& topic, int qos)
{
    log(Log::Debug, "Subscribing to '%s' (qos=%d)", topic.c_str(), qos);
    return request([&](mqtt::async_client& cli) {
        keepToken(cli.subscribe(topic, qos, nullptr, *m_subscribeListener));
    });
}

bool MQTTClient::unsubscribe(const std::string& topic)
{
    log(Log::Debug, "Unsubscribing from '%s'", topic.c_str());
    return request([&](mqtt::async_client& cli) {
        keepToken(cli.unsubscribe(topic, nullptr, *m_unsubscribeListener));
    });
}

bool MQTTClient::publish(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    log(Log::Debug, "Publishing message.");
    log(Log::Debug, "Topic     = %s", topic.c_str());
    log(Log::Debug, "QoS       = %d", qos);
    log(Log::Debug, "Retained  = %s", yesNo(retained));
    // Payloads may hold secrets: only their size is logged here.
    log(Log::Debug, "Data      = %zu bytes", payload.size());
    auto* cli = client();
    if (!cli) {
        log(Log::Error, "Client not connected.");
        return false;
    }
    // A full queue is waited out on this thread, so that a burst keeps its
    // order and loses nothing; any other refusal fails at once.
    const auto deadline = std::chrono::steady_clock::now() + kPublishRoomWait;
    for (;;) {
        try {
            auto token = cli->publish(mqtt::make_message(topic, payload, qos, retained), nullptr, *m_publishListener);
            const int id = token->get_message_id();
            keepToken(std::move(token));
            log(Log::Debug, "ID        = '%d'", id);
            return true;
        } catch (const mqtt::exception& e) {
            if (e.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kPublishRoomPoll);
                continue;
            }
            log(Log::Error, "[ERROR] %s", e.what());
            // A lost publication is never silent.
            Log::error("[MQTTClient] Publishing on '%s' failed: %s", topic.c_str(), e.what());
            return false;
        }
    }
}

bool MQTTClient::isConnected() const
{
    auto* cli = client();
    return cli && cli->is_connected();
}

std::string MQTTClient::connectFailureReason(int returnCode)
{
    static const std::map<int, std::string> reasons = {
        {0, "Connection accepted"},
        {1, "Unacceptable protocol version"},
        {2, "Identifier rejected"},
        {3, "Service unavailable"},
        {4, "Bad user name or password"},
        {5, "Not authorized"},
        {-1, "Connection timeout"},
    };
    auto it = reasons.find(returnCode);
    return it != reasons.end() ? it->second : "Unknown reason";
}

void MQTTClient::log(Log::Level level, const char* format, ...) const
{
    if (!m_logEnabled)
        return;
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[MQTTClient] ", format, args);
    va_end(args);
}

void MQTTClient::connected(const std::string& cause)
{
    log(Log::Debug, "Connected (cause=%s).", cause.c_str());
    notify([](MQTTClientListener& l) { l.onConnected(); });
}

void MQTTClient::connection_lost(const std::string& cause)
{
    log(Log::Debug, "Disconnected (cause=%s)!", cause.c_str());
    notify([](MQTTClientListener& l) { l.onDisconnected(); });
}

void MQTTClient::message_arrived(mqtt::const_message_ptr msg)
{
    const std::string& topic = msg->get_topic();
    const std::string& payload = msg->get_payload_str();
    log(Log::Debug, "New message received.");
    log(Log::Debug, "Topic     = %s", topic.c_str());
    log(Log::Debug, "QoS       = %d", msg->get_qos());
    log(Log::Debug, "Retained  = %s", yesNo(msg->is_retained()));
    log(Log::Debug, "Duplicate = %s", yesNo(msg->is_duplicate()));
    log(Log::Debug, "Data      = %zu bytes", payload.size());
    notify([&](MQTTClientListener& l) { l.onMessageReceived(topic, payload, msg->get_qos(), msg->is_retained()); });
}

void MQTTClient::delivery_complete(mqtt::delivery_token_ptr token)
{
    const int id = token ? token->get_message_id() : 0;
    log(Log::Debug, "Message delivered (id=%d)", id);
    notify([&](MQTTClientListener& l) { l.onMessageDelivered(id); });
}
