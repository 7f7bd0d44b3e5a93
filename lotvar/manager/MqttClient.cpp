/*
 * Keeps one qtmqtt::Client connected and passes its traffic on as signals. connect() hands the
 * stored fields to the client and starts an attempt; from there the client's state changes drive
 * two timers, one limiting the attempt and one starting the next. m_pending holds the wanted
 * subscriptions for good, while m_subscriptions holds the live ones of the current connection.
 * Publications pass through send(), and publish() adds the counting of losses and a refusal to the
 * caller. reconnect() changes brokers in order, with leave() polling until the old connection may
 * go.
 */
#include "manager/MqttClient.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <algorithm>

#include "MQTT/Schema.h"
#include "MQTTOutbox.h"
#include "manager/Payload.h"
#include "qtmqtt/Excerpt.h"

namespace manager {

namespace {

const QString MqttClientTag = QStringLiteral("[MqttClient] ");

// qDebug() builds its line whatever the level; the filter drops it only later.
bool debugOn()
{
    return QLoggingCategory::defaultCategory()->isDebugEnabled();
}

// A reply to a request: "<command>/response/<id>".
bool isResponse(const QByteArray& topic)
{
    return topic.contains("/response/");
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

MqttClient::MqttClient(QObject* parent)
    : QObject(parent),
      m_losses([this](quint64 count, const QString& topic, const QString& reason) {
          // The two-argument arg() fills both places at once, so a "%3" inside a topic is not
          // taken for a placeholder.
          emit error(QStringLiteral("%1 publication(s) not sent, the last to %2: %3").arg(count).arg(topic, reason));
      })
{
    // Queued connections can carry these enums only once their types are registered.
    qRegisterMetaType<qtmqtt::Client::ClientState>();
    qRegisterMetaType<qtmqtt::Client::ClientError>();
    m_retry.setSingleShot(true);
    m_retry.setTimerType(Qt::PreciseTimer);
    m_retry.setInterval(m_retryInterval);
    QObject::connect(&m_retry, &QTimer::timeout, this, &MqttClient::onReconnect);
}

// The client goes without DISCONNECT, so the broker publishes the will.
// Losses not yet reported are logged here: no signal leaves a destructor.
MqttClient::~MqttClient()
{
    m_losses.flush([](quint64 count, const QString& topic, const QString& reason) {
        qWarning().noquote() << MqttClientTag
                                    + QStringLiteral("%1 publication(s) not sent, the last to %2: %3")
                                          .arg(count)
                                          .arg(topic, reason);
    });
}

// Hides QObject::connect within this class, which is why the signal connections here spell out
// QObject::. Setters only store their values; they take effect at the next call of this method,
// which each retry makes too.
void MqttClient::connect()
{
    // An attempt started by hand replaces the waiting retry, so a second one does not follow it.
    m_retry.stop();
    // The timer must exist before connectToHost(), because the Connecting state starts it.
    initTimer();
    initClient();
    m_client->connectToHost();
}

void MqttClient::initTimer()
{
    if (!m_timer) {
        m_timer = std::make_unique<QTimer>();
        m_timer->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5 % early
        QObject::connect(m_timer.get(), &QTimer::timeout, this, &MqttClient::onTimeout);
    }
    qDebug().noquote() << MqttClientTag + "Applying client configuration:";
    qDebug().noquote() << MqttClientTag + "Retry interval millis: " + QString::number(m_retryInterval);
    m_timer->setInterval(m_retryInterval);
}

void MqttClient::initClient()
{
    // The client is made once and reused for every attempt; connecting its signals again each time
    // would run every handler several times.
    if (!m_client) {
        m_client = std::make_unique<qtmqtt::Client>();
        auto* c = m_client.get();
        // In this order: the owner's handlers run before the subscriptions
        // are made again and before they are dropped.
        QObject::connect(c, &qtmqtt::Client::connected, this, &MqttClient::connected);
        QObject::connect(c, &qtmqtt::Client::connected, this, &MqttClient::onConnected);
        QObject::connect(c, &qtmqtt::Client::disconnected, this, &MqttClient::disconnected);
        QObject::connect(c, &qtmqtt::Client::disconnected, this, &MqttClient::onDisconnected);
        QObject::connect(c, &qtmqtt::Client::errorChanged, this, &MqttClient::onError);
        QObject::connect(c, &qtmqtt::Client::stateChanged, this, &MqttClient::onStateChanged);
        QObject::connect(c, &qtmqtt::Client::messageReceived, this, &MqttClient::onReceived);
        QObject::connect(c, &qtmqtt::Client::messageRefused, this, &MqttClient::onRefused);
        QObject::connect(c, &qtmqtt::Client::messagesDropped, this, &MqttClient::onDropped);
        QObject::connect(c, &qtmqtt::Client::publicationGivenUp, this, [this](const QString& topic, quint64 bytes) {
            const QString text = QString::fromStdString(MQTTOutbox::givenUpText(bytes));
            qWarning().noquote() << MqttClientTag + text + ": " + topic;
            emit givenUp(topic, text);
        });
        QObject::connect(c, &qtmqtt::Client::publicationsElsewhere, this, [this](quint64 count) {
            emit error(QStringLiteral("%1 response(s) dropped: the connection is on another broker now, and their "
                                      "callers are on the one their requests came in on")
                           .arg(count));
        });
    }
    // The password is deliberately absent from these lines.
    qDebug().noquote() << MqttClientTag + "Applying client configuration:";
    qDebug().noquote() << MqttClientTag + "Hostname: " + m_hostname;
    qDebug().noquote() << MqttClientTag + "Port    : " + QString::number(m_port);
    qDebug().noquote() << MqttClientTag + "Username: " + m_username;
    qDebug().noquote() << MqttClientTag + "CleanSession: " + boolText(m_cleanSession);
    qDebug().noquote() << MqttClientTag + "Client Id   : " + m_clientId;
    qDebug().noquote() << MqttClientTag + "Keepalive   : " + QString::number(m_keepAlive);
    qDebug().noquote() << MqttClientTag + "Will Message: " + QString::fromUtf8(m_willMessage);
    qDebug().noquote() << MqttClientTag + "Will QoS    : " + QString::number(m_willQoS);
    qDebug().noquote() << MqttClientTag + "Will Retain : " + boolText(m_willRetain);
    qDebug().noquote() << MqttClientTag + "Will Topic  : " + m_willTopic;

    m_client->setHostname(m_hostname);
    m_client->setPort(quint16(m_port));
    m_client->setUsername(m_username);
    m_client->setPassword(m_password);
    m_client->setCleanSession(m_cleanSession);
    m_client->setClientId(m_clientId);
    m_client->setKeepAlive(m_keepAlive);
    m_client->setWillMessage(m_willMessage);
    m_client->setWillQoS(m_willQoS);
    m_client->setWillRetain(m_willRetain);
    m_client->setWillTopic(m_willTopic);
}

// Does nothing before the first connect(). It is no lasting stop: once the client reports
// Disconnected, onStateChanged starts the retry timer and a new attempt follows after 3000 ms.
void MqttClient::disconnect()
{
    if (m_client)
        m_client->disconnectFromHost();
}

void MqttClient::reconnect()
{
    if (m_leaving.isValid())
        return;  // under way: it takes the fields in force when it connects
    // A valid m_leaving marks the reconnection as under way and also times it against LatestMs.
    m_leaving.start();
    leave();
}

// Calls itself again every 10 ms instead of blocking, so the event loop can go on sending and
// receiving. It has two stages: first it waits for sent publications and quiet, then it publishes
// the will and waits for that to go out. Without a connection both stages are skipped and the new
// attempt starts at once.
void MqttClient::leave()
{
    constexpr int CheckMs = 10;
    const bool up = m_client && m_client->state() == qtmqtt::Client::Connected;
    if (up && !m_willSent.isValid()) {
        // Quiet since the reconnection was asked or the last message, the later.
        const qint64 quietMs =
            m_received.isValid() ? std::min(m_leaving.elapsed(), m_received.elapsed()) : m_leaving.elapsed();
        // Asked 3000 ms ago with the last message 400 ms ago, quietMs is 400 and the wait goes on;
        // asked 200 ms ago after an hour of silence, it is 200. Past 5000 ms the will is published
        // even if publications are still pending.
        if (!m_leaving.hasExpired(LatestMs) && (m_client->publicationsPending() > 0 || quietMs < QuietMs)) {
            QTimer::singleShot(CheckMs, this, &MqttClient::leave);
            return;
        }
        // The broker left keeps the will's message, as the end of the
        // process leaves it, though the orderly disconnect makes it drop the
        // will: the last publication of the connection.
        m_client->publishWill();
        // From now on m_willSent is valid, so later polls skip the first stage and the will is
        // published once.
        m_willSent.start();
    }
    // When there is no client, up is false and the pointer is not touched.
    const bool settled = !up || m_client->publicationsPending() == 0;
    // Not settled implies a live connection, whose will was published now or in an earlier poll,
    // so m_willSent is running here. The two stages together take about 7000 ms at most.
    if (!settled && !m_willSent.hasExpired(WillMs)) {
        QTimer::singleShot(CheckMs, this, &MqttClient::leave);
        return;
    }
    // Both are cleared before connect(), so that a later reconnect() is accepted and starts again
    // at the first stage.
    m_leaving.invalidate();
    m_willSent.invalidate();
    if (settled)
        disconnect();
    else
        m_client->abortConnection();  // without DISCONNECT: the broker publishes the will
    // If the disconnection has already started the retry timer, connect() stops it again.
    connect();
}

void MqttClient::onStateChanged(qtmqtt::Client::ClientState state)
{
    switch (state) {
    case qtmqtt::Client::Connecting:
        qDebug().noquote() << MqttClientTag + "State is Connecting.";
        // start() on a running timer restarts it, so each attempt gets its full 3000 ms.
        m_timer->start();
        emit connecting();
        break;
    case qtmqtt::Client::Connected:
        qDebug().noquote() << MqttClientTag + "State is Connected.";
        m_timer->stop();
        break;
    case qtmqtt::Client::Disconnected:
        qDebug().noquote() << MqttClientTag + "State is Disconnected.";
        // Several disconnections in a row still leave one retry, counted from the last of them.
        m_retry.start();
        break;
    }
}

// Only ends the attempt; the next one is left to the retry timer, which starts when the client
// reports Disconnected.
void MqttClient::onTimeout()
{
    // An attempt still not connected one retry interval after it began.
    m_client->abortConnection();
}

void MqttClient::onReconnect()
{
    // A retry that finds the client connecting or connected leaves it alone.
    if (m_client && m_client->state() == qtmqtt::Client::Disconnected)
        connect();
}

void MqttClient::onConnected()
{
    qInfo().noquote() << MqttClientTag + QString("Connected to broker %1 (clientId=%2)").arg(m_hostname, m_clientId);
    // Entries are never taken out of m_pending, so each connection gets the full list in the order
    // of the subscribe() calls.
    for (const auto& [filter, qos] : m_pending)
        doSubscribe(filter, quint8(qos));
}

void MqttClient::onDisconnected()
{
    qInfo().noquote() << MqttClientTag + "Disconnected from broker " + m_hostname;
    // The subscription objects are owned here and last for one connection; onConnected makes new
    // ones from m_pending.
    while (!m_subscriptions.isEmpty())
        delete m_subscriptions.takeFirst();
}

void MqttClient::doSubscribe(const qtmqtt::TopicFilter& filter, quint8 qos)
{
    qInfo().noquote() << MqttClientTag + QString("Subscribing to (qos=%1) : %2").arg(qos).arg(filter.filter());
    qtmqtt::Subscription* subscription = m_client->subscribe(filter, qos);
    if (!subscription) {
        // The filter stays in m_pending, so the next connection tries it again.
        emit error("Subscription to " + filter.filter() + " failed.");
        return;
    }
    m_subscriptions.append(subscription);
}

// Can be called at any time: without a connection the topic is only remembered, and onConnected
// subscribes to it later.
void MqttClient::subscribe(const QByteArray& topic, quint8 qos)
{
    const qtmqtt::TopicFilter filter(QString::fromUtf8(topic));
    m_pending.append({filter, qos});
    // Needed because onConnected has already gone through the list for this connection.
    if (m_client && m_client->state() == qtmqtt::Client::Connected)
        doSubscribe(filter, qos);
}

// Returns false also before the first connect(), where publish() returns true: a caller that keeps
// its data must learn that nothing was sent.
bool MqttClient::tryPublish(const QByteArray& data, const QByteArray& topic, quint8 qos, bool retain)
{
    if (debugOn())
        qDebug().noquote() << MqttClientTag + "Publishing to topic '" + QString::fromUtf8(topic) + "' with Qos = "
                              + QString::number(qos) + " and Retain = " + boolText(retain) + ":\n"
                              + QString::fromUtf8(data);
    return m_client && send(data, topic, qos, retain);
}

bool MqttClient::publish(const QByteArray& data, const QByteArray& topic, quint8 qos, bool retain)
{
    // Before the first connection there is nothing to count.
    if (!m_client || tryPublish(data, topic, qos, retain))
        return true;
    m_losses.add(QString::fromUtf8(topic), m_client.get());
    // A small refusal may still fit where a large reply did not; its own
    // loss is part of the one counted.
    if (isResponse(topic) && m_client->state() == qtmqtt::Client::Connected) {
        const QJsonObject answer{{"completed", false},
                                 {"data", QJsonValue::Null},
                                 {"error", "Reply not sent: " + qtmqtt::Losses::reason(m_client.get())}};
        // Goes through send() rather than publish(), so a refusal that fails too is neither
        // counted again nor answered with another refusal.
        send(QJsonDocument(answer).toJson(QJsonDocument::Indented), topic, 0, false);
    }
    return false;
}

bool MqttClient::send(const QByteArray& data, const QByteArray& topic, quint8 qos, bool retain)
{
    // A response is made while its request is handled, on the connection it
    // came in on: it goes back only to that broker, where its caller is.
    const std::string broker = isResponse(topic) ? m_client->brokerTag() : std::string();
    // The client returns -1 for a publication it did not take; any other number, 0 included,
    // counts as taken.
    return m_client->publish(qtmqtt::TopicName(QString::fromUtf8(topic)), data, qos, retain, broker) != -1;
}

void MqttClient::onReceived(const QByteArray& message, const qtmqtt::TopicName& topic)
{
    // Restarts the quiet span that leave() waits for, so a message arriving during a reconnection
    // postpones the departure, within LatestMs.
    m_received.start();
    // Payloads may carry settings with passwords: logged masked, never quoted
    // raw. Masking parses the payload: only when the line is written.
    if (debugOn())
        qDebug().noquote() << MqttClientTag + "Received on topic: " + topic.name() + "\n"
            + QString::fromStdString(::MQTT::loggablePayload(message.toStdString()));
    // Receivers get the payload as it came; the masking above is for the log line alone.
    emit received(message, topic.name().toUtf8());
}

void MqttClient::refuse(const QByteArray& topic, const QString& error)
{
    // An empty response topic marks a plain command: nobody waits on a topic of its own, so the
    // refusal goes out as a signal with both texts cut to an excerpt.
    const QByteArray response = responseTopic(topic);
    if (response.isEmpty()) {
        emit refused(qtmqtt::excerpt(QString::fromUtf8(topic)), qtmqtt::errorExcerpt(error));
        return;
    }
    const QJsonObject answer{{"completed", false}, {"data", QJsonValue::Null}, {"error", qtmqtt::errorExcerpt(error)}};
    // Uses publish(), so a refusal the client does not take is counted as a loss like any other
    // reply.
    publish(QJsonDocument(answer).toJson(QJsonDocument::Indented), response, 0, false);
}

void MqttClient::onRefused(const qtmqtt::TopicName& topic, const QString& reason)
{
    // A refused message is traffic from the broker as well and counts against the quiet that
    // leave() waits for.
    m_received.start();
    qWarning().noquote() << MqttClientTag + "Refused a message on topic " + topic.name() + ": " + reason;
    refuse(topic.name().toUtf8(), reason);
}

// Only a number arrives, without topics, so these messages can be logged but not answered one by
// one.
void MqttClient::onDropped(quint64 count)
{
    qWarning().noquote() << MqttClientTag
                                + QStringLiteral("Dropped %1 messages unanswered: too many were waiting").arg(count);
}

// Writes the detailed cause to the log, while the error signal carries one fixed sentence whatever
// the cause.
void MqttClient::onError(qtmqtt::Client::ClientError clientError)
{
    // The client's error value can also change back to NoError, which must not end the connection.
    if (clientError == qtmqtt::Client::NoError)
        return;
    const auto* c = m_client.get();
    QString text;
    switch (clientError) {
    case qtmqtt::Client::InvalidProtocolVersion:
        text = "Invalid protocol version: " + QString::number(c->protocolVersion()) + ". "
               + "Broker does not accept a connection using the " + "specified protocol version.";
        break;
    case qtmqtt::Client::IdRejected:
        text = "Id rejected: " + c->clientId() + ". " + "The client ID is malformed. This might be related to "
               + "its length.";
        break;
    case qtmqtt::Client::ServerUnavailable:
        text = "Server unavailable: " + c->hostname() + ":" + QString::number(c->port()) + ". "
               + "The network connection has been established, but the "
               + "service is unavailable on the broker side.";
        break;
    case qtmqtt::Client::BadUsernameOrPassword:
        text = QStringLiteral("Bad username or password. The data in the username or password is malformed.");
        break;
    case qtmqtt::Client::NotAuthorized:
        text = "Not authorized: " + c->clientId() + ". " + "The client is not authorized to connect.";
        break;
    case qtmqtt::Client::TransportInvalid:
        text = "Transport invalid: " + c->errorText() + ".";
        break;
    case qtmqtt::Client::ProtocolViolation:
        text = QStringLiteral("Protocol violation:The client encountered a protocol violation, and therefore "
                              "closed the connection.");
        break;
    default:
        text = QStringLiteral("Unknown error.");
        break;
    }
    qWarning().noquote() << MqttClientTag + text;
    emit error(QStringLiteral("Mqtt client error."));
    // The errors are not final: once the state turns Disconnected the retry timer starts, so even
    // a rejected login is tried again with the fields then in force.
    disconnect();
}

} // namespace manager
