#pragma once
// One broker connection of the service: reconnects 3000 ms after every loss
// for as long as it lives, abandons an attempt that hangs for 3000 ms,
// remembers its subscriptions and makes them again on every connection,
// turns each client error into a warning, and answers a command the client
// refused (its payload too large, or too many waiting) with an error.
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>

#include <memory>

#include "qtmqtt/Client.h"
#include "qtmqtt/Losses.h"

namespace manager {

class MqttClient : public QObject {
    Q_OBJECT
public:
    static constexpr int QuietMs = 1000;
    static constexpr int LatestMs = 5000;
    // How long the will's message has to go out when leaving in order.
    static constexpr int WillMs = 2000;

    explicit MqttClient(QObject* parent = nullptr);
    ~MqttClient() override;

    void setHostname(const QString& hostname) { m_hostname = hostname; }
    void setPort(quint32 port) { m_port = port; }
    void setUsername(const QString& username) { m_username = username; }
    void setPassword(const QString& password) { m_password = password; }
    void setClientId(const QString& clientId) { m_clientId = clientId; }
    void setWillMessage(const QByteArray& message) { m_willMessage = message; }
    void setWillTopic(const QString& topic) { m_willTopic = topic; }

public slots:
    void connect();
    void disconnect();
    // Leaves the broker in order and starts an attempt with the fields in
    // force (broker settings that changed), once what the connection took
    // has gone out (a set's answer goes to the broker it came from) and the
    // broker has brought nothing for QuietMs (LatestMs after the call at
    // most): a command sent right after the answer, another set say, is
    // answered on the broker it came in on, and a set among them leaves
    // after its own answer. The will's message is then the connection's
    // last publication (what is made after it goes out on the next); when
    // the broker has not taken it within WillMs the connection is cut, and
    // the broker publishes the will itself.
    void reconnect();
    void subscribe(const QByteArray& topic, quint8 qos = 0);
    // False when the client did not take it: counted and reported as one
    // error for a run of them; a reply ("<command>/response/<id>") is then
    // answered with a refusal where one can still go out.
    bool publish(const QByteArray& data, const QByteArray& topic, quint8 qos = 0, bool retain = false);
    // The same for a caller that keeps what the client did not take for a
    // later try: nothing is counted or answered.
    bool tryPublish(const QByteArray& data, const QByteArray& topic, quint8 qos = 0, bool retain = false);
    bool isConnected() const { return m_client && m_client->state() == qtmqtt::Client::Connected; }
    // Answers a command that is not carried out: a request
    // ("<command>/request/<id>") with the service's error answer on its
    // response topic, a plain command by the signal refused, for the
    // service's error topic.
    void refuse(const QByteArray& topic, const QString& error);

signals:
    // An attempt begins.
    void connecting();
    void connected();
    void disconnected();
    void received(const QByteArray& data, const QByteArray& from);
    void error(const QString& text);
    // A publication on topic that the broker did not take was given up
    // (see qtmqtt::Client::publicationGivenUp); text says so.
    void givenUp(const QString& topic, const QString& text);
    // A plain command on topic was not carried out; text says why (bounded).
    void refused(const QString& topic, const QString& text);

private slots:
    void onConnected();
    void onDisconnected();
    void onStateChanged(qtmqtt::Client::ClientState state);
    void onTimeout();
    void onReconnect();
    void onReceived(const QByteArray& message, const qtmqtt::TopicName& topic);
    void onRefused(const qtmqtt::TopicName& topic, const QString& reason);
    void onDropped(quint64 count);
    void leave();
    void onError(qtmqtt::Client::ClientError error);

private:
    void initTimer();
    void initClient();
    void doSubscribe(const qtmqtt::TopicFilter& filter, quint8 qos);
    bool send(const QByteArray& data, const QByteArray& topic, quint8 qos, bool retain);

    std::unique_ptr<qtmqtt::Client> m_client;
    std::unique_ptr<QTimer> m_timer;
    // One retry waits at a time, whatever ended the connection.
    QTimer m_retry;
    QElapsedTimer m_leaving;  // valid while a reconnection waits for publications to go out and quiet
    QElapsedTimer m_willSent;  // valid once the leaving connection's will was published
    QElapsedTimer m_received;  // since the last message came, once one came
    QList<QPair<qtmqtt::TopicFilter, int>> m_pending;
    QList<qtmqtt::Subscription*> m_subscriptions;
    QString m_hostname = QStringLiteral("127.0.0.1");
    quint32 m_port = 1883;
    QString m_username;
    QString m_password;
    const int m_retryInterval = 3000;
    const bool m_cleanSession = true;
    QString m_clientId;
    const quint8 m_keepAlive = 60;
    QByteArray m_willMessage;
    const quint8 m_willQoS = 2;
    const bool m_willRetain = true;
    QString m_willTopic;
    qtmqtt::Losses m_losses;
};

} // namespace manager
