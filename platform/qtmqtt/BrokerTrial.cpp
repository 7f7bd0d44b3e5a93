#include "qtmqtt/BrokerTrial.h"

#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

namespace qtmqtt {

namespace {

// The settings a file holds, or none when it holds no object (4 KiB at most).
QJsonObject readSettings(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.read(4096)).object();
}

} // namespace

BrokerTrial::BrokerTrial(QString goodFile, int boundMs, QObject* parent)
    : QObject(parent), m_file(std::move(goodFile)), m_good(readSettings(m_file))
{
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(boundMs);
    connect(&m_deadline, &QTimer::timeout, this, &BrokerTrial::onDeadline);
}

void BrokerTrial::trying(const QJsonObject& settings)
{
    if (m_good.isEmpty())
        return;  // nothing to go back to: the first connection makes the good ones
    if (settings == m_good) {
        m_tried = {};
        m_undone = {};
        m_deadline.stop();
        return;
    }
    if (settings == m_tried || settings == m_undone)
        return;  // a retry of the settings on trial (their deadline stands), or of those undone
    m_undone = {};
    m_tried = settings;
    m_deadline.start();
}

QString BrokerTrial::confirmed(const QJsonObject& settings)
{
    m_deadline.stop();
    m_tried = {};
    m_undone = {};
    if (settings == m_good)
        return {};
    m_good = settings;
    QSaveFile file(m_file);
    if (file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(QJsonDocument(settings).toJson(QJsonDocument::Compact)) >= 0 && file.commit())
        return {};
    return "Could not keep the broker settings that connected in " + m_file + ": " + file.errorString();
}

QString BrokerTrial::reason(const QJsonObject& tried, const QJsonObject& good) const
{
    return QString("No connection to the broker %1:%2 within %3 ms: the broker settings are back to %4:%5")
        .arg(tried["host"].toString())
        .arg(tried["port"].toInt())
        .arg(boundMs())
        .arg(good["host"].toString())
        .arg(good["port"].toInt());
}

void BrokerTrial::onDeadline()
{
    if (m_tried.isEmpty())
        return;
    const QJsonObject tried = m_tried;
    m_undone = m_tried;
    m_tried = {};
    emit expired(tried, m_good);
}

} // namespace qtmqtt
