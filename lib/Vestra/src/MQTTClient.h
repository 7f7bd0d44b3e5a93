#pragma once
// One connection of a service to the MQTT broker over the Paho asynchronous
// client. Requests return at once (true: taken); outcomes and incoming
// messages are reported to one MQTTClientListener. Reconnection and topic
// conventions belong to the layers above.
// Publications go out in order through an MQTTOutbox: no more QoS 1/2
// messages unacknowledged than the broker takes, the rest queued, bounded.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "Log.h"
#include "MQTTCallbackGate.h"
#include "MQTTClientListener.h"
#include "MQTTMemoryPersistence.h"
#include "MQTTOutbox.h"
#include "PahoSocket.h"

class MQTTClient : public virtual mqtt::callback {
public:
    static constexpr int DefaultMaxInflight = MQTTOutbox::DefaultMaxInflight;

    explicit MQTTClient(MQTTClientListener* listener);
    // Deletes the library clients without a disconnect, so the broker
    // publishes the will.
    ~MQTTClient() override;
    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    // All settings apply at the next connect.
    void setClientId(const std::string& clientId);
    void setUrl(const std::string& url);
    void setKeepAlive(int seconds);
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    void setWill(const std::string& topic, const std::string& payload, int qos, bool retained);
    // The broker the next connection is made to (MQTT::brokerTag; empty:
    // not known). When it comes up, publications waiting for another
    // broker are dropped, logged with their count.
    void setBrokerTag(const std::string& tag);
    std::string brokerTag() const;

    // How many QoS 1/2 publications may await the broker's acknowledgement
    // at once (at least 1); the broker's own limit, 20 unless it was raised.
    void setMaxInflight(int messages);
    // Bounds of the queue of publications waiting for their turn: a
    // publication that would pass either is refused.
    void setQueueLimits(std::size_t messages, std::size_t bytes);
    // Publications waiting in the queue, and those handed to the library
    // and not yet acknowledged (QoS 1/2) or written (QoS 0).
    std::size_t queued() const;
    std::size_t inFlight() const;
    // Publications given up since construction: several connections in a
    // row ended with each unacknowledged (the broker does not take it; see
    // MQTTOutbox). Each is logged with its topic and size, and told to the
    // listener once a connection is up again.
    std::size_t givenUp() const { return m_outbox.givenUp(); }
    // Offers again the retained publications given up whose time has come
    // (see MQTTOutbox::offerAgain); call it now and then.
    std::size_t offerAgain();
    // Since when nothing moved although the library holds publications: no
    // outcome, no receipt and no byte of the connection taken by the broker
    // (see MQTTOutbox::stalledSince); time_point::max() when it holds none.
    std::chrono::steady_clock::time_point stalledSince();
    // How long that may last before the connection is given up (see
    // MQTTOutbox::stallDeadline).
    std::chrono::milliseconds stallDeadline(std::chrono::milliseconds deadline) const
    {
        return m_outbox.stallDeadline(deadline);
    }

    // Off after construction; gates the trace lines of log().
    void setLogEnabled(bool enabled) { m_logEnabled = enabled; }

    // Every connect makes a new library client for the connection and
    // deletes the last one: a connection it still holds is closed with an
    // orderly DISCONNECT, and what it had taken but not written goes with
    // it, so that nothing older goes out ahead of what the outbox sends
    // again. Never from the library's callbacks (their thread holds the
    // library's lock, which deleting a client takes).
    bool connect();
    bool disconnect(int timeoutMs);
    bool subscribe(const std::string& topic, int qos);
    bool unsubscribe(const std::string& topic);
    // True: sent or queued in turn. False: not connected (and nothing
    // queued), the queue full, or the library refused it at once; each is
    // logged at error, a run of refusals for a full queue once, with its
    // length when the queue takes publications again. broker: the broker
    // it is for (a reply: the one its request came in on); it goes out only
    // on a connection to it. Empty: any.
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retained,
                 const std::string& broker = {});
    // The same, telling why a publication was not taken (Full: try again
    // once publications have left; TooLarge, Refused and Elsewhere: it never
    // will be; Repeated: not in this form for a while, a publication the
    // broker did not take).
    MQTTOutbox::Result offer(const std::string& topic, const std::string& payload, int qos, bool retained,
                             const std::string& broker = {});
    // As last reported by the library's callbacks. The library is not asked:
    // its own check takes a lock that its thread already holds while it runs
    // our callbacks, and on that thread it releases the lock the library
    // still counts on, leaving its lists unguarded for the rest of the
    // callback (publications then lose their completions).
    bool isConnected() const;

    // Text for a connect token's return code.
    static std::string connectFailureReason(int returnCode);

    // Points where a test orders a replaced connection's callbacks against
    // connect(); none in the product. Set before the first connect().
    struct Checkpoints {
        // On connect()'s thread: the next connection's library client is
        // made and about to take the current one's place.
        std::function<void()> sessionMade;
        // On the library's thread: a connection's connected callback found
        // it current and is about to act on it; `deleting` tells whether
        // connect() has begun deleting that connection.
        std::function<void(const std::function<bool()>& deleting)> connectedAdmitted;
    };
    void setCheckpoints(Checkpoints checkpoints) { m_checkpoints = std::move(checkpoints); }

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    class ConnectListener;
    class DisconnectListener;
    class TopicListener;
    class PublishListener;
    class Session;
    class Use;

    // mqtt::callback, on the library's thread.
    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr msg) override;

    // Calls the listener unless it is null or the client is going away.
    template <typename F>
    void notify(F&& f)
    {
        m_gate.run([&] {
            if (m_listener)
                f(*m_listener);
        });
    }

    mqtt::async_client* client() const { return m_clientView.load(); }
    // Whether a token belongs to the current library client.
    bool isCurrent(const mqtt::token& token) const { return token.get_client() == client(); }
    // Puts next in place of the current library client and returns the
    // replaced one once no request of another thread is under way on it.
    std::unique_ptr<Session> replaceSession(std::unique_ptr<Session> next);
    // Runs a request on the library client; library exceptions become false.
    template <typename F>
    bool request(F&& f);

    // Keeps a token the library handed back until a callback of a request's
    // listener for another token, which drops all it finds but its own (see
    // m_tokens).
    void hold(mqtt::token_ptr token);
    void releaseHeld(const mqtt::token& completing);
    // Hands one publication to the library (the outbox's Send).
    bool send(const MQTTOutbox::Item& item, int& messageId);
    // The connection is up: queued publications may go.
    void linkUp();
    // The connection ended: what was in flight is not awaited any more.
    void linkDown();
    // Watches the socket of the connection about to be made; none: stops watching.
    void watchSocket(bool on);
    // Nothing more is handed to the library; what waits stays for the next
    // connection.
    void outboxDown();

    std::atomic<bool> m_logEnabled = false;
    std::atomic<bool> m_connected = false;  // between linkUp and linkDown
    std::string m_clientId = "ulvo_mqtt_client";
    MQTTClientListener* m_listener;
    std::string m_url;
    mutable std::mutex m_brokerTagLock;  // set before a connect, read when it comes up
    std::string m_brokerTag;

    std::unique_ptr<ConnectListener> m_connectListener;
    std::unique_ptr<DisconnectListener> m_disconnectListener;
    std::unique_ptr<TopicListener> m_subscribeListener;
    std::unique_ptr<TopicListener> m_unsubscribeListener;
    std::unique_ptr<PublishListener> m_publishListener;

    std::unique_ptr<mqtt::connect_options> m_connectOptions;
    mqtt::ssl_options m_sslOptions;
    std::unique_ptr<mqtt::will_options> m_will;

    // One library client a connection, with its own in-flight store (see
    // Session). A replaced one is deleted once the requests other threads
    // make on it are done (see Use); the lock is never held while the
    // library is called.
    std::mutex m_sessionLock;
    std::condition_variable m_sessionIdle;
    std::unique_ptr<Session> m_session;
    std::atomic<mqtt::async_client*> m_clientView = nullptr;

    MQTTOutbox m_outbox;
    std::mutex m_socketLock;
    std::shared_ptr<PahoSocket> m_socket;  // of the current connection

    MQTTCallbackGate m_gate;
    Checkpoints m_checkpoints;
    // Paho counts a token's references in a library the thread checker does
    // not see, and its threads complete a token (our listener, the wake-up
    // of its waiters, the library's release) holding the library's own
    // lock, which they also hold while they call our listeners. Our last
    // read of a publication's token is ordered before its listener by this
    // mutex (taken in send() and in every listener), and the tokens the
    // library hands back are dropped in the listener of a later token, on the
    // library's thread under its lock: our release, if it is the last, comes after the
    // library's completion, in an order the checker sees.
    std::mutex m_tokens;
    std::vector<mqtt::token_ptr> m_heldTokens;
};
