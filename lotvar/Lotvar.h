#pragma once
// The GPS half of the location service: serves the GPS topics on its own
// broker connection. The engine forwards that connection's signals here.
#include <QByteArray>
#include <QObject>
#include <QString>

namespace manager {
class MqttClient;
}
class LotvarPrivate;

class Lotvar : public QObject {
    Q_OBJECT
public:
    explicit Lotvar(manager::MqttClient* client, QObject* parent = nullptr);
    ~Lotvar() override;

    // For tests: the repeat of the lost-signal warning (30000 ms).
    void setLostSignalRepeat(int ms);

public slots:
    void onReceived(const QByteArray& data, const QByteArray& topic);
    void onConnected();
    void onDisconnected();
    void onError(const QString& text);

private:
    LotvarPrivate* d;
};
