#pragma once
// One subscription made by a Client, owned by it. It follows the broker's
// answer; deleting it sends nothing to the broker.
#include <QObject>

#include "qtmqtt/Topic.h"

namespace qtmqtt {

class Client;

class Subscription : public QObject {
    Q_OBJECT
public:
    enum SubscriptionState { Unsubscribed = 0, SubscriptionPending = 1, Subscribed = 2, Error = 4 };
    Q_ENUM(SubscriptionState)

    SubscriptionState state() const { return m_state; }
    const TopicFilter& topic() const { return m_topic; }
    // The QoS asked for, then the one the broker granted.
    quint8 qos() const { return m_qos; }

signals:
    void stateChanged(qtmqtt::Subscription::SubscriptionState state);

private:
    friend class Client;
    Subscription(const TopicFilter& topic, quint8 qos, Client* owner);
    void setState(SubscriptionState state);
    void setGranted(quint8 qos) { m_qos = qos; }

    TopicFilter m_topic;
    quint8 m_qos;
    SubscriptionState m_state = SubscriptionPending;
};

} // namespace qtmqtt
