/*
 * Counts refused publications and hands each run of them to a callback as one report: add() arms a
 * single-shot timer, whose timeout calls flush().
 */
#include "qtmqtt/Losses.h"

#include "qtmqtt/Client.h"

namespace qtmqtt {

Losses::Losses(Report report, int intervalMs, QObject* parent) : QObject(parent), m_report(std::move(report))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(intervalMs);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { flush(); });
}

QString Losses::reason(const Client* client)
{
    if (!client || client->state() != Client::Connected)
        return QStringLiteral("not connected to the broker");
    if (client->lastRefusalRepeated())
        return QString::fromStdString(MQTTOutbox::refusalText(MQTTOutbox::Result::Repeated, client->lastRefusalBytes()));
    return QStringLiteral("too many publications wait for the broker");
}

void Losses::add(const QString& topic, const Client* client)
{
    ++m_pending;
    ++m_total;
    m_lastTopic = topic;
    m_lastReason = reason(client);
    // A running timer is not restarted, so a steady flood cannot keep putting the report off.
    if (!m_timer.isActive())
        m_timer.start();
}

void Losses::flush(const Report& report)
{
    m_timer.stop();
    if (m_pending == 0)
        return;
    // Cleared before the call, so a loss added during the report counts towards the next run.
    const quint64 count = m_pending;
    m_pending = 0;
    if (const Report& to = report ? report : m_report)
        to(count, m_lastTopic, m_lastReason);
}

} // namespace qtmqtt
