#pragma once
// One connection of a service to the MQTT broker over the Paho asynchronous
// client. Requests return at once (true: handed to the library); outcomes and
// incoming messages are reported to one MQTTClientListener. Reconnection and
// topic conventions belong to the layers above.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "Log.h"
#include "MQTTCallbackGate.h"
#include "MQTTClientListener.h"
#include "MQTTMemoryPersistence.h"

class MQTTClient : public virtual mqtt::callback {
public:
    explicit MQTTClient(MQTTClientListener* listener);
    // Deletes the library clients without a disconnect, so the broker
    // publishes the will.
    ~MQTTClient() override;
    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    // All settings apply at the next connect. A connect with another client
    // id or URL than the library client was created with replaces it by a
    // new one; the replaced one is disconnected and kept, unheard, until
    // this object goes (one of its callbacks may still be running).
    void setClientId(const std::string& clientId);
    void setUrl(const std::string& url);
    void setKeepAlive(int seconds);
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    void setWill(const std::string& topic, const std::string& payload, int qos, bool retained);

    // Off after construction; gates the trace lines of log().
    void setLogEnabled(bool enabled) { m_logEnabled = enabled; }

    bool connect();
    bool disconnect(int timeoutMs);
    bool subscribe(const std::string& topic, int qos);
    bool unsubscribe(const std::string& topic);
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retained);
    bool isConnected() const;

    // Text for a connect token's return code.
    static std::string connectFailureReason(int returnCode);

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    class ConnectListener;
    class DisconnectListener;
    class TopicListener;
    class PublishListener;
    class Session;

    // mqtt::callback, on the library's thread.
    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr msg) override;
    void delivery_complete(mqtt::delivery_token_ptr token) override;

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
    void keepToken(mqtt::token_ptr token);
    // Runs a request on the library client; library exceptions become false.
    template <typename F>
    bool request(F&& f);

    std::atomic<bool> m_logEnabled = false;
    std::string m_clientId = "ulvo_mqtt_client";
    MQTTClientListener* m_listener;
    std::string m_url;

    std::mutex m_tokenMutex;  // the last token is replaced from several threads
    mqtt::token_ptr m_lastToken;

    std::unique_ptr<ConnectListener> m_connectListener;
    std::unique_ptr<DisconnectListener> m_disconnectListener;
    std::unique_ptr<TopicListener> m_subscribeListener;
    std::unique_ptr<TopicListener> m_unsubscribeListener;
    std::unique_ptr<PublishListener> m_publishListener;

    std::unique_ptr<mqtt::connect_options> m_connectOptions;
    mqtt::ssl_options m_sslOptions;
    std::unique_ptr<mqtt::will_options> m_will;

    // Each library client has its own in-flight store (see Session).
    std::mutex m_createMutex;
    std::unique_ptr<Session> m_session;
    std::vector<std::unique_ptr<Session>> m_retired;
    std::atomic<mqtt::async_client*> m_clientView = nullptr;

    MQTTCallbackGate m_gate;
};
