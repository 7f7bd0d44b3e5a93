#include "ModemWatch.h"

#include <QDebug>

#include "modem/Info.h"

namespace {

const char* const Tag = "[ModemWatch] ";

} // namespace

ModemWatch::ModemWatch(int restartDelay, QObject* parent) : QObject(parent), m_restartDelay(restartDelay)
{
    connect(&m_scanTimer, &QTimer::timeout, this, &ModemWatch::onScanTimerTimeout);
    m_scanTimer.start(30000);
}

void ModemWatch::start()
{
    m_notifier = std::make_unique<manager::UdevNotifier>();
    connect(m_notifier.get(), &manager::UdevNotifier::error, this, &ModemWatch::onError);
    connect(m_notifier.get(), &manager::UdevNotifier::exists, this, &ModemWatch::onExists);
    connect(m_notifier.get(), &manager::UdevNotifier::added, this, &ModemWatch::onAdded);
    connect(m_notifier.get(), &manager::UdevNotifier::removed, this, &ModemWatch::onRemoved);
    m_notifier->init();
}

void ModemWatch::found(const QString& id, const char* what)
{
    if (!modem::isSupportedModem(id))
        return;
    qInfo().noquote().nospace() << Tag << what << modem::modemIdToInfo(id).toString();
    m_modems.append(id);
    emit connected(id);
}

void ModemWatch::onExists(const QString& id)
{
    found(id, "Modem found : ");
}

void ModemWatch::onAdded(const QString& id)
{
    found(id, "Modem added : ");
}

void ModemWatch::onRemoved(const QString& id)
{
    if (!modem::isSupportedModem(id))
        return;
    qInfo().noquote().nospace() << Tag << "Modem removed : " << modem::modemIdToInfo(id).toString();
    emit disconnected(id);
    m_modems.removeOne(id);
    if (m_modems.isEmpty())
        m_scanTimer.start();
}

void ModemWatch::onScanTimerTimeout()
{
    if (!m_modems.isEmpty()) {
        m_scanTimer.stop();
        return;
    }
    // A rescan due before start has no notifier to ask: skipped.
    if (!m_notifier)
        return;
    qWarning().noquote().nospace() << Tag << "No modems found. Re-scanning USB devices.";
    m_notifier->enumerate();
}

void ModemWatch::onError(const QString& text)
{
    qCritical().noquote().nospace() << Tag << "Udev notifier error: " << text;
    qInfo().noquote().nospace() << Tag << "Starting UdevNotifier in " << m_restartDelay << " millis";
    QTimer::singleShot(m_restartDelay, this, &ModemWatch::start);
}
