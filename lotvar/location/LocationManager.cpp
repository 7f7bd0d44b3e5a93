/*
 * Forwards each slot call unchanged to the inner object, which the unique_ptr alone owns.
 */
#include "location/LocationManager.h"

#include "location/LocationManagerPrivate.h"

LocationManager::LocationManager(manager::MqttClient* client, QObject* parent)
    : QObject(parent), d(std::make_unique<LocationManagerPrivate>(client))
{
}

// Defaulted here, where LocationManagerPrivate is a complete type, as unique_ptr needs to delete
// it.
LocationManager::~LocationManager() = default;

void LocationManager::onReceived(const QByteArray& data, const QByteArray& topic)
{
    d->onReceived(data, topic);
}

void LocationManager::onConnected()
{
    d->onConnected();
}

void LocationManager::onDisconnected()
{
    d->onDisconnected();
}

void LocationManager::onError(const QString& e)
{
    d->onError(e);
}
