#pragma once
// Stand-in for the GPS half until it lands: the four slots the engine wires
// to the GPS connection, which only log.
#include <QByteArray>
#include <QObject>
#include <QString>

namespace manager {
class MqttClient;
}

class Lotvar : public QObject {
    Q_OBJECT
public:
    explicit Lotvar(manager::MqttClient* client, QObject* parent = nullptr);

public slots:
    void onReceived(const QByteArray& data, const QByteArray& topic);
    void onConnected();
    void onDisconnected();
    void onError(const QString& text);

private:
    manager::MqttClient* m_client;
};
