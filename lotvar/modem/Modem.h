#pragma once
// The base of the modem drivers: what they report while a modem is brought
// from plugged in to GNSS receiver running.
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <functional>

namespace modem {

class Modem : public QObject {
    Q_OBJECT
public:
    struct Data {
        QString imei;
        QString firmware;
        bool hasAssisted = false;
    };
    static const Data EmptyData;

    explicit Modem(QObject* parent = nullptr);

signals:
    void started();
    void imei(const QString& imei);
    void firmware(const QString& firmware);
    void hasAssisted();
    void initSuccess();
    void initFailure();
    void errorOccured(QSerialPort::SerialPortError error);

public slots:
    virtual void start() = 0;
    virtual void initialize() = 0;
};

// The drivers' waits are in seconds of this many milliseconds (1000; tests
// shrink it). A wait ends early, returning false, when the thread is asked
// to stop (QThread::requestInterruption).
void setSecondMillis(int millis);
bool wait(double seconds);
bool interrupted();

// The device path a driver opens for a table path: the path itself, unless
// a resolver was set (a test bed's own device nodes).
QString devicePath(const QString& path);
void setDevicePathResolver(std::function<QString(const QString&)> resolver);

} // namespace modem
