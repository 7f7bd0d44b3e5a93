#include "Lotvar.h"

#include "LotvarPrivate.h"

Lotvar::Lotvar(manager::MqttClient* client, QObject* parent) : QObject(parent), d(new LotvarPrivate(client))
{
}

Lotvar::~Lotvar()
{
    delete d;
}

void Lotvar::setLostSignalRepeat(int ms)
{
    d->setLostSignalRepeat(ms);
}

void Lotvar::onReceived(const QByteArray& data, const QByteArray& topic)
{
    d->onReceived(data, topic);
}

void Lotvar::onConnected()
{
    d->onConnected();
}

void Lotvar::onDisconnected()
{
    d->onDisconnected();
}

void Lotvar::onError(const QString& text)
{
    d->onError(text);
}
