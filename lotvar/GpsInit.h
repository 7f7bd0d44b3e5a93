#pragma once
// Brings the vehicle modem's GNSS receiver into service: refreshes the
// assistance file on every broker connection, then watches for supported
// modems and initialises the first one on a thread of its own, one fresh
// thread and driver per attempt, every 5 s until an attempt succeeds or the
// modem goes. An attempt is asked to stop on a serial error, an unplug and
// destruction; a new one starts only once the previous thread has finished.
#include <QObject>
#include <QPointer>
#include <QSerialPort>
#include <QThread>
#include <QTimer>

#include "AssistedData.h"
#include "ModemWatch.h"
#include "modem/Factory.h"
#include "modem/Info.h"
#include "modem/Modem.h"

class GpsInit : public QObject {
    Q_OBJECT
public:
    explicit GpsInit(QObject* parent = nullptr);
    ~GpsInit() override;

    const modem::Info& current() const { return m_modem; }
    // For tests: the watch whose reports drive the start-up.
    ModemWatch& watch() { return m_watch; }

signals:
    void connected(const modem::Info& info);
    void disconnected(const modem::Info& info);

public slots:
    void start();

private slots:
    void onAssistedStatus(bool success);
    void onTimeout();
    void onModemConnected(const QString& id);
    void onModemDisconnected(const QString& id);
    void onRunnerSuccess();
    void onRunnerFailure();
    void onRunnerError(QSerialPort::SerialPortError error);
    void onHasAssisted();
    void onImei(const QString& imei);
    void onFirmware(const QString& firmware);

private:
    void setupRunner();
    void retry();
    void stopAttempt();
    static QString name(const modem::Info& info) { return info.manufacturer + " " + info.model; }

    AssistedData m_assisted;
    ModemWatch m_watch;
    QString m_currentId;
    QTimer m_retryTimer;
    QPointer<QThread> m_thread;
    modem::Info m_modem = modem::EmptyModemInfo;
    modem::Factory m_factory;
    bool m_waitingForThread = false;
};
