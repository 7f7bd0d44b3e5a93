#pragma once
// The live position source: Qt Positioning's NMEA source in real-time mode
// reading the modem's NMEA port. Any port or source error deletes both and
// starts again 5000 ms later.
#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <memory>

class QNmeaPositionInfoSource;

class QtDataHandler : public QObject {
    Q_OBJECT
public:
    explicit QtDataHandler(const QString& portName, QObject* parent = nullptr);
    ~QtDataHandler() override;

    // A port name that names an existing file.
    bool isValid() const;
    void start();

signals:
    void positionUpdated(const QGeoPositionInfo& info);
    void lostGpsSignal();
    // start found no device to read: the handler stays idle.
    void noDevice();

private slots:
    void onDeviceError(QSerialPort::SerialPortError error);
    void onSourceError(QGeoPositionInfoSource::Error error);

private:
    // Deletes source and port and starts again later.
    void restartLater();

    QString m_portName;
    std::unique_ptr<QSerialPort> m_port;
    std::unique_ptr<QNmeaPositionInfoSource> m_source;
    // One restart pending at a time, however many errors one failure raises.
    QTimer m_restart;
};
