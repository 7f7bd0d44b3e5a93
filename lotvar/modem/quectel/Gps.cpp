#include "modem/quectel/Gps.h"

#include <QDebug>

#include "at/quectel/ec25/AtQGpsCfgWrite.h"
#include "at/quectel/ec25/AtQGpsDelWrite.h"
#include "at/quectel/ec25/AtQGpsEnd.h"
#include "at/quectel/ec25/AtQGpsRead.h"
#include "at/quectel/ec25/AtQGpsWrite.h"
#include "at/quectel/ec25/AtQGpsXtraDataRead.h"
#include "at/quectel/ec25/AtQGpsXtraDataWrite.h"
#include "at/quectel/ec25/AtQGpsXtraRead.h"
#include "at/quectel/ec25/AtQGpsXtraTimeWrite.h"
#include "at/quectel/ec25/AtQGpsXtraWrite.h"
#include "modem/Modem.h"

namespace modem {

const QString TimeFormat = "yyyy/MM/dd,HH:mm:ss";

namespace quectel {

namespace {

const char* const Tag = "[QuectelGps] ";

// A TimeFormat text as a UTC time; invalid when it is none.
QDateTime utcTime(const QString& text)
{
    const QStringList parts = text.split(',');
    if (parts.size() != 2)
        return QDateTime();
    const QDate date = QDate::fromString(parts[0], QStringLiteral("yyyy/MM/dd"));
    const QTime time = QTime::fromString(parts[1], QStringLiteral("HH:mm:ss"));
    return date.isValid() && time.isValid() ? QDateTime(date, time, Qt::UTC) : QDateTime();
}

// Runs the command; logs its AT error when it fails.
template <typename Command>
bool run(Command& command, at::Comm* comm)
{
    const bool ok = command.execute(comm);
    if (!ok)
        qInfo().noquote().nospace() << Tag << "AT error: " << command.getError();
    return ok;
}

} // namespace

void Gps::enable(int fixMaxDist)
{
    at::quectel::ec25::AtQGpsWrite command;
    command.withFixMaxDist(fixMaxDist);
    run(command, m_comm);
}

void Gps::disable()
{
    at::quectel::ec25::AtQGpsEnd command;
    run(command, m_comm);
}

void Gps::enableAssisted()
{
    at::quectel::ec25::AtQGpsXtraWrite command;
    command.withXtraEnable(1);
    run(command, m_comm);
}

void Gps::disableAssisted()
{
    at::quectel::ec25::AtQGpsXtraWrite command;
    command.withXtraEnable(0);
    run(command, m_comm);
}

void Gps::configure()
{
    at::quectel::ec25::AtQGpsCfgWrite command;
    command.withGpsNmeaType(31)
        .withGlonassNmeaType(7)
        .withGalileoNmeaType(1)
        .withBeidouNmeaType(3)
        .withGsvExtNmeaType(1)
        .withGnssConfig(1)
        .withAutoGps(1);
    run(command, m_comm);
}

bool Gps::isEnabled()
{
    at::quectel::ec25::AtQGpsRead command;
    return run(command, m_comm) && command.gnssState() != 0;
}

bool Gps::isAssistedEnabled()
{
    at::quectel::ec25::AtQGpsXtraRead command;
    return run(command, m_comm) && command.xtraEnable() != 0;
}

bool Gps::hasAssisted()
{
    return assistedValidAt(QDateTime::currentDateTimeUtc());
}

bool Gps::assistedValidAt(const QDateTime& now)
{
    at::quectel::ec25::AtQGpsXtraDataRead command;
    if (!run(command, m_comm))
        return false;
    if (command.duration() == 0) {
        qInfo().noquote().nospace() << Tag << "AT+QGPSXTRADATA: duration reached zero";
        return false;
    }
    // The modem keeps the time it was given, which is UTC: read as UTC
    // directly, as a local reading would refuse the hour a clock change
    // skips.
    const QDateTime injected = utcTime(command.injectionDate());
    if (!injected.isValid()) {
        qInfo().noquote().nospace() << Tag << "AT+QGPSXTRADATA: unreadable injection time "
                                    << command.injectionDate();
        return false;
    }
    const QDateTime expiry = injected.addSecs(qint64(command.duration()) * 60);
    if (expiry < now) {
        qInfo().noquote().nospace() << Tag << "AT+QGPSXTRADATA: Expired since " << expiry.toString(Qt::ISODate);
        return false;
    }
    return true;
}

void Gps::deleteAssisted()
{
    at::quectel::ec25::AtQGpsDelWrite command;
    command.withDeleteType(3);
    run(command, m_comm);
}

void Gps::setAssisted(const QString& file)
{
    at::quectel::ec25::AtQGpsXtraTimeWrite time;
    if (!run(time, m_comm))
        return;
    at::quectel::ec25::AtQGpsXtraDataWrite data;
    data.withFile(file);
    if (!run(data, m_comm))
        return;
    modem::wait(5);
}

} // namespace quectel
} // namespace modem
