#pragma once
// The hand-over from Paho's threads to the thread owning a Client: events
// wait in a queue under a standard mutex (which ThreadSanitizer sees), and an
// eventfd read by a QSocketNotifier on the owner's thread wakes it once per
// batch. The notifier is a child of the owner and moves with it.
//
// Received messages are bounded in count and in the bytes they hold, and a
// payload past its bound is refused before it is copied: a flood or large
// payloads while the owner is busy cost a bounded amount of memory. A message
// not taken still reaches the owner, as a refusal naming its topic (its
// payload dropped), so that a request is answered. Refusals are bounded too;
// past that bound messages are only counted, and the count reaches the owner.
// Connection events (connect, loss, subscription results) are never refused.
#include <QByteArray>
#include <QObject>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class QSocketNotifier;

namespace qtmqtt {

struct Event {
    enum Kind { ConnectDone, ConnectFailed, ConnectionLost, Message, Refused, SubscribeDone, SubscribeFailed };
    Event(Kind kind, quint64 generation, int code = 0) : kind(kind), generation(generation), code(code) {}
    Kind kind;
    quint64 generation;
    int code = 0;               // failure code, the granted QoS, or why a message was refused
    quint64 subscription = 0;   // which subscription a result is for
    std::string topic;
    QByteArray payload;
    std::string text;           // a failed connection's cause, naming the broker
};

struct InboxLimits {
    size_t messages;      // received messages waiting
    size_t bytes;         // their topics and payloads
    size_t payloadBytes;  // one payload
    size_t refusals;      // refusals waiting
    size_t refusalBytes;  // their topics
    // The support library's bounds of a service's received commands.
    static InboxLimits standard();
};

class Inbox {
public:
    // ready runs on the owner's thread when events are waiting.
    Inbox(QObject* owner, std::function<void()> ready, InboxLimits limits = InboxLimits::standard());
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Any thread. A connection event, always queued.
    void push(Event event);
    // Any thread. A received message: queued, or refused with a reason
    // (MQTT::Inbox::Admission) when its payload is too large or the
    // messages waiting hold their bound.
    void pushMessage(quint64 generation, std::string topic, const char* payload, size_t size);

    // Owner's thread. Clears the wake-up and gives how many events wait: the
    // owner takes that many with next(); later ones come with a new wake-up.
    size_t wake();
    // The next event in order; empty when none waits.
    std::optional<Event> next();
    // Messages neither queued nor refused since the last call.
    quint64 takeDropped();

private:
    // With m_mutex held: queues the event, if any, and wakes the owner.
    void queue(std::optional<Event> event);

    const InboxLimits m_limits;
    int m_fd;
    QSocketNotifier* m_notifier;
    std::mutex m_mutex;
    std::deque<Event> m_events;
    size_t m_messages = 0;
    size_t m_bytes = 0;
    size_t m_refusals = 0;
    size_t m_refusalBytes = 0;
    quint64 m_dropped = 0;
    bool m_wakePending = false;
};

} // namespace qtmqtt
