#include "MQTTClient.h"

#include <cstdarg>
#include <algorithm>
#include <iterator>
#include <map>

#include "BrokerReach.h"
#include "MQTT/BrokerTrial.h"
#include "MQTT/Schema.h"
#include "NoDelay.h"
#include "PahoCallbacks.h"

namespace {

constexpr int kKeepAliveSec = 20;
// The trial of a broker move counts on this time-out for its bound.
constexpr int kConnectTimeoutSec = MQTT::BrokerTrial::ConnectTimeoutMs / 1000;
// Requests the library queues before it refuses more. Publications wait in
// the outbox and are handed over a few at a time, so this only has to hold
// those and the subscriptions of a connection.
constexpr int kMaxBufferedMessages = 10000;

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
        m_owner.releaseHeld(token);
        if (!m_owner.isCurrent(token))
            return;
        // The library's code -1 stands for any failed TCP connection: the
        // cause is found by trying the address (at most a second).
        const int code = token.get_return_code();
        const std::string url = token.get_client() ? token.get_client()->get_server_uri() : std::string();
        const std::string reason = code == -1 ? BrokerReach::failureCause(url, std::chrono::seconds(1))
                                              : connectFailureReason(code) + " (" + MQTT::maskedUrl(url) + ")";
        m_owner.watchSocket(false);
        m_owner.notify([&](MQTTClientListener& l) { l.onConnectFailed(reason); });
    }
    // The connection is reported by MQTTClient::connected.
    void on_success(const mqtt::token& token) override { m_owner.releaseHeld(token); }

private:
    MQTTClient& m_owner;
};

class MQTTClient::DisconnectListener : public virtual mqtt::iaction_listener {
public:
    explicit DisconnectListener(MQTTClient& owner) : m_owner(owner) {}
    void on_failure(const mqtt::token& token) override
    {
        m_owner.releaseHeld(token);
        Log::error("[MQTTClient] Disconnect failed.");
    }
    void on_success(const mqtt::token& token) override
    {
        m_owner.releaseHeld(token);
        if (!m_owner.isCurrent(token))
            return;
        m_owner.m_gate.run([&] { m_owner.linkDown(); });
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
        m_owner.releaseHeld(token);
        if (!m_owner.isCurrent(token))
            return;
        const std::string topic = firstTopic(token);
        m_owner.notify([&](MQTTClientListener& l) { (l.*call)(topic); });
    }

    MQTTClient& m_owner;
    Report m_success;
    Report m_failure;
};

// The token's user context is the publication's sequence number. Only a
// publication still awaited is reported: one that was in flight when its
// connection ended was reported lost then. A QoS 1/2 one the library fails
// (its connection ended) is not reported: it goes out again on the next.
class MQTTClient::PublishListener : public virtual mqtt::iaction_listener {
public:
    explicit PublishListener(MQTTClient& owner) : m_owner(owner) {}
    void on_failure(const mqtt::token& token) override
    {
        report(token, &MQTTOutbox::failed, &MQTTClientListener::onMessageSendFailed);
    }
    void on_success(const mqtt::token& token) override
    {
        // A QoS 1/2 publication the broker acknowledged (QoS 2: its PUBCOMP)
        // is delivered; a QoS 0 one has no id.
        const int id = report(token, &MQTTOutbox::settle, &MQTTClientListener::onMessageSent);
        if (id > 0) {
            m_owner.log(Log::Debug, "Message delivered (id=%d)", id);
            m_owner.notify([&](MQTTClientListener& l) { l.onMessageDelivered(id); });
        }
    }

private:
    // The id reported, 0 when none was.
    int report(const mqtt::token& token, bool (MQTTOutbox::*outcome)(uint64_t), void (MQTTClientListener::*call)(int))
    {
        // Ordered after send() is done with the token.
        m_owner.releaseHeld(token);
        if (!m_owner.isCurrent(token))
            return 0;
        const auto seq = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token.get_user_context()));
        int reported = 0;
        m_owner.m_gate.run([&] {
            if ((m_owner.m_outbox.*outcome)(seq)) {
                const int id = token.get_message_id();
                m_owner.notify([&](MQTTClientListener& l) { (l.*call)(id); });
                reported = id;
            }
            // A slot is free: the next in line goes.
            m_owner.m_outbox.pump();
        });
        return reported;
    }

private:
    MQTTClient& m_owner;
};

// One library client, made for one connection. Its callbacks reach the
// owner while it is the current one. Deleting it waits for its callbacks in
// progress and lets no later one through; the library then fails what it
// still held (unheard: no longer current) and closes a connection that is
// still up with an orderly DISCONNECT.
class MQTTClient::Session : public virtual mqtt::callback {
public:
    Session(MQTTClient& owner, const std::string& url, const std::string& clientId)
        : m_owner(owner), m_url(url), m_client(url, clientId, createOptions(), &m_persistence)
    {
        // The broker acknowledged receiving a QoS 2 publication: its exchange
        // moved (it is delivered only at PUBCOMP).
        m_persistence.setReceipt([this](int messageId) {
            m_gate.run([&] {
                if (current())
                    m_owner.m_gate.run([&] { m_owner.m_outbox.received(messageId); });
            });
        });
        // Through the per-event setters, which take no lock of the C++
        // client (see PahoCallbacks.h): this runs under the caller's locks.
        PahoCallbacks::attach(m_client, *this);
    }
    ~Session() override { m_gate.close(); }

    mqtt::async_client& client() { return m_client; }

    // Requests of other threads under way on this client (see Use); guarded
    // by the owner's m_sessionLock.
    int uses = 0;

private:
    static mqtt::create_options createOptions()
    {
        mqtt::create_options options;
        options.set_max_buffered_messages(kMaxBufferedMessages);
        return options;
    }

    bool current() const { return m_owner.client() == &m_client; }

    void connected(const std::string& cause) override
    {
        m_gate.run([&] {
            if (!current())
                return;
            if (m_owner.m_checkpoints.connectedAdmitted)
                m_owner.m_checkpoints.connectedAdmitted([this] { return m_gate.closing(); });
            NoDelay::sendWithoutDelayTo(NoDelay::urlPort(m_url));
            m_owner.connected(cause);
        });
    }
    void connection_lost(const std::string& cause) override
    {
        m_gate.run([&] {
            if (current())
                m_owner.connection_lost(cause);
        });
    }
    void message_arrived(mqtt::const_message_ptr msg) override
    {
        m_gate.run([&] {
            if (current())
                m_owner.message_arrived(std::move(msg));
        });
    }

    MQTTClient& m_owner;
    const std::string m_url;
    MQTTCallbackGate m_gate;
    MQTTMemoryPersistence m_persistence;  // before the client, which uses it
    mqtt::async_client m_client;
};

// A request's hold on the current library client: the client is not
// deleted while it is under way (see replaceSession).
class MQTTClient::Use {
public:
    explicit Use(MQTTClient& owner) : m_owner(owner)
    {
        std::lock_guard lock(owner.m_sessionLock);
        m_session = owner.m_session.get();
        if (m_session)
            ++m_session->uses;
    }
    ~Use()
    {
        if (!m_session)
            return;
        std::lock_guard lock(m_owner.m_sessionLock);
        if (--m_session->uses == 0)
            m_owner.m_sessionIdle.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // None before the first connect.
    mqtt::async_client* client() const { return m_session ? &m_session->client() : nullptr; }

private:
    MQTTClient& m_owner;
    Session* m_session = nullptr;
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
      m_will(std::make_unique<mqtt::will_options>()),
      m_outbox([this](const MQTTOutbox::Item& item, int& messageId) { return send(item, messageId); })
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
    if (const std::size_t waiting = m_outbox.down().waiting)
        Log::error("[MQTTClient] %zu publications were still waiting when the client went.", waiting);
    replaceSession(nullptr).reset();
}

void MQTTClient::setClientId(const std::string& clientId)
{
    m_clientId = clientId;
}

void MQTTClient::setUrl(const std::string& url)
{
    m_url = MQTT::brokerLibraryUrl(url);
}

void MQTTClient::setKeepAlive(int seconds)
{
    m_connectOptions->set_keep_alive_interval(seconds);
}

void MQTTClient::setUsername(const std::string& username)
{
    m_connectOptions->set_user_name(username);
}

void MQTTClient::setBrokerTag(const std::string& tag)
{
    std::lock_guard lock(m_brokerTagLock);
    m_brokerTag = tag;
}

std::string MQTTClient::brokerTag() const
{
    std::lock_guard lock(m_brokerTagLock);
    return m_brokerTag;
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

// The library holds each request's token until the request completes and
// reports through the listeners; the token it hands back is held until the
// next of them (see m_tokens).
template <typename F>
bool MQTTClient::request(F&& f)
{
    const Use use(*this);
    auto* cli = use.client();
    if (!cli) {
        log(Log::Error, "Client not connected.");
        return false;
    }
    try {
        hold(f(*cli));
        return true;
    } catch (const mqtt::exception& e) {
        log(Log::Error, "[ERROR] %s", e.what());
        return false;
    }
}

bool MQTTClient::connect()
{
    log(Log::Debug, "Connecting to '%s'", MQTT::maskedUrl(m_url).c_str());
    // A fresh library client for every connection: what the last one had
    // taken but not yet written when its connection ended goes with it, so
    // it never goes out ahead of what the outbox sends again.
    auto next = std::make_unique<Session>(*this, m_url, m_clientId);
    if (m_checkpoints.sessionMade)
        m_checkpoints.sessionMade();
    auto replaced = replaceSession(std::move(next));
    const bool hadOne = replaced != nullptr;
    // Deleting it waits for its callbacks in progress: one that found it
    // current just before the swap may still mark the link up, so the
    // link's state is read only once it is gone.
    replaced.reset();
    // Unheard from here on, so its end is not reported: told here.
    if (hadOne && m_connected)
        linkDown();
    watchSocket(true);
    return request([&](mqtt::async_client& cli) {
        return cli.connect(*m_connectOptions, nullptr, *m_connectListener);
    });
}

std::unique_ptr<MQTTClient::Session> MQTTClient::replaceSession(std::unique_ptr<Session> next)
{
    std::unique_lock lock(m_sessionLock);
    auto replaced = std::exchange(m_session, std::move(next));
    m_clientView = m_session ? &m_session->client() : nullptr;
    m_sessionIdle.wait(lock, [&] { return !replaced || replaced->uses == 0; });
    return replaced;
}

void MQTTClient::hold(mqtt::token_ptr token)
{
    std::lock_guard lock(m_tokens);
    m_heldTokens.push_back(std::move(token));
}

void MQTTClient::releaseHeld(const mqtt::token& completing)
{
    std::vector<mqtt::token_ptr> done;
    std::lock_guard lock(m_tokens);
    done = PahoCallbacks::takeAllBut(m_heldTokens, completing);
    // Dropped here, on the library's thread, under its lock.
}

void MQTTClient::watchSocket(bool on)
{
    auto socket = on ? std::make_shared<PahoSocket>(m_clientId, static_cast<uint16_t>(NoDelay::urlPort(m_url)))
                     : nullptr;
    std::lock_guard lock(m_socketLock);
    m_socket = std::move(socket);
}

std::chrono::steady_clock::time_point MQTTClient::stalledSince()
{
    std::shared_ptr<PahoSocket> socket;
    {
        std::lock_guard lock(m_socketLock);
        socket = m_socket;
    }
    if (socket && socket->progressed())
        m_outbox.moved();
    return m_outbox.stalledSince();
}

bool MQTTClient::disconnect(int timeoutMs)
{
    log(Log::Debug, "Disconnecting from '%s'", MQTT::maskedUrl(m_url).c_str());
    // An orderly DISCONNECT makes the broker drop the will: a connection
    // that still holds publications the broker has not acknowledged (a last
    // status a stalled broker never took) is cut first, so that the broker
    // publishes the will in their place.
    if (queued() + inFlight() > 0) {
        std::shared_ptr<PahoSocket> socket;
        {
            std::lock_guard lock(m_socketLock);
            socket = m_socket;
        }
        if (socket)
            socket->cut();
    } else {
        // In order: the broker reads what was written before the disconnect.
        m_outbox.confirmWritten();
    }
    // The outbox is down before the library fails what it still holds: a
    // slot those failures free must not hand a waiting publication to the
    // connection that is going (it would be refused and lost). The link is
    // down once the library reports it.
    m_gate.run([&] { outboxDown(); });
    return request([&](mqtt::async_client& cli) {
        return cli.disconnect(timeoutMs, nullptr, *m_disconnectListener);
    });
}

bool MQTTClient::subscribe(const std::string& topic, int qos)
{
    log(Log::Debug, "Subscribing to '%s' (qos=%d)", topic.c_str(), qos);
    return request([&](mqtt::async_client& cli) {
        return cli.subscribe(topic, qos, nullptr, *m_subscribeListener);
    });
}

bool MQTTClient::unsubscribe(const std::string& topic)
{
    log(Log::Debug, "Unsubscribing from '%s'", topic.c_str());
    return request([&](mqtt::async_client& cli) {
        return cli.unsubscribe(topic, nullptr, *m_unsubscribeListener);
    });
}

bool MQTTClient::publish(const std::string& topic, const std::string& payload, int qos, bool retained,
                         const std::string& broker)
{
    return offer(topic, payload, qos, retained, broker) == MQTTOutbox::Result::Taken;
}

MQTTOutbox::Result MQTTClient::offer(const std::string& topic, const std::string& payload, int qos, bool retained,
                                     const std::string& broker)
{
    log(Log::Debug, "Publishing message.");
    log(Log::Debug, "Topic     = %s", topic.c_str());
    log(Log::Debug, "QoS       = %d", qos);
    log(Log::Debug, "Retained  = %s", yesNo(retained));
    // Payloads may hold secrets: only their size is logged here.
    log(Log::Debug, "Data      = %zu bytes", payload.size());
    if (!client()) {
        log(Log::Error, "Client not connected.");
        return MQTTOutbox::Result::NotConnected;
    }
    // A lost publication is never silent: each refusal is logged, a flood of
    // refusals for a full queue once and counted.
    std::size_t fullRun = 0;
    const MQTTOutbox::Result result =
        m_outbox.publish({0, topic, payload, qos, retained, broker}, nullptr, nullptr, &fullRun);
    switch (result) {
    case MQTTOutbox::Result::Taken:
        if (fullRun > 0)
            Log::warning("[MQTTClient] The queue takes publications again: %zu were refused while it was full.",
                         fullRun);
        break;
    case MQTTOutbox::Result::NotConnected:
        Log::error("[MQTTClient] Publishing on '%s' failed: not connected.", topic.c_str());
        break;
    case MQTTOutbox::Result::Full:
        if (fullRun == 1)
            Log::error("[MQTTClient] Publishing on '%s' refused: %zu publications wait already; further refusals "
                       "are counted until the queue has room again.",
                       topic.c_str(), m_outbox.queued());
        break;
    case MQTTOutbox::Result::TooLarge:
        Log::error("[MQTTClient] Publishing on '%s' refused: %zu bytes are more than the queue holds.", topic.c_str(),
                   payload.size());
        break;
    case MQTTOutbox::Result::Refused:
        break;  // logged by send()
    case MQTTOutbox::Result::Elsewhere:
        Log::error("[MQTTClient] Publishing on '%s' refused: it is for another broker than the connection's.",
                   topic.c_str());
        break;
    case MQTTOutbox::Result::Repeated:
        Log::warning("[MQTTClient] Publishing on '%s' refused: %s.", topic.c_str(),
                     MQTTOutbox::refusalText(result, topic.size() + payload.size()).c_str());
        break;
    }
    return result;
}

bool MQTTClient::send(const MQTTOutbox::Item& item, int& messageId)
{
    const Use use(*this);
    auto* cli = use.client();
    try {
        if (!cli)
            throw mqtt::exception(MQTTASYNC_DISCONNECTED);
        void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(item.seq));
        auto token = cli->publish(mqtt::make_message(item.topic, item.payload, item.qos, item.retained), context,
                                  *m_publishListener);
        {
            // Only a QoS 1/2 publication's id is ever matched (its PUBREC);
            // a QoS 0 token may be complete already.
            std::lock_guard lock(m_tokens);
            messageId = item.qos > 0 ? token->get_message_id() : 0;
        }
        hold(std::move(token));
        log(Log::Debug, "ID        = '%d'", messageId);
        return true;
    } catch (const mqtt::exception& e) {
        log(Log::Error, "[ERROR] %s", e.what());
        if (!cli || e.get_return_code() == MQTTASYNC_DISCONNECTED) {
            // The library found the connection gone before its callback told
            // us: what it holds and this one wait for the next connection.
            outboxDown();
            return false;
        }
        Log::error("[MQTTClient] Publishing on '%s' failed: %s", item.topic.c_str(), e.what());
        return false;
    }
}

void MQTTClient::linkUp()
{
    m_connected = true;
    if (const std::size_t dropped = m_outbox.up(brokerTag()))
        Log::warning("[MQTTClient] %zu publication%s dropped: the connection is on another broker now, and their "
                     "callers are on the one their requests came in on.",
                     dropped, dropped == 1 ? "" : "s");
}

void MQTTClient::linkDown()
{
    m_connected = false;
    // Our duplicate of the socket would keep the connection open.
    watchSocket(false);
    outboxDown();
}

void MQTTClient::outboxDown()
{
    const MQTTOutbox::Ended ended = m_outbox.down();
    if (ended.unfinished > 0)
        Log::warning("[MQTTClient] The connection ended with %zu QoS 2 publications received by the broker but "
                     "not completed; they are sent again, and a subscriber may see them twice.",
                     ended.unfinished);
    if (ended.again > 0)
        Log::warning("[MQTTClient] The connection ended with %zu publications unacknowledged; they are sent again "
                     "on the next connection.",
                     ended.again);
    for (const MQTTOutbox::GivenUp& lost : ended.givenUp)
        Log::error("[MQTTClient] Publication on '%s' (%zu bytes) given up: %u connections in a row ended with it "
                   "unacknowledged, so the broker does not take it (a limit on the size of a packet?); what was "
                   "made after it goes on (%zu waiting copies dropped). %s%s",
                   lost.topic.c_str(), lost.bytes, lost.connections, lost.copies,
                   MQTTOutbox::keptText(lost).c_str(),
                   lost.cleared ? " Its retained state is cleared on the broker meanwhile." : "");
    if (ended.waiting > 0)
        Log::warning("[MQTTClient] %zu publications wait for the next connection.", ended.waiting);
}

void MQTTClient::setMaxInflight(int messages)
{
    m_outbox.setMaxInflight(messages);
}

void MQTTClient::setQueueLimits(std::size_t messages, std::size_t bytes)
{
    m_outbox.setQueueLimits(messages, bytes);
}

std::size_t MQTTClient::offerAgain()
{
    return m_outbox.offerAgain();
}

std::size_t MQTTClient::queued() const
{
    return m_outbox.queued();
}

std::size_t MQTTClient::inFlight() const
{
    return m_outbox.inFlight();
}

bool MQTTClient::isConnected() const
{
    return m_connected;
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
    // Up before the listener hears of it: what it publishes then goes out.
    m_gate.run([&] { linkUp(); });
    notify([](MQTTClientListener& l) { l.onConnected(); });
    // The connection can carry a report of what was given up.
    m_gate.run([&] {
        for (const MQTTOutbox::GivenUp& lost : m_outbox.takeGivenUp())
            notify([&](MQTTClientListener& l) { l.onPublicationGivenUp(lost.topic, lost.bytes); });
    });
}

void MQTTClient::connection_lost(const std::string& cause)
{
    log(Log::Debug, "Disconnected (cause=%s)!", cause.c_str());
    m_gate.run([&] { linkDown(); });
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
