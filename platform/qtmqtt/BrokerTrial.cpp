#include "qtmqtt/BrokerTrial.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>

#include "qtmqtt/RegularQFile.h"

namespace qtmqtt {

namespace {

// The settings the file holds, or none when the rule refuses them: a
// damaged file is never put in force. Anything but a regular file in its
// place is named in the service's own log.
QJsonObject readSettings(const QString& path, const MQTT::KeptBroker::Block& block)
{
    QFile file;
    if (const RegularOpen opened = openRegular(file, path); opened.state == RegularFile::State::NotRegular) {
        qWarning().noquote() << "Kept broker settings refused: " + opened.problem;
        return {};
    }
    const std::optional<nlohmann::json> kept = MQTT::KeptBroker::read(path.toStdString(), block);
    return kept ? QJsonDocument::fromJson(QByteArray::fromStdString(kept->dump())).object() : QJsonObject();
}

} // namespace

BrokerTrial::BrokerTrial(QString goodFile, int boundMs, const MQTT::KeptBroker::Block& block, QObject* parent)
    : QObject(parent), m_file(std::move(goodFile)), m_good(readSettings(m_file, block))
{
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(boundMs);
    connect(&m_deadline, &QTimer::timeout, this, &BrokerTrial::onDeadline);
}

void BrokerTrial::trying(const QJsonObject& settings)
{
    m_attempting = true;
    if (settings == m_tried)
        return;  // a retry: the deadline stands
    m_deadline.stop();
    m_due = false;
    m_tried = {};
    // The good ones are on trial only in their turn after others gave way.
    const QJsonObject next = settings == m_good ? m_gaveWay : m_good;
    if (next.isEmpty() || next == settings)
        return;  // nothing else known to go to
    m_tried = settings;
    m_next = next;
    m_deadline.start();
}

void BrokerTrial::failed()
{
    m_attempting = false;
    if (m_due)
        expire();
}

QString BrokerTrial::confirmed(const QJsonObject& settings)
{
    m_deadline.stop();
    m_attempting = false;
    m_due = false;
    m_connected = true;
    m_tried = {};
    m_gaveWay = {};
    if (settings == m_good)
        return {};
    m_good = settings;
    const std::string why = MQTT::KeptBroker::write(
        m_file.toStdString(), nlohmann::json::parse(QJsonDocument(settings).toJson(QJsonDocument::Compact).toStdString()));
    if (why.empty())
        return {};
    return "Could not keep the broker settings that connected: " + QString::fromStdString(why);
}

QString BrokerTrial::reason(const QJsonObject& tried, const QJsonObject& next) const
{
    return QString("No connection to the broker %1:%2 within %3 ms: the broker settings are back to %4:%5")
        .arg(tried["host"].toString())
        .arg(tried["port"].toInt())
        .arg(boundMs())
        .arg(next["host"].toString())
        .arg(next["port"].toInt());
}

void BrokerTrial::onDeadline()
{
    if (m_tried.isEmpty())
        return;
    // An attempt under way may still connect: it decides.
    m_due = true;
    if (!m_attempting)
        expire();
}

void BrokerTrial::expire()
{
    const QJsonObject tried = std::exchange(m_tried, {});
    m_due = false;
    m_gaveWay = tried;
    emit expired(tried, m_next, !m_connected);
}

} // namespace qtmqtt
