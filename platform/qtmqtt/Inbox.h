#pragma once
// The hand-over from Paho's threads to the thread owning a Client: events
// wait in a queue under a standard mutex (which ThreadSanitizer sees), and an
// eventfd read by a QSocketNotifier on the owner's thread wakes it once per
// batch. The notifier is a child of the owner and moves with it.
#include <QObject>

#include <deque>
#include <functional>
#include <mutex>
#include <string>

class QSocketNotifier;

namespace qtmqtt {

struct Event {
    enum Kind { ConnectDone, ConnectFailed, ConnectionLost, Message, SubscribeDone, SubscribeFailed };
    Event(Kind kind, quint64 generation, int code = 0) : kind(kind), generation(generation), code(code) {}
    Kind kind;
    quint64 generation;
    int code = 0;               // failure code, or the granted QoS
    quint64 subscription = 0;   // which subscription a result is for
    std::string topic;
    std::string payload;
};

class Inbox {
public:
    // ready runs on the owner's thread when events are waiting.
    Inbox(QObject* owner, std::function<void()> ready);
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Any thread.
    void push(Event event);
    // Owner's thread: everything queued so far, in order.
    std::deque<Event> take();

private:
    int m_fd;
    QSocketNotifier* m_notifier;
    std::mutex m_mutex;
    std::deque<Event> m_events;
    bool m_wakePending = false;
};

} // namespace qtmqtt
