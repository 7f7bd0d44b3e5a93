#include "qtmqtt/Session.h"

#include <algorithm>
#include <iterator>
#include <climits>

#include <MQTTAsync.h>

#include "BrokerReach.h"
#include "PahoCallbacks.h"

namespace qtmqtt {

namespace {
constexpr int kMaxQueued = 65535;
}

class Session::ConnectListener : public virtual mqtt::iaction_listener {
public:
    explicit ConnectListener(Session& session) : m_session(session) {}
    // The connection is reported by Session::connected.
    void on_success(const mqtt::token& token) override { m_session.completed(token); }
    void on_failure(const mqtt::token& token) override
    {
        Event failed{Event::ConnectFailed, m_session.m_generation, token.get_return_code()};
        const std::string url = token.get_client() ? token.get_client()->get_server_uri() : std::string();
        // The library's failure code stands for any failed TCP connection:
        // the cause is found by trying the address (at most a second).
        failed.text = failed.code == MQTTASYNC_FAILURE ? BrokerReach::failureCause(url, std::chrono::seconds(1))
                                                       : "refused by the broker at " + url;
        m_session.completed(token);
        m_session.post(std::move(failed));
    }

private:
    Session& m_session;
};

// The subscription's number travels as the token's user context.
class Session::SubscribeListener : public virtual mqtt::iaction_listener {
public:
    explicit SubscribeListener(Session& session) : m_session(session) {}
    void on_success(const mqtt::token& token) override
    {
        m_session.completed(token);
        int granted = 0;
        if (auto response = token.get_subscribe_response(); !response.get_reason_codes().empty())
            granted = response.get_reason_codes().front();
        // 0x80 is the broker's refusal.
        post(token, granted >= 0x80 ? Event::SubscribeFailed : Event::SubscribeDone, granted);
    }
    void on_failure(const mqtt::token& token) override
    {
        m_session.completed(token);
        post(token, Event::SubscribeFailed, 0x80);
    }

private:
    void post(const mqtt::token& token, Event::Kind kind, int granted)
    {
        Event event{kind, m_session.m_generation, granted};
        event.subscription = reinterpret_cast<quintptr>(token.get_user_context());
        m_session.post(std::move(event));
    }

    Session& m_session;
};

// Deliveries are not reported; each completion frees its place for the
// next publication in line. A QoS 1/2 one Paho fails (its connection ended)
// goes out again on the next. The token's user context is its sequence
// number.
class Session::PublishListener : public virtual mqtt::iaction_listener {
public:
    explicit PublishListener(Session& session) : m_session(session) {}
    void on_success(const mqtt::token& token) override { done(token, &MQTTOutbox::settle); }
    void on_failure(const mqtt::token& token) override { done(token, &MQTTOutbox::failed); }

private:
    void done(const mqtt::token& token, bool (MQTTOutbox::*outcome)(uint64_t))
    {
        m_session.completed(token);
        const auto seq = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token.get_user_context()));
        m_session.m_gate.run([&] {
            (m_session.m_outbox.*outcome)(seq);
            m_session.m_outbox.pump();
        });
    }

    Session& m_session;
};

Session::Session(const SessionOptions& options, Inbox& inbox, MQTTOutbox& outbox, quint64 generation)
    : m_options(options),
      m_inbox(inbox),
      m_generation(generation),
      m_socket(options.clientId, options.port),
      m_connectListener(std::make_unique<ConnectListener>(*this)),
      m_subscribeListener(std::make_unique<SubscribeListener>(*this)),
      m_publishListener(std::make_unique<PublishListener>(*this)),
      m_outbox(outbox)
{
    // The broker acknowledged receiving a QoS 2 publication: its exchange
    // moved (it is delivered only at PUBCOMP).
    m_persistence.setReceipt([this](int messageId) { m_gate.run([&] { m_outbox.received(messageId); }); });
}

Session::~Session()
{
    m_gate.close();
    m_client.reset();
}

bool Session::start()
{
    const std::string host =
        m_options.hostname.find(':') != std::string::npos ? "[" + m_options.hostname + "]" : m_options.hostname;
    mqtt::connect_options options;
    options.set_mqtt_version(MQTTVERSION_3_1_1);
    options.set_clean_session(m_options.cleanSession);
    options.set_keep_alive_interval(m_options.keepAlive);
    // Reconnecting is the owner's business.
    options.set_automatic_reconnect(false);
    if (!m_options.username.empty())
        options.set_user_name(m_options.username);
    if (!m_options.password.empty())
        options.set_password(m_options.password);
    if (!m_options.willTopic.empty())
        options.set_will(mqtt::will_options(m_options.willTopic, mqtt::binary_ref(m_options.willMessage),
                                            m_options.willQoS, m_options.willRetain));
    // Nothing kept beyond the session (an in-memory store, which tells the
    // broker's receipts) and no buffering while offline; while connected
    // Paho queues at most kMaxQueued requests not yet written (100 by
    // default). Publications wait in the outbox and reach Paho a few at a
    // time.
    mqtt::create_options create(MQTTVERSION_3_1_1);
    create.set_send_while_disconnected(false);
    create.set_max_buffered_messages(kMaxQueued);
    try {
        m_client = std::make_unique<mqtt::async_client>("tcp://" + host + ":" + std::to_string(m_options.port),
                                                        m_options.clientId, create, &m_persistence);
        // Never set_callback, which makes a lock cycle of the library's own (PahoCallbacks.h).
        PahoCallbacks::attach(*m_client, *this);
        release(m_client->connect(options, nullptr, *m_connectListener));
        return true;
    } catch (const mqtt::exception&) {
        return false;
    }
}

bool Session::send(const MQTTOutbox::Item& item, int& messageId)
{
    if (!m_client) {
        m_outbox.down();  // never connected: it waits for the next connection
        return false;
    }
    auto request = mqtt::make_message(item.topic, item.payload, item.qos, item.retained);
    mqtt::delivery_token_ptr token;
    try {
        token = m_client->publish(request, reinterpret_cast<void*>(static_cast<uintptr_t>(item.seq)),
                                  *m_publishListener);
    } catch (const mqtt::exception& e) {
        release(nullptr, std::move(request));
        // Paho found the connection gone before its callback told us: this
        // one and those it holds wait for the next connection.
        if (e.get_return_code() == MQTTASYNC_DISCONNECTED)
            m_outbox.down();
        return false;
    }
    {
        std::lock_guard lock(m_tokens);
        messageId = token->get_message_id();
    }
    release(std::move(token), std::move(request));
    return true;
}

bool Session::subscribe(const std::string& filter, int qos, quint64 subscription)
{
    if (!m_client)
        return false;
    try {
        release(m_client->subscribe(filter, qos, reinterpret_cast<void*>(static_cast<quintptr>(subscription)),
                                    *m_subscribeListener));
        return true;
    } catch (const mqtt::exception&) {
        return false;
    }
}

void Session::connected(const std::string&)
{
    // Paho calls this without its own lock, unlike the connect's success:
    // publications waiting from the last connection are handed over here.
    // Up before the owner hears of it: what it publishes then goes out.
    std::size_t elsewhere = 0;
    m_gate.run([&] { elsewhere = m_outbox.up(m_options.broker); });
    post({Event::ConnectDone, m_generation, static_cast<int>(std::min<std::size_t>(elsewhere, INT_MAX))});
}

void Session::connection_lost(const std::string&)
{
    m_gate.run([this] { m_outbox.down(); });
    post({Event::ConnectionLost, m_generation});
}

void Session::message_arrived(mqtt::const_message_ptr message)
{
    const mqtt::binary_ref& payload = message->get_payload_ref();
    m_gate.run([&] { m_inbox.pushMessage(m_generation, message->get_topic(), payload.data(), payload.size()); });
}

void Session::release(mqtt::token_ptr token, mqtt::const_message_ptr message)
{
    std::lock_guard lock(m_tokens);
    if (token)
        m_heldTokens.push_back(std::move(token));
    if (message)
        m_heldMessages.push_back(std::move(message));
}

void Session::completed(const mqtt::token& completing)
{
    std::vector<mqtt::token_ptr> tokens;
    std::vector<mqtt::const_message_ptr> messages;
    std::lock_guard lock(m_tokens);
    // A token's message goes with it.
    tokens = PahoCallbacks::takeAllBut(m_heldTokens, completing);
    messages.swap(m_heldMessages);
    // Dropped here, on Paho's thread, under its lock.
}

void Session::post(Event event)
{
    m_gate.run([&] { m_inbox.push(std::move(event)); });
}

} // namespace qtmqtt
