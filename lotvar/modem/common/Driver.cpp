#include "modem/common/Driver.h"

#include <QDebug>

namespace modem {
namespace common {

Driver::Driver(const Info& info, const char* tag, const QVector<QByteArray>& urcs, QObject* parent)
    : Modem(parent), m_info(info), m_tag(tag), m_urcs(urcs)
{
}

Driver::~Driver()
{
    // The reverse order of start: companions, set-up object, channel, port.
    m_config.reset();
    m_comm.reset();
    m_port.reset();
}

void Driver::log(const QString& text) const
{
    qInfo().noquote().nospace() << m_tag << text;
}

void Driver::start()
{
    dropCompanions();
    m_config.reset();
    m_comm.reset();
    m_port = std::make_unique<QSerialPort>(devicePath(m_info.controlPort));
    connect(m_port.get(), &QSerialPort::errorOccurred, this, &Modem::errorOccured);
    m_comm = std::make_unique<at::Comm>(*m_port);
    m_comm->setUrcs(m_urcs);
    m_config = std::make_unique<Config>(m_comm.get());
    makeCompanions();
    emit started();
}

bool Driver::retry(const std::function<bool()>& step)
{
    for (int attempt = 1; attempt <= 5; ++attempt) {
        if (interrupted())
            return false;
        if (step())
            return true;
        if (!wait(2.0 * attempt))
            return false;
    }
    return false;
}

bool Driver::isAtReady()
{
    return retry([this] { return m_config->atReady(); });
}

bool Driver::startGps()
{
    if (receiverEnabled())
        return true;
    return retry([this] {
        receiverOn();
        return receiverEnabled();
    });
}

bool Driver::stopGps()
{
    if (!receiverEnabled())
        return true;
    return retry([this] {
        receiverOff();
        return !receiverEnabled();
    });
}

bool Driver::checkIdentity(const QString& what, const QString& expected, QString (Config::*query)())
{
    if ((m_config.get()->*query)() == expected) {
        log(what + " " + expected + " verified");
        return true;
    }
    const QString answer = (m_config.get()->*query)();
    log(what + " expected " + expected + " got " + answer + " instead");
    return false;
}

void Driver::initialize()
{
    // Every step may end the attempt: a failure, or the owner asking it to stop.
    const auto fail = [this] { emit initFailure(); };
    if (!m_port)
        return fail(); // never started
    const QString name = m_port->portName();
    if (!m_port->open(QIODevice::ReadWrite)) {
        log("Device " + name + " failed to open");
        return fail();
    }
    log("Device " + name + " opened");
    if (!isAtReady()) {
        log("AT commands are not ready");
        return fail();
    }
    log("AT commands ready");
    m_config->enableEcho();
    log("Echo enabled");
    m_config->setCmeeError(Config::Verbose);
    log("CMEE verbose mode enabled");
    if (interrupted() || !checkIdentity("Manufacturer", m_info.manufacturer, &Config::getManufacturer)
        || !checkIdentity("Model", m_info.model, &Config::getModel))
        return fail();
    m_data.imei = m_config->getImei();
    emit imei(m_data.imei);
    log("IMEI = " + m_data.imei);
    m_data.firmware = m_config->getFirmware();
    emit firmware(m_data.firmware);
    log("Firmware = " + m_data.firmware);
    if (!stopGps()) {
        log("Gps failed to stop");
        return fail();
    }
    log("Gps stopped");
    if (interrupted())
        return fail();
    configureReceiver();
    setupAssistedData();
    if (interrupted())
        return fail();
    if (!startGps()) {
        log("Gps failed to start");
        return fail();
    }
    log("Gps started");
    emit initSuccess();
}

} // namespace common
} // namespace modem
