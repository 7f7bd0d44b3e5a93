#include "GpsInit.h"

#include <QDebug>
#include <QMetaEnum>

namespace {

void log(const QString& text)
{
    qInfo().noquote().nospace() << "[GpsInit] " << text;
}

} // namespace

GpsInit::GpsInit(QObject* parent) : QObject(parent), m_watch(5000)
{
    connect(&m_assisted, &AssistedData::status, this, &GpsInit::onAssistedStatus);
    connect(&m_watch, &ModemWatch::connected, this, &GpsInit::onModemConnected);
    connect(&m_watch, &ModemWatch::disconnected, this, &GpsInit::onModemDisconnected);
    connect(&m_retryTimer, &QTimer::timeout, this, &GpsInit::onTimeout);
}

GpsInit::~GpsInit()
{
    m_retryTimer.stop();
    // Ask a running attempt to stop and wait for it: terminating a thread
    // could leave the logger's mutex locked.
    if (m_thread) {
        m_thread->requestInterruption();
        m_thread->quit();
        m_thread->wait();
    }
}

void GpsInit::start()
{
    log("Update assisted");
    m_assisted.update();
}

void GpsInit::onAssistedStatus(bool success)
{
    log(success ? "Assisted data updated" : "Assisted data update failed");
    if (!m_watch.isStarted()) {
        m_retryTimer.setInterval(5000);
        m_watch.start();
    }
}

void GpsInit::onModemConnected(const QString& id)
{
    if (!m_currentId.isEmpty()) {
        log("Ignoring " + name(modem::modemIdToInfo(id)) + ", already using " + name(m_modem));
        return;
    }
    m_retryTimer.stop();
    m_currentId = id;
    m_modem = modem::modemIdToInfo(id);
    setupRunner();
}

void GpsInit::setupRunner()
{
    if (m_currentId.isEmpty())
        return;
    if (m_thread && !m_thread->isFinished()) {
        // The previous attempt still runs (asked to stop): start once it ends.
        if (!m_waitingForThread) {
            m_waitingForThread = true;
            connect(m_thread.data(), &QThread::finished, this, [this] {
                m_waitingForThread = false;
                setupRunner();
            }, Qt::QueuedConnection);
        }
        return;
    }
    log("Initializing " + name(m_modem));
    auto* thread = new QThread;
    m_thread = thread;
    modem::Modem* driver = m_factory.create(m_modem.vendorId + "/" + m_modem.productId);
    driver->moveToThread(thread);
    connect(driver, &modem::Modem::errorOccured, this, &GpsInit::onRunnerError);
    connect(thread, &QThread::started, driver, &modem::Modem::start);
    connect(driver, &modem::Modem::started, driver, &modem::Modem::initialize);
    connect(driver, &modem::Modem::initSuccess, this, &GpsInit::onRunnerSuccess);
    connect(driver, &modem::Modem::initSuccess, thread, &QThread::quit);
    connect(driver, &modem::Modem::initFailure, this, &GpsInit::onRunnerFailure);
    connect(driver, &modem::Modem::initFailure, thread, &QThread::quit);
    connect(driver, &modem::Modem::hasAssisted, this, &GpsInit::onHasAssisted);
    connect(driver, &modem::Modem::imei, this, &GpsInit::onImei);
    connect(driver, &modem::Modem::firmware, this, &GpsInit::onFirmware);
    // Each driver goes with its own thread, in that thread, once it ends.
    connect(thread, &QThread::finished, driver, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

void GpsInit::stopAttempt()
{
    if (m_thread) {
        m_thread->requestInterruption();
        m_thread->quit();
    }
}

void GpsInit::onRunnerSuccess()
{
    if (m_currentId.isEmpty())
        return; // the modem went meanwhile
    log("Initialization success for " + name(m_modem));
    m_retryTimer.stop();
    emit connected(m_modem);
}

void GpsInit::onRunnerFailure()
{
    log("Initialization failure for " + name(m_modem));
    retry();
}

void GpsInit::onRunnerError(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError)
        return;
    qWarning().noquote().nospace() << "[GpsInit] Initialization thread error: "
                                   << QMetaEnum::fromType<QSerialPort::SerialPortError>().valueToKey(error);
    stopAttempt();
    retry();
}

void GpsInit::retry()
{
    if (!m_currentId.isEmpty() && !m_retryTimer.isActive())
        m_retryTimer.start();
}

void GpsInit::onTimeout()
{
    m_retryTimer.stop();
    setupRunner();
}

void GpsInit::onModemDisconnected(const QString& id)
{
    if (id != m_currentId) {
        log("Modem " + name(modem::modemIdToInfo(id)) + " disconnected, already using " + name(m_modem));
        return;
    }
    m_retryTimer.stop();
    m_currentId.clear();
    stopAttempt();
    emit disconnected(m_modem);
}

void GpsInit::onHasAssisted()
{
    m_modem.assisted = true;
}

void GpsInit::onImei(const QString& imei)
{
    m_modem.imei = imei;
}

void GpsInit::onFirmware(const QString& firmware)
{
    m_modem.firmware = firmware;
}
