#include "standin/LocationManager.h"

#include "standin/HalfLog.h"

namespace {

const QString Tag = QStringLiteral("[LocationManager] ");

} // namespace

LocationManager::LocationManager(manager::MqttClient* client, QObject* parent) : QObject(parent), m_client(client)
{
}

void LocationManager::onReceived(const QByteArray& data, const QByteArray& topic)
{
    standin::logReceived(Tag, data, topic);
}

void LocationManager::onConnected()
{
    standin::logConnected(Tag);
}

void LocationManager::onDisconnected()
{
    standin::logDisconnected(Tag);
}

void LocationManager::onError(const QString& text)
{
    standin::logError(Tag, text);
}
