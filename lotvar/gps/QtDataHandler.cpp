/*
 * Keeps a serial port and an NMEA source running and passes on their positions. start builds both
 * anew and wires their signals to this object; positions and update timeouts are relayed as they
 * come, while an error goes through onDeviceError or onSourceError to restartLater, whose timer
 * leads back to start. A missing device breaks this loop: start then reports it and arms no timer.
 * The source reads from the port, so it must go first whenever both are replaced or deleted.
 */
#include "gps/QtDataHandler.h"

#include <QDebug>
#include <QFileInfo>
#include <QNmeaPositionInfoSource>
#include <QTimer>

#include <optional>

namespace {

const QString QtDataHandlerTag = QStringLiteral("[QtDataHandler] ");
constexpr int UpdateIntervalMs = 1000;
constexpr int RestartDelayMs = 5000;

// The label begins with the quote that closes the port name; onDeviceError writes the opening one.
struct SerialErrorText {
    QSerialPort::SerialPortError error;
    const char* label;
    const char* description;
};

// onDeviceError falls back on index 10, the UnknownError entry, so entries before it cannot be
// added, removed or moved without changing that index.
const SerialErrorText SerialErrors[] = {
    {QSerialPort::DeviceNotFoundError, "' device not found error. ",
     "An error occurred while attempting to open a non-existing device."},
    {QSerialPort::PermissionError, "' permission error. ",
     "An error occurred while attempting to open an already opened device by another process or a user not "
     "having enough permission and credentials to open."},
    {QSerialPort::OpenError, "' open error. ",
     "An error occurred while attempting to open an already opened device in this object."},
    {QSerialPort::ParityError, "' parity error. ", "Parity error detected by the hardware while reading data."},
    {QSerialPort::FramingError, "' framing error. ", "Framing error detected by the hardware while reading data."},
    {QSerialPort::BreakConditionError, "' brake condition error. ",
     "Break condition detected by the hardware on the input line."},
    {QSerialPort::WriteError, "' write error. ", "An I/O error occurred while writing the data."},
    {QSerialPort::ReadError, "' read error. ", "An I/O error occurred while reading the data."},
    {QSerialPort::ResourceError, "' resource error. ",
     "An I/O error occurred when a resource becomes unavailable, e.g. when the device is unexpectedly removed "
     "from the system."},
    {QSerialPort::UnsupportedOperationError, "' unsupported operation error. ",
     "The requested device operation is not supported or prohibited by the running operating system."},
    {QSerialPort::UnknownError, "' unknown error. ", "An unidentified error occurred."},
    {QSerialPort::TimeoutError, "' timeout error. ", "A timeout error occurred."},
    {QSerialPort::NotOpenError, "' not open error. ",
     "This error occurs when an operation is executed that can only be successfully performed if the device "
     "is open."},
};

const char* sourceErrorText(QGeoPositionInfoSource::Error error)
{
    switch (error) {
    case QGeoPositionInfoSource::AccessError:
        return "The connection setup to the remote positioning backend failed because the application lacked "
               "the required privileges.";
    case QGeoPositionInfoSource::ClosedError:
        return "The remote positioning backend closed the connection, which happens for example in case the "
               "user is switching location services to off. As soon as the location service is re-enabled "
               "regular updates will resume.";
    default:
        return "An unidentified error occurred.";
    }
}

// Qt's NMEA source, with the receiver's own word on whether it has a fix:
// Qt counts a GSA of mode 1 (no fix) as one and takes the zeros of void RMC
// and GGA sentences for a position at 0 N 0 E.
class ReceiverFixSource : public QNmeaPositionInfoSource {
public:
    ReceiverFixSource() : QNmeaPositionInfoSource(QNmeaPositionInfoSource::RealTimeMode) {}

protected:
    // Qt parses first and its refusal stands. For an accepted sentence hasFix is replaced only
    // when the sentence itself tells; a VTG sentence, for example, keeps Qt's answer.
    bool parsePosInfoFromNmeaData(const char* data, int size, QGeoPositionInfo* posInfo, bool* hasFix) override
    {
        *hasFix = false;
        if (!QNmeaPositionInfoSource::parsePosInfoFromNmeaData(data, size, posInfo, hasFix))
            return false;
        if (const std::optional<bool> fix = receiverFix(QByteArray::fromRawData(data, size)))
            *hasFix = *fix;
        return true;
    }

private:
    // RMC status A, GGA quality above 0, GSA mode 2 or 3; nullopt for the
    // sentences that say nothing of it.
    static std::optional<bool> receiverFix(const QByteArray& sentence)
    {
        const int star = sentence.indexOf('*');
        // Cut at the star so the checksum does not stick to the last field, and trimmed of the
        // line end. value() gives an empty array for a field that is not there, so a short RMC,
        // GGA or GSA sentence counts as no fix.
        const QList<QByteArray> fields = sentence.left(star < 0 ? sentence.size() : star).trimmed().split(',');
        const QByteArray tag = fields.value(0);
        if (tag.size() != 6 || !tag.startsWith('$'))
            return std::nullopt;
        // The last three characters, so the talker letters before them do not matter: $GPGGA and
        // $GNGGA are alike.
        const QByteArray type = tag.right(3);
        if (type == "RMC")
            return fields.value(2) == "A";
        if (type == "GGA")
            return fields.value(6).toInt() > 0;
        if (type == "GSA")
            return fields.value(2) == "2" || fields.value(2) == "3";
        return std::nullopt;
    }
};

} // namespace

QtDataHandler::QtDataHandler(const QString& portName, QObject* parent) : QObject(parent), m_portName(portName)
{
    // Lets the position type travel through queued connections.
    qRegisterMetaType<QGeoPositionInfo>();
    m_restart.setSingleShot(true);
    m_restart.setInterval(RestartDelayMs);
    connect(&m_restart, &QTimer::timeout, this, &QtDataHandler::start);
}

QtDataHandler::~QtDataHandler()
{
    m_source.reset();
    m_port.reset();
}

bool QtDataHandler::isValid() const
{
    return !m_portName.isEmpty() && QFileInfo::exists(m_portName);
}

void QtDataHandler::start()
{
    // A direct call replaces the pending restart, which would otherwise tear down the new source
    // when it fires.
    m_restart.stop();
    if (!isValid()) {
        qInfo().noquote() << QtDataHandlerTag + "Empty device";
        emit noDevice();
        emit lostGpsSignal();
        return;
    }
    qInfo().noquote() << QtDataHandlerTag + "Using device " + m_portName;
    m_source.reset();
    m_port = std::make_unique<QSerialPort>(m_portName);
    m_source = std::make_unique<ReceiverFixSource>();
    m_source->setUpdateInterval(UpdateIntervalMs);

    // Connected before the device is used, as opening it may already raise an error.
    connect(m_port.get(), &QSerialPort::errorOccurred, this, &QtDataHandler::onDeviceError);
    connect(m_source.get(), &QGeoPositionInfoSource::updateTimeout, this, &QtDataHandler::lostGpsSignal);
    connect(m_source.get(), QOverload<QGeoPositionInfoSource::Error>::of(&QGeoPositionInfoSource::error), this,
            &QtDataHandler::onSourceError);
    connect(m_source.get(), &QGeoPositionInfoSource::positionUpdated, this, &QtDataHandler::positionUpdated);

    m_source->setDevice(m_port.get());
    // Must stay last: a port that fails to open reports it from within this call, and restartLater
    // then empties m_source and m_port.
    m_source->startUpdates();
}

void QtDataHandler::onSourceError(QGeoPositionInfoSource::Error error)
{
    if (error == QGeoPositionInfoSource::NoError)
        return;
    qCritical().noquote() << QtDataHandlerTag + sourceErrorText(error);
    restartLater();
}

void QtDataHandler::onDeviceError(QSerialPort::SerialPortError error)
{
    // QSerialPort also signals NoError, as when opening clears the last error; without this return
    // a successful open would schedule a restart.
    if (error == QSerialPort::NoError)
        return;
    const SerialErrorText* text = &SerialErrors[10];  // unknown
    for (const auto& e : SerialErrors)
        if (e.error == error)
            text = &e;
    qCritical().noquote() << QtDataHandlerTag + "'" + m_portName + text->label + text->description;
    restartLater();
}

void QtDataHandler::restartLater()
{
    // Not inside the port's or source's own signal: deleted from the loop.
    if (m_source)
        m_source.release()->deleteLater();
    // Queued after the source, so the event loop deletes the port second. The disconnect keeps
    // errors it raises until then from reaching onDeviceError.
    if (m_port) {
        m_port->disconnect(this);
        m_port.release()->deleteLater();
    }
    // Starting a running timer begins its wait anew, so the delay counts from the last error.
    m_restart.start();
}
