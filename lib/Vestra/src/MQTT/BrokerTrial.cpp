#include "MQTT/BrokerTrial.h"

#include "MQTT/KeptBroker.h"

namespace MQTT {

BrokerTrial::BrokerTrial(std::chrono::milliseconds bound, Undo undo) : m_bound(bound), m_undo(std::move(undo)) {}

BrokerTrial::~BrokerTrial()
{
    stop();
}

void BrokerTrial::keepIn(std::string file, const KeptBroker::Block& block)
{
    std::optional<Settings> kept = KeptBroker::read(file, block);
    std::lock_guard lock(m_lock);
    m_file = std::move(file);
    if (!m_good)
        m_good = std::move(kept);
}

void BrokerTrial::trying(const Settings& settings)
{
    std::lock_guard lock(m_lock);
    if (m_stopped || !m_good)
        return;  // nothing to go back to: the first connection makes the good ones
    if (m_tried == settings || m_undone == settings)
        return;  // a retry of the settings on trial (their deadline stands), or of those undone
    m_undone.reset();
    // Once something connected the good ones are never on trial; before,
    // they take turns with the others.
    if (settings == *m_good && (m_connected || !m_other)) {
        m_tried.reset();
        m_deadline.stop();
        return;
    }
    m_tried = settings;
    m_deadline.start(static_cast<int>(m_bound.count()));
}

std::string BrokerTrial::confirmed(const Settings& settings)
{
    std::string file;
    {
        std::lock_guard lock(m_lock);
        const bool known = m_good == settings;
        m_good = settings;
        m_connected = true;
        m_tried.reset();
        m_undone.reset();
        m_other.reset();
        m_deadline.stop();
        if (known || m_file.empty())
            return {};
        file = m_file;
    }
    const std::string why = KeptBroker::write(file, settings);
    return why.empty() ? why : "The broker settings that connected were not kept: " + why;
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

bool BrokerTrial::undoDue(const Settings& tried, const Settings& inForce) const
{
    std::lock_guard lock(m_lock);
    return !m_stopped && m_undone == tried && inForce == tried;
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

std::string BrokerTrial::reason(const Settings& tried, const Settings& back) const
{
    return "No connection to the broker " + maskedUrl(tried.value("url", "")) + " (base " + tried.value("base", "") +
           ") within " + std::to_string(m_bound.count()) + " ms: the broker settings are back to " +
           maskedUrl(back.value("url", "")) + " (base " + back.value("base", "") + ")";
}

void BrokerTrial::expired(void* self)
{
    static_cast<BrokerTrial*>(self)->expire();
}

void BrokerTrial::expire()
{
    std::lock_guard undo(m_undoLock);
    Settings tried, back;
    PutBack put = PutBack::InForceAndFile;
    {
        std::lock_guard lock(m_lock);
        if (m_stopped || !m_tried || !m_good)
            return;  // confirmed or ended meanwhile
        tried = *m_tried;
        if (!m_connected)
            put = PutBack::InForce;  // a fallback at start
        if (tried == *m_good) {
            back = *m_other;  // only tried while others take turns with them
        } else {
            back = *m_good;
            if (!m_connected)
                m_other = tried;  // nothing connected yet: they get their turn again
        }
        m_undone = std::move(m_tried);
        m_tried.reset();
    }
    m_undo(tried, back, put);
}

} // namespace MQTT
