#include "modem/Modem.h"

#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <mutex>

namespace modem {

namespace {

std::atomic<int> g_secondMillis{1000};
std::mutex g_resolverLock;
std::function<QString(const QString&)> g_resolver;

} // namespace

const Modem::Data Modem::EmptyData{};

Modem::Modem(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<QSerialPort::SerialPortError>("QSerialPort::SerialPortError");
}

void setSecondMillis(int millis)
{
    g_secondMillis = millis;
}

bool interrupted()
{
    return QThread::currentThread()->isInterruptionRequested();
}

bool wait(double seconds)
{
    QDeadlineTimer deadline(qint64(seconds * g_secondMillis));
    while (!deadline.hasExpired()) {
        if (interrupted())
            return false;
        QThread::msleep(qMin<qint64>(10, qMax<qint64>(1, deadline.remainingTime())));
    }
    return !interrupted();
}

QString devicePath(const QString& path)
{
    std::lock_guard<std::mutex> lock(g_resolverLock);
    return g_resolver ? g_resolver(path) : path;
}

void setDevicePathResolver(std::function<QString(const QString&)> resolver)
{
    std::lock_guard<std::mutex> lock(g_resolverLock);
    g_resolver = std::move(resolver);
}

} // namespace modem
