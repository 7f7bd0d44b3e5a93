#pragma once
// The location half's face to the engine: forwards the connection's four
// signals to the half's inner object, which owns everything else.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace manager {
class MqttClient;
}
class LocationManagerPrivate;

class LocationManager : public QObject {
    Q_OBJECT
public:
    explicit LocationManager(manager::MqttClient* client, QObject* parent = nullptr);
    ~LocationManager() override;

    // For tests and the engine's checks.
    LocationManagerPrivate& inner() { return *d; }

public slots:
    void onReceived(const QByteArray& data, const QByteArray& topic);
    void onConnected();
    void onDisconnected();
    void onError(const QString& e);

private:
    std::unique_ptr<LocationManagerPrivate> d;
};
