#include "qtmqtt/Inbox.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qtmqtt {

Inbox::Inbox(QObject* owner, std::function<void()> ready)
    : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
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
    m_events.push_back(std::move(event));
    if (m_wakePending)
        return;
    m_wakePending = true;
    const uint64_t one = 1;
    // Cannot fail short of a counter overflow, which one pending wake-up rules out.
    [[maybe_unused]] ssize_t n = write(m_fd, &one, sizeof one);
}

std::deque<Event> Inbox::take()
{
    uint64_t count;
    [[maybe_unused]] ssize_t n = read(m_fd, &count, sizeof count);
    std::lock_guard lock(m_mutex);
    m_wakePending = false;
    return std::exchange(m_events, {});
}

} // namespace qtmqtt
