#include "qtmqtt/BrokerTrial.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>

#include "qtmqtt/RegularQFile.h"

namespace qtmqtt {

namespace {

// Whether settings are a broker block a connection can be made with: a
// host, a port in range, and text for every other member.
bool usable(const QJsonObject& settings)
{
    const QJsonValue port = settings["port"];
    const double number = port.toDouble(-1);
    if (!settings["host"].isString() || settings["host"].toString().isEmpty() || !port.isDouble() || number < 1
        || number > 65535 || number != double(int(number)))
        return false;
    for (auto it = settings.begin(); it != settings.end(); ++it)
        if (it.key() != "port" && !it.value().isString())
            return false;
    return true;
}

// The settings a file holds, or none when it holds no usable broker block
// (4 KiB at most): a damaged file is never put in force.
QJsonObject readSettings(const QString& path)
{
    QFile file;
    if (const RegularOpen opened = openRegular(file, path); !opened) {
        if (opened.state == RegularFile::State::NotRegular)
            qWarning().noquote() << "Kept broker settings refused: " + opened.problem;
        return {};
    }
    const QJsonObject settings = QJsonDocument::fromJson(file.read(4096)).object();
    return usable(settings) ? settings : QJsonObject();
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
    m_tried = {};
    m_gaveWay = {};
    if (settings == m_good)
        return {};
    m_good = settings;
    QSaveFile file(m_file);
    if (file.open(QIODevice::WriteOnly) && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(QJsonDocument(settings).toJson(QJsonDocument::Compact)) >= 0 && file.commit())
        return {};
    return "Could not keep the broker settings that connected in " + m_file + ": " + file.errorString();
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
    emit expired(tried, m_next);
}

} // namespace qtmqtt
