#include "qtmqtt/Inbox.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

#include "MQTT/Inbox.h"
#include "MQTTOutbox.h"

namespace qtmqtt {

InboxLimits InboxLimits::standard()
{
    // One lane of the support library's inbox. Refusals hold only topics,
    // which a megabyte fits many times over; as many wait as answers fit the
    // client's outbox, so none is dropped while its answer could still go out.
    return {MQTT::Inbox::DefaultCapacity, MQTT::Inbox::DefaultBytes, MQTT::MaxPayloadBytes,
            MQTTOutbox::DefaultQueueMessages, size_t(1) << 20};
}

Inbox::Inbox(QObject* owner, std::function<void()> ready, InboxLimits limits)
    : m_limits(limits), m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_fd < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, owner);
    QObject::connect(m_notifier, &QSocketNotifier::activated, owner, [ready = std::move(ready)] { ready(); });
}

Inbox::~Inbox()
{
    delete m_notifier;
    close(m_fd);
}

void Inbox::push(Event event)
{
    std::lock_guard lock(m_mutex);
    queue(std::move(event));
}

void Inbox::pushMessage(quint64 generation, std::string topic, const char* payload, size_t size)
{
    using Admission = MQTT::Inbox::Admission;
    const bool tooLarge = size > m_limits.payloadBytes;
    Event event{tooLarge ? Event::Refused : Event::Message, generation, tooLarge ? int(Admission::TooLarge) : 0};
    event.topic = std::move(topic);
    // Copied before the lock, and only when within its bound.
    if (!tooLarge)
        event.payload = QByteArray(payload, int(size));
    std::lock_guard lock(m_mutex);
    if (event.kind == Event::Message) {
        const size_t bytes = event.topic.size() + size_t(event.payload.size());
        if (m_messages < m_limits.messages && m_bytes + bytes <= m_limits.bytes) {
            ++m_messages;
            m_bytes += bytes;
            return queue(std::move(event));
        }
        event.kind = Event::Refused;
        event.code = int(Admission::Full);
        event.payload.clear();
    }
    if (m_refusals < m_limits.refusals && m_refusalBytes + event.topic.size() <= m_limits.refusalBytes) {
        ++m_refusals;
        m_refusalBytes += event.topic.size();
        return queue(std::move(event));
    }
    ++m_dropped;
    queue(std::nullopt);
}

void Inbox::queue(std::optional<Event> event)
{
    if (event)
        m_events.push_back(std::move(*event));
    if (m_wakePending)
        return;
    m_wakePending = true;
    // Cannot fail short of a counter overflow, which one pending wake-up rules
    // out. glibc's eventfd calls skip a preloaded read()/write() wrapper (the
    // run's USB test bed has one).
    eventfd_write(m_fd, 1);
}

size_t Inbox::wake()
{
    eventfd_t count;
    eventfd_read(m_fd, &count);
    std::lock_guard lock(m_mutex);
    m_wakePending = false;
    return m_events.size();
}

std::optional<Event> Inbox::next()
{
    std::lock_guard lock(m_mutex);
    if (m_events.empty())
        return std::nullopt;
    Event event = std::move(m_events.front());
    m_events.pop_front();
    if (event.kind == Event::Message) {
        --m_messages;
        m_bytes -= event.topic.size() + size_t(event.payload.size());
    } else if (event.kind == Event::Refused) {
        --m_refusals;
        m_refusalBytes -= event.topic.size();
    }
    return event;
}

quint64 Inbox::takeDropped()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_dropped, 0);
}

} // namespace qtmqtt
