#pragma once
// MQTT 3.1.1 client for the Qt services over the Paho asynchronous library:
// the states, errors, signals and signal order of Qt's own MQTT client for
// the part of it our programs use. Paho works on threads of its own; every
// signal is delivered on the thread that owns this object, in the order Paho
// produced the events. Received messages wait for the owner within the
// support library's bounds (see Inbox): one not taken comes as
// messageRefused, never silently. Reconnecting is the owner's business;
// QoS 1/2 publications the broker never acknowledged (QoS 2: its PUBCOMP)
// when a connection ended go out again on the owner's next one, in the
// order they were made, ahead of newer ones; one that several connections
// in a row ended with unacknowledged (the broker does not take it) is given
// up and told (publicationGivenUp), and what was made after it goes on.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <deque>
#include <map>
#include <memory>

#include "MQTTOutbox.h"
#include "qtmqtt/Subscription.h"
#include "qtmqtt/Topic.h"

namespace qtmqtt {

class Inbox;
class Session;
struct Event;

class Client : public QObject {
    Q_OBJECT
public:
    enum ClientState { Disconnected = 0, Connecting = 1, Connected = 2 };
    Q_ENUM(ClientState)

    // 1 to 5 are the broker's CONNACK refusals.
    enum ClientError {
        NoError = 0,
        InvalidProtocolVersion = 1,
        IdRejected = 2,
        ServerUnavailable = 3,
        BadUsernameOrPassword = 4,
        NotAuthorized = 5,
        TransportInvalid = 256,
        ProtocolViolation = 257,
        UnknownError = 258,
    };
    Q_ENUM(ClientError)

    explicit Client(QObject* parent = nullptr);
    // A client that is connected or connecting goes as abortConnection() ends
    // it, without DISCONNECT: the broker publishes its will.
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connection settings; ignored unless Disconnected. They apply at the
    // next connectToHost().
    void setHostname(const QString& hostname);
    void setPort(quint16 port);
    void setUsername(const QString& username);
    void setPassword(const QString& password);
    // A random 23-character id until one is set.
    void setClientId(const QString& clientId);
    void setKeepAlive(quint16 seconds);
    void setCleanSession(bool cleanSession);
    // No will while the topic is empty.
    void setWillTopic(const QString& willTopic);
    void setWillMessage(const QByteArray& willMessage);
    void setWillQoS(quint8 willQoS);
    void setWillRetain(bool willRetain);
    // A connection on which the broker has acknowledged none of the
    // publications Paho holds for this long is ended (Disconnected with
    // TransportInvalid): a broker whose queue towards a client is full drops
    // its acknowledgements, and the publications they were for would hold
    // the broker's window for good. Applies at once; 10 s by default.
    void setAcknowledgementDeadline(int ms);

    QString hostname() const { return m_hostname; }
    quint16 port() const { return m_port; }
    QString clientId() const { return m_clientId; }
    // MQTT 3.1.1, always.
    int protocolVersion() const { return 4; }
    ClientState state() const { return m_state; }
    ClientError error() const { return m_error; }
    // What the last error was, naming the broker and the cause ("connection
    // refused by 127.0.0.1:1883"); empty without an error.
    QString errorText() const { return m_errorText; }

    // Starts an attempt (Connecting) unless one is running or the client is
    // connected. The error returns to NoError without a signal.
    void connectToHost();
    // Connected: an orderly DISCONNECT (the broker drops the will).
    // Connecting: the attempt ends.
    void disconnectFromHost();
    // Closes the transport at once without DISCONNECT, connected or not yet:
    // Disconnected with TransportInvalid; nothing of the old connection
    // reaches the object afterwards.
    void abortConnection();

    // Publishes the connection's will as an ordinary publication, for an
    // owner that leaves the broker in order (DISCONNECT makes the broker
    // drop the will): as publish(), and -1 when there is no will. It is the
    // connection's last publication: what is published after it (a status
    // made by a handler, a reply) is held apart and goes out on the next
    // connection, after what waits there from before and ahead of what is
    // made then; on another broker a reply is dropped (publicationsElsewhere).
    // The will itself is for this broker only.
    qint32 publishWill();
    // A subscription owned by the client, or null when not Connected or the
    // filter is invalid.
    Subscription* subscribe(const TopicFilter& topic, quint8 qos = 0);
    // The message id (0 for QoS 0), or -1 when not Connected, the topic is
    // invalid, qos is above 2 or the message is refused (the queue of those
    // waiting for their turn is full, or the library refuses it). No more
    // QoS 1/2 messages than the broker takes unacknowledged (20) are handed
    // to the library at once; one that waits its turn gets a positive id of
    // its own in place of the wire's.
    // broker: the brokerTag() of the connection the publication is for (a
    // reply: the one its request came in on); empty: any. One for another
    // broker than the next connection's is dropped when that one comes up
    // (publicationsElsewhere), so a reply never reaches a broker its caller
    // is not on.
    qint32 publish(const TopicName& topic, const QByteArray& message = QByteArray(), quint8 qos = 0,
                   bool retain = false, const std::string& broker = {});
    // What tells the broker of the connection, under way or last made, from
    // another: its host, port and user (never the password).
    std::string brokerTag() const;
    // Publications taken that the library has not finished (written at QoS
    // 0, acknowledged above), those waiting for the next connection
    // included, but not those held after the will (see publishWill): once
    // the will is published, 0 means it has gone out with all before it.
    size_t publicationsPending() const;
    // Publications given up since construction (see publicationGivenUp).
    quint64 publicationsGivenUp() const;
    // Whether the last publish() that gave -1 while Connected was refused
    // because the same publication was given up before (on another broker
    // it goes again at once, on the same one after
    // MQTTOutbox::DefaultOfferAgainAfter, a retained one offered by the
    // client itself, and it goes out at once once it changes).
    bool lastRefusalRepeated() const { return m_lastRefusalRepeated; }
    // The size (topic and payload) of that publication.
    quint64 lastRefusalBytes() const { return m_lastRefusalBytes; }
    // Holds the calling thread until the broker has acknowledged every
    // publication of the connection (QoS 0: written), at most timeoutMs;
    // for a last publication before an orderly disconnect. False when some
    // are still out, or the client is not Connected.
    bool waitSettled(int timeoutMs);

signals:
    void stateChanged(qtmqtt::Client::ClientState state);
    void errorChanged(qtmqtt::Client::ClientError error);
    void connected();
    void disconnected();
    void messageReceived(const QByteArray& message, const qtmqtt::TopicName& topic);
    // A message that was not taken: its payload is past the bound
    // (MQTT::MaxPayloadBytes) or the messages waiting for the owner hold
    // theirs (MQTT::Inbox's count and bytes of one lane). reason is the
    // support library's refusal text; the payload is gone.
    void messageRefused(const qtmqtt::TopicName& topic, const QString& reason);
    // Messages past the refusals' own bound, of which only the count is kept.
    void messagesDropped(quint64 count);
    // Publications for another broker's callers, dropped when a connection
    // to this one came up.
    void publicationsElsewhere(quint64 count);
    // A publication several connections in a row ended with unacknowledged
    // was given up (see MQTTOutbox): told once a connection is up again, so
    // that a report of it can go out. bytes: its topic and payload. It is
    // not sent again in the same form for a while: publish() refuses it
    // (lastRefusalRepeated) until it is due again (see MQTTOutbox) or its
    // topic is published with another payload.
    void publicationGivenUp(const QString& topic, quint64 bytes);

private:
    qint32 take(MQTTOutbox::Item item);
    // Hands what was held after the last connection's will to the outbox of
    // the one now up; returns how many were for another broker (dropped).
    quint64 releaseHeld();
    void deliver();
    // Ends a connection the broker no longer acknowledges on (see
    // setAcknowledgementDeadline).
    void checkStall();
    void handle(Event& event);
    // Ends the Paho side of the current connection; its late events are dropped.
    void endSession(bool abort);
    // The connection's subscriptions turn Unsubscribed (refused ones stay Error).
    void closeSubscriptions();
    void setState(ClientState state);
    void setError(ClientError error, const QString& text = {});
    bool disconnectedOnly() const { return m_state == Disconnected; }

    QString m_hostname;
    quint16 m_port = 1883;
    QString m_username;
    QString m_password;
    QString m_clientId;
    quint16 m_keepAlive = 60;
    bool m_cleanSession = true;
    QString m_willTopic;
    QByteArray m_willMessage;
    quint8 m_willQoS = 0;
    bool m_willRetain = false;

    ClientState m_state = Disconnected;
    int m_ackDeadlineMs = 10000;
    QTimer* m_stallCheck = nullptr;  // runs while Connected
    ClientError m_error = NoError;
    QString m_errorText;
    bool m_lastRefusalRepeated = false;
    quint64 m_lastRefusalBytes = 0;

    std::unique_ptr<Inbox> m_inbox;
    // Counts sessions; events carry the number of the session they came from.
    quint64 m_generation = 0;
    // Outlives the sessions; hands publications to the current one, which
    // Paho's threads read too (set before it starts, cleared before it goes).
    std::unique_ptr<MQTTOutbox> m_outbox;
    // Set once the will went out as the connection's last publication; what
    // is published then waits here, bounded as the outbox's queue is.
    bool m_willPublished = false;
    std::deque<MQTTOutbox::Item> m_held;
    size_t m_heldBytes = 0;
    quint32 m_lastHeld = 0;
    std::atomic<Session*> m_sender{nullptr};
    std::unique_ptr<Session> m_session;
    quint64 m_lastSubscription = 0;
    std::map<quint64, QPointer<Subscription>> m_subscriptions;
};

} // namespace qtmqtt
