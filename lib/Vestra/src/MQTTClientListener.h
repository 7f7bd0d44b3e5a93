#pragma once
// Callback interface of MQTTClient. Every call comes from the MQTT library's
// own threads; implementations hand work to their own thread or lock.
#include <cstddef>
#include <string>

class MQTTClientListener {
public:
    virtual ~MQTTClientListener() = default;

    virtual void onConnected() = 0;
    virtual void onDisconnected() = 0;
    virtual void onSubscribed(const std::string& topic) = 0;
    virtual void onUnsubscribed(const std::string& topic) = 0;
    virtual void onMessageSent(int messageId) = 0;
    virtual void onMessageDelivered(int messageId) = 0;
    virtual void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained) = 0;
    virtual void onConnectFailed(const std::string& reason) = 0;
    virtual void onSubscribeFailed(const std::string& topic) = 0;
    virtual void onUnsubscribeFailed(const std::string& topic) = 0;
    virtual void onMessageSendFailed(int messageId) = 0;
    // A publication no connection got through was given up (see
    // MQTTOutbox); told once a connection is up again, so that a report of
    // it can go out. bytes: its topic and payload.
    virtual void onPublicationGivenUp(const std::string& /*topic*/, std::size_t /*bytes*/) {}
};
