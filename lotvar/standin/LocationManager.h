#pragma once
// Stand-in for the location half until it lands: the four slots the engine
// wires to the location connection, which only log.
#include <QByteArray>
#include <QObject>
#include <QString>

namespace manager {
class MqttClient;
}

class LocationManager : public QObject {
    Q_OBJECT
public:
    explicit LocationManager(manager::MqttClient* client, QObject* parent = nullptr);

public slots:
    void onReceived(const QByteArray& data, const QByteArray& topic);
    void onConnected();
    void onDisconnected();
    void onError(const QString& text);

private:
    manager::MqttClient* m_client;
};
