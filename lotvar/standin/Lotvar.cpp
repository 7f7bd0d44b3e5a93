#include "standin/Lotvar.h"

#include "standin/HalfLog.h"

namespace {

const QString Tag = QStringLiteral("[Lotvar] ");

} // namespace

Lotvar::Lotvar(manager::MqttClient* client, QObject* parent) : QObject(parent), m_client(client)
{
}

void Lotvar::onReceived(const QByteArray& data, const QByteArray& topic)
{
    standin::logReceived(Tag, data, topic);
}

void Lotvar::onConnected()
{
    standin::logConnected(Tag);
}

void Lotvar::onDisconnected()
{
    standin::logDisconnected(Tag);
}

void Lotvar::onError(const QString& text)
{
    standin::logError(Tag, text);
}
