#pragma once
// The Paho side of one connection attempt and the connection that follows
// it: a Paho client of its own, whose events go to the owner's Inbox tagged
// with the attempt's number. Made and deleted on the owner's thread; the
// destructor waits for callbacks in progress and lets no later one through.
// Publications come from the owner's outbox, which outlives the session:
// what the broker never acknowledged (QoS 2: its PUBCOMP) goes out again on
// the next.
#include <QByteArray>
#include <QtGlobal>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "MQTTCallbackGate.h"
#include "MQTTMemoryPersistence.h"
#include "MQTTOutbox.h"
#include "PahoSocket.h"
#include "qtmqtt/Inbox.h"

namespace qtmqtt {

struct SessionOptions {
    std::string hostname;
    quint16 port = 1883;
    std::string clientId;
    std::string username;
    std::string password;
    int keepAlive = 60;
    bool cleanSession = true;
    std::string willTopic;
    std::string willMessage;
    int willQoS = 0;
    bool willRetain = false;
    // The broker this connection is on (Client::brokerTag): publications
    // tagged with another wait in vain and are dropped when it comes up.
    std::string broker;
};

class Session : public virtual mqtt::callback {
public:
    // The outbox is reported to (outcomes, receipts, the connection's ends)
    // and must outlive the session.
    Session(const SessionOptions& options, Inbox& inbox, MQTTOutbox& outbox, quint64 generation);
    // Paho deletes a connected client with an orderly DISCONNECT unless the
    // socket was cut before.
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts connecting; false when Paho refused at once.
    bool start();
    // Cuts the socket without DISCONNECT (see PahoSocket).
    void cut() { m_socket.cut(); }

    // Hands one publication to Paho (the outbox's Send); false when Paho
    // refused it. One refused because the connection is gone waits in the
    // outbox for the next connection with those Paho held.
    bool send(const MQTTOutbox::Item& item, int& messageId);
    // The result comes as an event naming subscription; false when Paho refuses at once.
    bool subscribe(const std::string& filter, int qos, quint64 subscription);
    // Since when nothing moved although Paho holds publications: no outcome
    // and no byte of the connection taken by the broker (see
    // MQTTOutbox::stalledSince).
    std::chrono::steady_clock::time_point stalledSince()
    {
        if (m_socket.progressed())
            m_outbox.moved();
        return m_outbox.stalledSince();
    }

private:
    class ConnectListener;
    class SubscribeListener;
    class PublishListener;

    // Paho's threads.
    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr message) override;
    void post(Event event);
    // Holds a request's token and message until a callback of a request's
    // listener for another token, completed(), which drops all it finds but
    // the token it completes (see m_tokens).
    void release(mqtt::token_ptr token, mqtt::const_message_ptr message = nullptr);
    void completed(const mqtt::token& completing);

    const SessionOptions m_options;
    Inbox& m_inbox;
    const quint64 m_generation;
    PahoSocket m_socket;
    std::unique_ptr<ConnectListener> m_connectListener;
    std::unique_ptr<SubscribeListener> m_subscribeListener;
    std::unique_ptr<PublishListener> m_publishListener;
    MQTTCallbackGate m_gate;
    // Paho counts token and message references in a library ThreadSanitizer
    // does not see, and its threads complete a request (our listener, the
    // wake-up of the token's waiters, Paho's release) holding Paho's own
    // lock, which they also hold while they call our listeners. Our last
    // read of each is ordered before the listener by this mutex (taken in
    // send() and release() and at the start of every listener), and what a
    // request handed back is dropped in the listener of a later request, on
    // Paho's thread under its lock: our release, if it is the last, comes after Paho's
    // completion, in an order the checker sees.
    std::mutex m_tokens;
    std::vector<mqtt::token_ptr> m_heldTokens;
    std::vector<mqtt::const_message_ptr> m_heldMessages;
    MQTTOutbox& m_outbox;
    // Paho stores its PUBREL here once the broker acknowledged a QoS 2
    // publication's receipt (see MQTTMemoryPersistence); before the client.
    MQTTMemoryPersistence m_persistence;
    std::unique_ptr<mqtt::async_client> m_client;
};

} // namespace qtmqtt
