#include "LotvarPrivate.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGeoCoordinate>
#include <QJsonArray>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSignalBlocker>

#include <sys/stat.h>

#include <cmath>

#include "manager/MqttClient.h"
#include "manager/Payload.h"
#include "manager/RemoteSettings.h"
#include "gps/Rollover.h"
#include "modem/Modem.h"

namespace {

const QString LotvarPrivateTag = QStringLiteral("[Lotvar] ");
constexpr int LostSignalRepeatMs = 30000;

void info(const QString& text)
{
    qInfo().noquote() << LotvarPrivateTag + text;
}

void warning(const QString& text)
{
    qWarning().noquote() << LotvarPrivateTag + text;
}

QByteArray serialized(const QJsonValue& value)
{
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented);
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented);
}

QJsonObject wrapped(const QJsonObject& data)
{
    return QJsonObject{{"data", data}, {"version", 1}};
}

QJsonValue attributeToValue(const QGeoPositionInfo& position, QGeoPositionInfo::Attribute attribute)
{
    if (!position.hasAttribute(attribute))
        return QJsonValue::Null;
    const double value = position.attribute(attribute);
    if (!std::isfinite(value))
        return QJsonValue::Null;
    return QString::number(value, 'f', 6);
}

QJsonObject deviceObject(const modem::Info& m)
{
    return QJsonObject{{"pid", m.productId},       {"vid", m.vendorId},   {"dataPort", m.dataPort},
                       {"controlPort", m.controlPort}, {"manufacturer", m.manufacturer},
                       {"model", m.model},         {"imei", m.imei},      {"firmware", m.firmware},
                       {"assisted", m.assisted}};
}

// What the route simulator writes: "/dev/shm/simulation_" and six characters.
const QRegularExpression RouteSimulationFile(QStringLiteral("^/dev/shm/simulation_[^/]{6}\\.nmea$"));

bool sameModem(const modem::Info& a, const modem::Info& b)
{
    return a.vendorId == b.vendorId && a.productId == b.productId && a.dataPort == b.dataPort
           && a.controlPort == b.controlPort && a.manufacturer == b.manufacturer && a.model == b.model
           && a.assisted == b.assisted && a.imei == b.imei && a.firmware == b.firmware;
}

bool insideFolder(const QString& canonicalFile, const QString& canonicalFolder)
{
    return !canonicalFolder.isEmpty() && canonicalFile.startsWith(canonicalFolder + '/');
}

} // namespace

LotvarPrivate::LotvarPrivate(manager::MqttClient* client, QObject* parent) : QObject(parent), m_client(client)
{
    qRegisterMetaType<modem::Info>();
    m_lostSignalTimer.setSingleShot(true);
    m_lostSignalTimer.setInterval(LostSignalRepeatMs);
    connect(&m_lostSignalTimer, &QTimer::timeout, this, [this] {
        if (m_signalLost)
            onLostGpsSignal();
    });
    connect(&m_status, &GpsStatus::changed, this, &LotvarPrivate::sendStatus);
    connect(&m_gpsInit, &GpsInit::connected, this, &LotvarPrivate::onModemConnected);
    connect(&m_gpsInit, &GpsInit::disconnected, this, &LotvarPrivate::onModemDisconnected);
    connect(&m_config, &Configuration::configChanged, this, &LotvarPrivate::onConfigChanged);

    for (const char* command : {"infoGet", "statusGet", "configGet", "configSet", "enable", "disable"})
        subscribe(command, true);
    for (const char* command :
         {"simEnable", "simDisable", "simStart", "simStop", "simPause", "simResume", "simPosition", "simSpeed"})
        subscribe(command, false);
}

LotvarPrivate::~LotvarPrivate()
{
    // Sources go before the start-up and the status they report to.
    m_simulator.reset();
    m_handler.reset();
}

// ---- topics

QByteArray LotvarPrivate::topic(const QString& key) const
{
    return m_config.get(key).toString().toUtf8();
}

void LotvarPrivate::subscribe(const QString& command, bool withRequests)
{
    const QString key = "gpssub/" + command;
    const quint8 qos = quint8(m_config.get(key + "Qos").toInt() & 0xff);
    m_client->subscribe(topic(key), qos);
    if (withRequests)
        m_client->subscribe(topic(key) + "/request/#", qos);
}

bool LotvarPrivate::isTopic(const QByteArray& received, const QString& command) const
{
    return received.startsWith(topic("gpssub/" + command));
}

void LotvarPrivate::publish(const QString& key, const QJsonValue& payload)
{
    publish(key, serialized(payload));
}

void LotvarPrivate::publish(const QString& key, const QByteArray& document)
{
    const quint8 qos = quint8(m_config.get(key + "Qos").toInt() & 0xff);
    const bool retain = m_config.get(key + "Retain").toBool();
    m_client->publish(document, topic(key), qos, retain);
}

void LotvarPrivate::reply(const QString& command, const QString& id, const QJsonValue& data)
{
    const QJsonObject answer{{"completed", true}, {"data", data}, {"error", QJsonValue::Null}};
    m_client->publish(serialized(answer), topic("gpssub/" + command) + "/response/" + id.toUtf8(), 0, false);
}

// ---- dispatch

void LotvarPrivate::onReceived(const QByteArray& data, const QByteArray& topic)
{
    // An empty payload stands for {}, except for a set (below).
    QJsonDocument payload{QJsonObject()};
    bool object = false;
    if (!data.trimmed().isEmpty()) {
        const manager::ParsedPayload parsed = manager::parsePayload(data);
        if (!parsed.ok()) {
            warning("Dropped a payload that is not JSON on topic " + QString::fromUtf8(topic) + ": " + parsed.error);
            // Answered all the same: a request's caller waits for it, a plain
            // command's failure is said on the error topic.
            m_client->refuse(topic, "Invalid JSON: " + parsed.error);
            return;
        }
        payload = parsed.document;
        object = parsed.document.isObject();
    }
    // A set takes an object of members: a list or nothing would read as
    // none, and a set of none as done.
    if (!object && isTopic(topic, "configSet")) {
        warning("Refused on topic " + QString::fromUtf8(topic) + ": " + MQTT::NotAnObject);
        m_client->refuse(topic, MQTT::NotAnObject);
        return;
    }
    if (topic.contains("request"))
        asyncCall(topic, payload);
    else
        syncCall(topic, payload);
}

void LotvarPrivate::syncCall(const QByteArray& topic, const QJsonDocument& payload)
{
    struct Command {
        const char* name;
        void (*run)(LotvarPrivate&, const QJsonDocument&, const QByteArray& topic);
    };
    // Tested in this order; the first whose topic starts the received one runs.
    static const Command Commands[] = {
        {"infoGet", [](LotvarPrivate& p, const QJsonDocument&, const QByteArray&) { p.sendInfo(); }},
        {"statusGet", [](LotvarPrivate& p, const QJsonDocument&, const QByteArray&) { p.sendStatus(); }},
        {"configGet", [](LotvarPrivate& p, const QJsonDocument&, const QByteArray&) { p.sendConfig(); }},
        {"configSet",
         [](LotvarPrivate& p, const QJsonDocument& d, const QByteArray& t) { p.processConfigSet(d, t, QString()); }},
        {"enable", [](LotvarPrivate& p, const QJsonDocument&, const QByteArray&) { p.enable(); }},
        {"disable", [](LotvarPrivate& p, const QJsonDocument&, const QByteArray&) { p.disable(); }},
        {"simEnable", [](LotvarPrivate& p, const QJsonDocument&, const QByteArray&) { p.enableSim(); }},
        {"simDisable", [](LotvarPrivate& p, const QJsonDocument&, const QByteArray&) { p.disableSim(); }},
        {"simStart", [](LotvarPrivate& p, const QJsonDocument& d, const QByteArray&) { p.startSim(d.object()); }},
        {"simStop", [](LotvarPrivate& p, const QJsonDocument&, const QByteArray&) { p.stopSim(); }},
        {"simPause", [](LotvarPrivate& p, const QJsonDocument&, const QByteArray&) { p.pauseSim(); }},
        {"simResume", [](LotvarPrivate& p, const QJsonDocument&, const QByteArray&) { p.resumeSim(); }},
        {"simPosition", [](LotvarPrivate& p, const QJsonDocument& d, const QByteArray&) { p.moveSim(d.object()); }},
        {"simSpeed", [](LotvarPrivate& p, const QJsonDocument& d, const QByteArray&) { p.speedSim(d.object()); }},
    };
    for (const Command& command : Commands) {
        if (isTopic(topic, command.name)) {
            command.run(*this, payload, topic);
            return;
        }
    }
    info("Unhandled topic " + QString::fromUtf8(topic));
}

void LotvarPrivate::asyncCall(const QByteArray& topic, const QJsonDocument& payload)
{
    const QString id = QString::fromUtf8(topic.mid(topic.lastIndexOf('/') + 1));
    struct Command {
        const char* name;
        // The reply's data.
        QJsonValue (*run)(LotvarPrivate&);
    };
    static const Command Commands[] = {
        {"infoGet", [](LotvarPrivate& p) -> QJsonValue { return p.createInfo(); }},
        {"statusGet", [](LotvarPrivate& p) -> QJsonValue { return p.createStatus(); }},
        {"configGet", [](LotvarPrivate& p) -> QJsonValue { return p.m_config.toMaskedJsonDoc().object(); }},
        {"configSet", nullptr}, // answers by itself, once the settings are written
        {"enable", [](LotvarPrivate& p) -> QJsonValue { p.enable(); return QJsonValue::Null; }},
        {"disable", [](LotvarPrivate& p) -> QJsonValue { p.disable(); return QJsonValue::Null; }},
    };
    for (const Command& command : Commands) {
        if (isTopic(topic, command.name)) {
            if (!command.run) {
                processConfigSet(payload, topic, id);
                return;
            }
            reply(command.name, id, command.run(*this));
            return;
        }
    }
    info("Unhandled topic " + QString::fromUtf8(topic));
}

void LotvarPrivate::processConfigSet(const QJsonDocument& payload, const QByteArray& received, const QString& id)
{
    // Masked secrets and file settings pointing outside the working folder
    // are refused by the shared write; a change is published by the store's
    // signal (onConfigChanged) before the write returns.
    QString error;
    const quint64 published = m_configsPublished;
    const bool applied = manager::applyRemoteSettings(m_config, payload.object(), LotvarPrivateTag, &error);
    if (id.isEmpty()) {
        // A plain set is answered with the settings in force, changed or not.
        if (!applied)
            m_client->refuse(received, error);
        else if (m_configsPublished == published)
            sendConfig();
        return;
    }
    if (applied) {
        reply("configSet", id, m_config.toMaskedJsonDoc().object());
        return;
    }
    const QJsonObject answer{{"completed", false}, {"data", QJsonValue::Null}, {"error", error}};
    m_client->publish(serialized(answer), topic("gpssub/configSet") + "/response/" + id.toUtf8(), 0, false);
}

void LotvarPrivate::onConfigChanged()
{
    info("Configuration changed.");
    m_config.print();
    sendConfig();
}

// ---- broker connection

void LotvarPrivate::onConnected()
{
    m_gpsInit.start();
    info("Connected to broker");
    sendInfo();
    {
        // Published on every connection, changed or not: the broker may
        // hold the will of an earlier one.
        const QSignalBlocker once(m_status);
        m_status.setState(GpsStatus::Initializing);
    }
    sendStatus();
    sendConfig();
}

void LotvarPrivate::onDisconnected()
{
    info("Disconnected from broker");
    m_status.setState(GpsStatus::Initializing);
}

void LotvarPrivate::onError(const QString& text)
{
    warning("Communication error with mqtt broker: " + text);
}

// ---- documents

const modem::Info& LotvarPrivate::modemInUse() const
{
    if (!isOnRealtime())
        return modem::SimulationModemInfo;
    if (m_handler)
        return m_modems.last();
    return modem::EmptyModemInfo;
}

bool LotvarPrivate::legacy() const
{
    return m_config.get("gps/legacyMode").toBool();
}

QJsonObject LotvarPrivate::createInfo() const
{
    return QJsonObject{{"device", deviceObject(modemInUse())},
                       {"service", QJsonObject{{"type", "gps"}, {"version", QCoreApplication::applicationVersion()}}}};
}

QJsonValue LotvarPrivate::simulationObject() const
{
    if (!m_status.getHasSimulation())
        return QJsonValue::Null;
    return QJsonObject{{"error", m_status.getError()}, {"file", m_status.getFile()}, {"routeId", m_status.getRouteId()}};
}

QJsonObject LotvarPrivate::createStatus() const
{
    if (!legacy()) {
        const QJsonObject device{{"error", QJsonValue::Null},
                                 {"fix", int(m_status.getFix())},
                                 {"satellites", QJsonValue::Null},
                                 {"state", int(m_status.getState())}};
        return QJsonObject{{"device", device}, {"service", true}, {"simulation", simulationObject()}};
    }
    static const char* const States[] = {"initializing", "disabled", "ok"};
    const int state = int(m_status.getState());
    const QJsonObject status{{"device", state >= 0 && state <= 2 ? States[state] : "error"},
                             {"hasFix", m_status.getFix() != GpsStatus::NoFix},
                             {"hasAssisted", modemInUse().assisted},
                             {"manager", "ok"}};
    return wrapped(QJsonObject{{"status", status}, {"simulation", simulationObject()}});
}

QJsonObject LotvarPrivate::createData() const
{
    const QGeoCoordinate coordinate = m_lastPosition.coordinate();
    const bool realtime = isOnRealtime();
    const QDateTime time = realtime ? m_lastPosition.timestamp() : QDateTime::currentDateTimeUtc();
    QJsonObject data{
        {"gps", realtime},
        {"timestamp", time.toString(Qt::ISODate)},
        {"latitude", QString::number(coordinate.latitude(), 'f', 6)},
        {"longitude", QString::number(coordinate.longitude(), 'f', 6)},
        {"altitude", coordinate.type() == QGeoCoordinate::Coordinate3D
                         ? QJsonValue(QString::number(coordinate.altitude(), 'g', 6))
                         : QJsonValue(QJsonValue::Null)},
        {"direction", attributeToValue(m_lastPosition, QGeoPositionInfo::Direction)},
        {"groundSpeed", attributeToValue(m_lastPosition, QGeoPositionInfo::GroundSpeed)},
        {"verticalSpeed", attributeToValue(m_lastPosition, QGeoPositionInfo::VerticalSpeed)},
        {"magneticVariation", attributeToValue(m_lastPosition, QGeoPositionInfo::MagneticVariation)},
        {"horizontalAccuracy", attributeToValue(m_lastPosition, QGeoPositionInfo::HorizontalAccuracy)},
        {"verticalAccuracy", attributeToValue(m_lastPosition, QGeoPositionInfo::VerticalAccuracy)},
    };
    return legacy() ? wrapped(data) : data;
}

void LotvarPrivate::sendInfo()
{
    const modem::Info& modem = modemInUse();
    if (!m_info || !sameModem(m_info->modem, modem))
        m_info = InfoDocument{modem, serialized(createInfo())};
    publish("gpspub/info", m_info->text);
}

void LotvarPrivate::sendStatus()
{
    publish("gpspub/status", createStatus());
}

void LotvarPrivate::sendConfig()
{
    ++m_configsPublished;
    publish("gpspub/config", m_config.toMaskedJsonDoc().object());
}

void LotvarPrivate::sendData()
{
    publish("gpspub/data", createData());
}

void LotvarPrivate::sendSimInfo(bool running, const QString& file)
{
    if (running)
        publish("gpspub/simInfo",
                QJsonObject{{"routeId", ""}, {"file", file}, {"maxIndex", 0}, {"pois", QJsonArray()}});
    else
        publish("gpspub/simInfo", QJsonObject{{"routeId", QJsonValue::Null},
                                              {"file", QJsonValue::Null},
                                              {"maxIndex", QJsonValue::Null},
                                              {"pois", QJsonValue::Null}});
}

// ---- switching the GPS

void LotvarPrivate::enable()
{
    if (m_enabled)
        return;
    m_enabled = true;
    startModem();
}

void LotvarPrivate::disable()
{
    if (!m_enabled)
        return;
    disableSim();
    stopModem();
    m_enabled = false;
}

void LotvarPrivate::startModem()
{
    if (m_handler)
        return;
    m_handler = std::make_unique<QtDataHandler>(modem::devicePath(m_modems.last().dataPort));
    // Ok only with a device to read: without one (no modem, or it has gone)
    // the GPS waits for a modem.
    m_status.setState(m_handler->isValid() ? GpsStatus::Ok : GpsStatus::Initializing);
    connect(m_handler.get(), &QtDataHandler::positionUpdated, this, &LotvarPrivate::onPositionUpdated);
    connect(m_handler.get(), &QtDataHandler::lostGpsSignal, this, &LotvarPrivate::onLostGpsSignal);
    connect(m_handler.get(), &QtDataHandler::noDevice, this,
            [this] { m_status.setState(GpsStatus::Initializing); });
    m_handler->start();
    sendInfo();
}

void LotvarPrivate::stopModem()
{
    m_handler.reset();
    m_status.setState(GpsStatus::Initializing);
    m_status.setFix(GpsStatus::NoFix);
    sendInfo();
}

void LotvarPrivate::onModemConnected(const modem::Info& modem)
{
    info("Ready to use modem " + modem.manufacturer + " " + modem.model + " as source");
    m_modems.append(modem);
    if (m_enabled && isOnRealtime()) {
        stopModem();
        startModem();
    }
}

void LotvarPrivate::onModemDisconnected(const modem::Info& modem)
{
    info("Stop using modem " + modem.manufacturer + " " + modem.model + " as source");
    if (isOnRealtime())
        stopModem();
    // The two fixed records at the front stay.
    for (int i = m_modems.size() - 1; i >= 2; --i)
        if (m_modems.at(i) == modem)
            m_modems.removeAt(i);
    if (m_enabled && isOnRealtime())
        startModem();
}

// ---- simulation

void LotvarPrivate::enableSim()
{
    if (!m_enabled || m_simulationMode)
        return;
    m_simulationMode = true;
    stopModem();
}

void LotvarPrivate::disableSim()
{
    if (!m_enabled || !m_simulationMode)
        return;
    stopSim();
    m_simulationMode = false;
    startModem();
}

QString LotvarPrivate::simulationFileRefusal(const QString& file) const
{
    if (file.isEmpty())
        return QStringLiteral("no simulation file given");
    const QFileInfo info(file);
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty())
        return "simulation file " + file + " does not exist";
    const QString folder = QFileInfo(m_config.get("simulation/directory").toString()).canonicalFilePath();
    const bool routeFile = RouteSimulationFile.match(canonical).hasMatch();
    if (!routeFile && !insideFolder(canonical, folder))
        return "simulation file " + file + " is neither in the simulation folder nor a route simulation file";
    struct stat st {};
    if (::stat(QFile::encodeName(canonical).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return "simulation file " + file + " is not a regular file";
    return QString();
}

void LotvarPrivate::startSim(const QJsonObject& payload)
{
    if (!m_simulationMode)
        return;
    const QString file = payload.value("file").toString();
    // Only files the simulation may play: a device or a FIFO would block the
    // service, and any other file is none of its business.
    const QString refusal = simulationFileRefusal(file);
    if (!refusal.isEmpty()) {
        warning("Simulation not started: " + refusal);
        onSimError(refusal);
        return;
    }
    const double speed = payload.contains("speed")
                             ? payload.value("speed").toDouble()
                             : 1000.0 / m_config.get("simulation/updateIntervalMsec").toDouble();
    m_simulator = std::make_unique<GPSSimulator>(file);
    GPSSimulator* simulator = m_simulator.get();
    connect(simulator, &GPSSimulator::positionUpdated, this, &LotvarPrivate::onPositionUpdated);
    connect(simulator, &GPSSimulator::finished, this, &LotvarPrivate::onLostGpsSignal);
    connect(simulator, &GPSSimulator::started, this, &LotvarPrivate::onSimStarted);
    connect(simulator, &GPSSimulator::stopped, this, &LotvarPrivate::onSimStopped);
    connect(simulator, &GPSSimulator::statusUpdated, this, &LotvarPrivate::onSimStatus);
    connect(simulator, &GPSSimulator::error, this, &LotvarPrivate::onSimError);
    sendInfo();
    m_status.setState(GpsStatus::Ok);
    simulator->play();
    simulator->setSpeed(speed);
}

void LotvarPrivate::stopSim()
{
    if (!m_simulator || !m_simulationMode)
        return;
    m_simulator->stop();
    m_simulator.reset();
    onSimStopped();
    m_status.setFix(GpsStatus::NoFix);
    m_status.setState(GpsStatus::Initializing);
}

void LotvarPrivate::pauseSim()
{
    if (m_simulator && m_simulationMode)
        m_simulator->pause();
}

void LotvarPrivate::resumeSim()
{
    if (m_simulator && m_simulationMode)
        m_simulator->play();
}

void LotvarPrivate::moveSim(const QJsonObject& payload)
{
    if (!m_simulator || !m_simulationMode || !payload.contains("percent"))
        return;
    m_simulator->setPosition(payload.value("percent").toInt());
}

void LotvarPrivate::speedSim(const QJsonObject& payload)
{
    // A speed that is missing or not a number is ignored, not taken as 0.
    if (!m_simulator || !m_simulationMode || !payload.value("speed").isDouble())
        return;
    m_simulator->setSpeed(payload.value("speed").toDouble());
}

void LotvarPrivate::onSimStarted(const QString& file)
{
    m_status.setSimulation(QString(), file, QString());
    sendSimInfo(true, file);
}

void LotvarPrivate::onSimStopped()
{
    m_status.unsetSimulation();
    sendSimInfo(false);
}

void LotvarPrivate::onSimStatus(double percent, bool isPaused)
{
    publish("gpspub/simStatus", QJsonObject{{"index", int(percent)}, {"isPaused", isPaused}});
}

void LotvarPrivate::onSimError(const QString& text)
{
    publish("gpspub/simError", QJsonObject{{"description", text}});
}

// ---- positions

void LotvarPrivate::onPositionUpdated(const QGeoPositionInfo& position)
{
    if (!position.isValid())
        return;
    m_lastPosition = correctTimestamp(position);
    sendData();
    m_status.setState(GpsStatus::Ok);
    m_status.setFix(m_lastPosition.coordinate().type() == QGeoCoordinate::Coordinate2D ? GpsStatus::Fix2D
                                                                                         : GpsStatus::Fix3D);
    if (m_signalLost) {
        info("Found signal");
        m_signalLost = false;
        m_lostSignalTimer.stop();
    }
}

void LotvarPrivate::onLostGpsSignal()
{
    warning("Lost signal. Can not currently get fix");
    m_status.setFix(GpsStatus::NoFix);
    m_signalLost = true;
    m_lostSignalTimer.start();
}
