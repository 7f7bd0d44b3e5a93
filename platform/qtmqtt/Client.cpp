#include "qtmqtt/Client.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "MQTT/Inbox.h"
#include "qtmqtt/Inbox.h"
#include "qtmqtt/Session.h"

namespace qtmqtt {

namespace {

// Queued connections need the argument types registered at run time.
void registerTypes()
{
    static const bool done = [] {
        qRegisterMetaType<Client::ClientState>();
        qRegisterMetaType<Client::ClientError>();
        qRegisterMetaType<Subscription::SubscriptionState>();
        qRegisterMetaType<TopicName>();
        qRegisterMetaType<TopicFilter>();
        return true;
    }();
    Q_UNUSED(done);
}

QString randomClientId()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
    QString id;
    for (int i = 0; i < 23; ++i)
        id += QLatin1Char(alphabet[pick(random)]);
    return id;
}

std::string text(const QString& s)
{
    return s.toStdString();
}

// A CONNACK refusal 1-5 gives the error of that number. Paho reports refused,
// failed or lost sockets, a missing CONNACK and a malformed packet alike as
// a plain failure: the transport's fault.
Client::ClientError errorForConnectFailure(int pahoCode)
{
    if (pahoCode >= Client::InvalidProtocolVersion && pahoCode <= Client::NotAuthorized)
        return static_cast<Client::ClientError>(pahoCode);
    if (pahoCode == MQTTASYNC_FAILURE || pahoCode == MQTTASYNC_DISCONNECTED)
        return Client::TransportInvalid;
    return Client::UnknownError;
}

} // namespace

Client::Client(QObject* parent) : QObject(parent), m_clientId(randomClientId())
{
    registerTypes();
    m_inbox = std::make_unique<Inbox>(this, [this] { deliver(); });
    m_outbox = std::make_unique<MQTTOutbox>([this](const MQTTOutbox::Item& item, int& messageId) {
        if (Session* session = m_sender.load())
            return session->send(item, messageId);
        // The session is going: this one waits for the next with the others.
        m_outbox->down();
        return false;
    });
    m_stallCheck = new QTimer(this);
    m_stallCheck->setInterval(1000);
    connect(m_stallCheck, &QTimer::timeout, this, [this] {
        // A retained publication given up goes again once its time has come.
        m_outbox->offerAgain();
        checkStall();
    });
}

Client::~Client()
{
    endSession(true);
}

void Client::setHostname(const QString& hostname)
{
    if (disconnectedOnly())
        m_hostname = hostname;
}

void Client::setPort(quint16 port)
{
    if (disconnectedOnly())
        m_port = port;
}

void Client::setUsername(const QString& username)
{
    if (disconnectedOnly())
        m_username = username;
}

void Client::setPassword(const QString& password)
{
    if (disconnectedOnly())
        m_password = password;
}

void Client::setClientId(const QString& clientId)
{
    if (disconnectedOnly())
        m_clientId = clientId;
}

void Client::setKeepAlive(quint16 seconds)
{
    if (disconnectedOnly())
        m_keepAlive = seconds;
}

void Client::setCleanSession(bool cleanSession)
{
    if (disconnectedOnly())
        m_cleanSession = cleanSession;
}

void Client::setWillTopic(const QString& willTopic)
{
    if (disconnectedOnly())
        m_willTopic = willTopic;
}

void Client::setWillMessage(const QByteArray& willMessage)
{
    if (disconnectedOnly())
        m_willMessage = willMessage;
}

void Client::setWillQoS(quint8 willQoS)
{
    if (disconnectedOnly())
        m_willQoS = willQoS;
}

void Client::setWillRetain(bool willRetain)
{
    if (disconnectedOnly())
        m_willRetain = willRetain;
}

void Client::setAcknowledgementDeadline(int ms)
{
    m_ackDeadlineMs = std::max(1, ms);
    m_stallCheck->setInterval(std::min(1000, m_ackDeadlineMs));
}

void Client::checkStall()
{
    if (m_state != Connected || !m_session)
        return;
    const auto since = m_session->stalledSince();
    const auto now = std::chrono::steady_clock::now();
    // Longer for publications that already lost a connection (see MQTTOutbox::stallDeadline).
    const auto deadline = m_outbox->stallDeadline(std::chrono::milliseconds(m_ackDeadlineMs));
    if (since == std::chrono::steady_clock::time_point::max() || now - since < deadline)
        return;
    endSession(false);
    closeSubscriptions();
    setState(Disconnected);
    setError(TransportInvalid, "connection to " + m_hostname + ":" + QString::number(m_port)
                                   + " stalled: the broker acknowledged nothing and took no byte for "
                                   + QString::number(deadline.count()) + " ms");
}

void Client::connectToHost()
{
    if (m_state != Disconnected)
        return;
    m_error = NoError;
    m_errorText.clear();
    SessionOptions options;
    options.hostname = text(m_hostname);
    options.port = m_port;
    options.clientId = text(m_clientId);
    options.username = text(m_username);
    options.password = text(m_password);
    options.keepAlive = m_keepAlive;
    options.cleanSession = m_cleanSession;
    options.willTopic = text(m_willTopic);
    options.willMessage = m_willMessage.toStdString();
    options.willQoS = m_willQoS;
    options.willRetain = m_willRetain;
    options.broker = brokerTag();
    m_session = std::make_unique<Session>(options, *m_inbox, *m_outbox, ++m_generation);
    m_sender = m_session.get();
    // A refusal on the spot is reported like any failed attempt, after the
    // caller has seen Connecting.
    if (!m_session->start())
        m_inbox->push({Event::ConnectFailed, m_generation, MQTTASYNC_FAILURE});
    setState(Connecting);
}

void Client::disconnectFromHost()
{
    if (m_state == Disconnected)
        return;
    // In order: the broker reads what was written before the disconnect.
    if (m_state == Connected && publicationsPending() == 0)
        m_outbox->confirmWritten();
    endSession(false);
    closeSubscriptions();
    setState(Disconnected);
}

void Client::abortConnection()
{
    if (m_state == Disconnected)
        return;
    endSession(true);
    closeSubscriptions();
    setState(Disconnected);
    setError(TransportInvalid, "connection to " + m_hostname + ":" + QString::number(m_port) + " cut");
}

bool Client::waitSettled(int timeoutMs)
{
    // Paho's threads settle the publications: no event of ours is needed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_state == Connected && m_session && publicationsPending() > 0) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_state == Connected && m_session;
}

Subscription* Client::subscribe(const TopicFilter& topic, quint8 qos)
{
    if (m_state != Connected || !topic.isValid() || qos > 2)
        return nullptr;
    const quint64 id = ++m_lastSubscription;
    if (!m_session->subscribe(text(topic.filter()), qos, id))
        return nullptr;
    auto* subscription = new Subscription(topic, qos, this);
    m_subscriptions.emplace(id, subscription);
    return subscription;
}

std::string Client::brokerTag() const
{
    return MQTT::brokerTag(text(m_hostname) + ':' + std::to_string(m_port), text(m_username));
}

qint32 Client::publish(const TopicName& topic, const QByteArray& message, quint8 qos, bool retain,
                       const std::string& broker)
{
    if (m_state != Connected || !topic.isValid() || qos > 2)
        return -1;
    return take({0, text(topic.name()), std::string(message.constData(), static_cast<size_t>(message.size())), qos,
                 retain, broker});
}

qint32 Client::take(MQTTOutbox::Item item)
{
    const int qos = item.qos;
    const quint64 bytes = item.bytes();
    if (m_willPublished) {
        // After the will: held for the next connection, within the queue's bounds.
        if (m_held.size() >= MQTTOutbox::DefaultQueueMessages
            || m_heldBytes + item.bytes() > MQTTOutbox::DefaultQueueBytes)
            return -1;
        m_heldBytes += item.bytes();
        m_held.push_back(std::move(item));
        return qos == 0 ? 0 : static_cast<qint32>(++m_lastHeld % 65535) + 1;
    }
    int id = 0;
    uint64_t seq = 0;
    const MQTTOutbox::Result result = m_outbox->publish(std::move(item), &id, &seq);
    m_lastRefusalRepeated = result == MQTTOutbox::Result::Repeated;
    m_lastRefusalBytes = bytes;
    if (result != MQTTOutbox::Result::Taken)
        return -1;
    if (qos == 0)
        return 0;
    return id > 0 ? id : static_cast<qint32>(seq % 65535) + 1;  // else waits its turn
}

qint32 Client::publishWill()
{
    // The will's settings change only while Disconnected: the connection's.
    if (m_willTopic.isEmpty() || m_state != Connected)
        return -1;
    // Tagged: should the connection end before the broker took it, it is
    // never published on another broker.
    const qint32 id = take({0, text(m_willTopic), m_willMessage.toStdString(), m_willQoS, m_willRetain, brokerTag()});
    if (id >= 0)
        m_willPublished = true;
    return id;
}

quint64 Client::releaseHeld()
{
    m_willPublished = false;
    m_heldBytes = 0;
    quint64 elsewhere = 0;
    for (auto held = std::exchange(m_held, {}); auto& item : held) {
        if (m_outbox->publish(std::move(item)) == MQTTOutbox::Result::Elsewhere)
            ++elsewhere;
    }
    return elsewhere;
}

size_t Client::publicationsPending() const
{
    return m_outbox->queued() + m_outbox->inFlight();
}

quint64 Client::publicationsGivenUp() const
{
    return m_outbox->givenUp();
}

void Client::deliver()
{
    QPointer<Client> self(this);
    // Those waiting now, one at a time: each counts against the inbox's bound
    // until taken, and a flood arriving meanwhile waits for the next turn.
    for (size_t waiting = m_inbox->wake(); waiting > 0; --waiting) {
        std::optional<Event> event = m_inbox->next();
        if (!event)
            break;
        if (event->generation == m_generation && m_session)
            handle(*event);
        // An owner's slot may delete the client or end the connection.
        if (!self)
            return;
    }
    if (const quint64 dropped = m_inbox->takeDropped())
        emit messagesDropped(dropped);
}

void Client::handle(Event& event)
{
    switch (event.kind) {
    case Event::ConnectDone: {
        // Ahead of what the owner publishes once it hears of the connection.
        const quint64 elsewhere = releaseHeld() + static_cast<quint64>(std::max(event.code, 0));
        setState(Connected);
        if (elsewhere > 0)
            emit publicationsElsewhere(elsewhere);
        // The connection can carry a report of what was given up.
        // One the owner hears of while the connection goes (a handler
        // ends it) waits for the next connection, not lost.
        QPointer<Client> self(this);
        std::vector<MQTTOutbox::GivenUp> reports = m_outbox->takeGivenUp();
        for (auto it = reports.begin(); it != reports.end(); ++it) {
            if (!self)
                break;
            if (m_state != Connected) {
                m_outbox->putBackGivenUp({it, reports.end()});
                break;
            }
            emit publicationGivenUp(QString::fromStdString(it->topic), it->bytes);
        }
        break;
    }
    case Event::ConnectFailed:
        endSession(false);
        closeSubscriptions();
        setState(Disconnected);
        setError(errorForConnectFailure(event.code), QString::fromStdString(event.text));
        break;
    case Event::ConnectionLost:
        endSession(false);
        closeSubscriptions();
        setState(Disconnected);
        setError(TransportInvalid, "connection to " + m_hostname + ":" + QString::number(m_port) + " lost");
        break;
    case Event::Message:
        emit messageReceived(std::exchange(event.payload, {}), TopicName(QString::fromStdString(event.topic)));
        break;
    case Event::Refused:
        emit messageRefused(TopicName(QString::fromStdString(event.topic)),
                            QString::fromLatin1(MQTT::Inbox::refusal(MQTT::Inbox::Admission(event.code))));
        break;
    case Event::SubscribeDone:
    case Event::SubscribeFailed: {
        auto it = m_subscriptions.find(event.subscription);
        if (it == m_subscriptions.end())
            break;
        Subscription* subscription = it->second;
        if (!subscription)
            break;
        if (event.kind == Event::SubscribeDone)
            subscription->setGranted(static_cast<quint8>(event.code));
        subscription->setState(event.kind == Event::SubscribeDone ? Subscription::Subscribed : Subscription::Error);
        break;
    }
    }
}

void Client::endSession(bool abort)
{
    ++m_generation;
    m_sender = nullptr;
    if (m_session && abort)
        m_session->cut();
    // No callback of the session runs after this: the outbox is taken down
    // once nothing can hand it to the session that goes. What Paho held
    // unacknowledged goes back to the head of the queue for the next one.
    m_session.reset();
    m_outbox->down();
}

void Client::closeSubscriptions()
{
    auto open = std::exchange(m_subscriptions, {});
    for (auto& [id, subscription] : open) {
        if (subscription && subscription->state() != Subscription::Error)
            subscription->setState(Subscription::Unsubscribed);
    }
}

void Client::setState(ClientState state)
{
    if (m_state == state)
        return;
    m_state = state;
    if (state == Connected)
        m_stallCheck->start();
    else
        m_stallCheck->stop();
    emit stateChanged(state);
    if (state == Connected)
        emit connected();
    else if (state == Disconnected)
        emit disconnected();
}

void Client::setError(ClientError error, const QString& text)
{
    // A new cause of the same error is told too.
    if (m_error == error && m_errorText == text)
        return;
    m_error = error;
    m_errorText = text;
    emit errorChanged(error);
}

Subscription::Subscription(const TopicFilter& topic, quint8 qos, Client* owner)
    : QObject(owner), m_topic(topic), m_qos(qos)
{
}

void Subscription::setState(SubscriptionState state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

} // namespace qtmqtt
