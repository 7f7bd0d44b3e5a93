#pragma once
// Tells the GPS start-up when a supported modem shows up on the USB bus and
// when it goes: a USB notifier filtered through the modem table, a rescan
// every 30 s while no modem is present, and a new notifier a delay after the
// notifier reports an error.
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>

#include "manager/UdevNotifier.h"

class ModemWatch : public QObject {
    Q_OBJECT
public:
    explicit ModemWatch(int restartDelay, QObject* parent = nullptr);

    // For tests: the current notifier (null before start) and the rescans.
    manager::UdevNotifier* notifier() const { return m_notifier.get(); }
    bool rescanning() const { return m_scanTimer.isActive(); }
    void setScanInterval(int millis) { m_scanTimer.setInterval(millis); }

signals:
    void connected(const QString& id);
    void disconnected(const QString& id);

public slots:
    void start();
    bool isStarted() const { return m_notifier != nullptr; }

private slots:
    void onError(const QString& text);
    void onExists(const QString& id);
    void onAdded(const QString& id);
    void onRemoved(const QString& id);
    void onScanTimerTimeout();

private:
    void found(const QString& id, const char* what);

    std::unique_ptr<manager::UdevNotifier> m_notifier;
    int m_restartDelay;
    QStringList m_modems;
    QTimer m_scanTimer;
};
