#include "MQTT/BrokerTrial.h"

#include "MQTT/Schema.h"

namespace MQTT {

BrokerTrial::BrokerTrial(std::chrono::milliseconds bound, Undo undo) : m_bound(bound), m_undo(std::move(undo)) {}

BrokerTrial::~BrokerTrial()
{
    stop();
}

void BrokerTrial::trying(const Settings& settings)
{
    std::lock_guard lock(m_lock);
    if (m_stopped || !m_good)
        return;  // nothing to go back to: the first connection makes the good ones
    if (settings == *m_good) {
        m_tried.reset();
        m_undone.reset();
        m_deadline.stop();
        return;
    }
    if (m_tried == settings || m_undone == settings)
        return;  // a retry of the move on trial (its deadline stands), or of one undone
    m_undone.reset();
    m_tried = settings;
    m_deadline.start(static_cast<int>(m_bound.count()));
}

void BrokerTrial::confirmed(const Settings& settings)
{
    std::lock_guard lock(m_lock);
    m_good = settings;
    m_tried.reset();
    m_undone.reset();
    m_deadline.stop();
}

void BrokerTrial::remember(const Settings& good)
{
    std::lock_guard lock(m_lock);
    m_good = good;
}

std::optional<BrokerTrial::Settings> BrokerTrial::good() const
{
    std::lock_guard lock(m_lock);
    return m_good;
}

bool BrokerTrial::pending() const
{
    std::lock_guard lock(m_lock);
    return m_tried.has_value();
}

void BrokerTrial::stop()
{
    {
        std::lock_guard lock(m_lock);
        m_stopped = true;
        m_tried.reset();
    }
    m_deadline.stop();
    std::lock_guard undo(m_undoLock);  // one under way ends first
}

std::string BrokerTrial::reason(const Settings& tried, const Settings& good) const
{
    return "No connection to the broker " + maskedUrl(tried.value("url", "")) + " (base " + tried.value("base", "") +
           ") within " + std::to_string(m_bound.count()) + " ms: the broker settings are back to " +
           maskedUrl(good.value("url", "")) + " (base " + good.value("base", "") + ")";
}

void BrokerTrial::expired(void* self)
{
    static_cast<BrokerTrial*>(self)->expire();
}

void BrokerTrial::expire()
{
    std::lock_guard undo(m_undoLock);
    Settings tried, good;
    {
        std::lock_guard lock(m_lock);
        if (m_stopped || !m_tried || !m_good)
            return;  // confirmed or ended meanwhile
        tried = *m_tried;
        good = *m_good;
        m_undone = std::move(m_tried);
        m_tried.reset();
    }
    m_undo(tried, good);
}

} // namespace MQTT
