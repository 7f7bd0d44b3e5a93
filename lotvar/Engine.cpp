#include "Engine.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "manager/RemoteSettings.h"
#include "manager/Logger.h"
#include "manager/Settings.h"

namespace {

const QString EngineTag = QStringLiteral("[Engine] ");

// A text setting as the connection takes it: up to the first zero byte.
QString textSetting(const Configuration& config, const QString& key)
{
    const QByteArray bytes = config.get(key).toString().toUtf8();
    return QString::fromUtf8(bytes.constData());
}

// The kept broker block, each member checked as a set of its key is.
const MQTT::KeptBroker::Block& keptBlock()
{
    const auto checked = [](const char* member, const char* key, MQTT::Kind kind, bool secret) {
        return MQTT::Rule{.key = member,
                          .kind = kind,
                          .secret = secret,
                          .check = [key](const nlohmann::json& value) -> std::optional<std::string> {
                              const QJsonValue set = value.is_string()
                                                         ? QJsonValue(QString::fromStdString(value.get<std::string>()))
                                                         : QJsonValue(value.get<double>());
                              const QString why = manager::setRefusal(key, set);
                              return why.isEmpty() ? std::nullopt : std::optional(why.toStdString());
                          }};
    };
    static const MQTT::Schema table({
        checked("host", "mqtt/broker", MQTT::Kind::Text, false),
        checked("port", "mqtt/port", MQTT::Kind::Integer, false),
        checked("username", "mqtt/username", MQTT::Kind::Text, false),
        checked("password", "mqtt/password", MQTT::Kind::Text, true),
    });
    static const MQTT::KeptBroker::Block block{.table = table, .address = "host", .required = {"port"}};
    return block;
}

void exitNow(int status)
{
    std::fflush(stdout);
    std::exit(status);
}

} // namespace

Engine::Engine(QObject* parent)
    : QObject(parent), m_gps(&m_gpsClient), m_location(&m_locationClient)
{
}

Engine::~Engine() = default;

void Engine::start(const QVariantMap& options)
{
    applyOptions(options);
    updateConfig();
    makeConnections();
    connectToBroker();
}

void Engine::applyOptions(const QVariantMap& options)
{
    manager::Logger& logger = manager::Logger::instance();
    manager::Settings* store = manager::Settings::instance();

    auto option = [&](const QString& name, const QString& key) {
        return options.contains(name) ? options.value(name) : m_config.get(key);
    };
    logger.setLevel(option("level", "log/level").toInt());
    logger.setOutputs(m_config.get("log/syslog").toBool(), option("stderr", "log/stderr").toBool());
    logger.setColor(option("color", "log/color").toBool());

    if (options.contains("conf")) {
        const QFileInfo file(options.value("conf").toString());
        if (manager::Settings::fileExists(file))
            store->setDefaultLocation(file);
        else
            qWarning().noquote() << EngineTag + "Configuration file " + file.absoluteFilePath()
                                        + " does not exist. Using default " + store->name();
    }
    // Working files ("atlog", "agps.bin", recordings) sit beside the settings.
    const QString folder = QFileInfo(store->path()).absolutePath();
    if (!QDir::setCurrent(folder))
        qWarning().noquote() << EngineTag + "Cannot change the working folder to " + folder;

    const QString banner = QString("%1 %2 (%3) | Version : %4 | PID : %5")
                               .arg(QCoreApplication::organizationName(), QCoreApplication::applicationName())
                               .toUpper()
                               .arg(QCoreApplication::organizationDomain(), QCoreApplication::applicationVersion())
                               .arg(QCoreApplication::applicationPid());
    qInfo().noquote() << EngineTag + banner;
    m_config.print();

    if (options.contains("save"))
        exitNow(m_config.save() ? 0 : 1);
}

void Engine::updateConfig()
{
    // The store's own file, wherever the working folder is.
    const QString path = manager::Settings::instance()->path();
    manager::Settings::createFile(path);
    const QFileInfo file(path);
    if (manager::Settings::fileExists(file) && file.size() != 0) {
        m_config.fileReadable();  // logs why an unreadable file is left alone
        return;
    }
    qInfo().noquote() << EngineTag + "Updating Configuration File.";
    m_config.save();
}

void Engine::makeConnections()
{
    connect(&m_gpsClient, &manager::MqttClient::received, &m_gps, &Lotvar::onReceived);
    connect(&m_gpsClient, &manager::MqttClient::connected, &m_gps, &Lotvar::onConnected);
    connect(&m_gpsClient, &manager::MqttClient::disconnected, &m_gps, &Lotvar::onDisconnected);
    connect(&m_gpsClient, &manager::MqttClient::error, &m_gps, &Lotvar::onError);
    connect(&m_locationClient, &manager::MqttClient::received, &m_location, &LocationManager::onReceived);
    connect(&m_locationClient, &manager::MqttClient::connected, &m_location, &LocationManager::onConnected);
    connect(&m_locationClient, &manager::MqttClient::disconnected, &m_location, &LocationManager::onDisconnected);
    connect(&m_locationClient, &manager::MqttClient::error, &m_location, &LocationManager::onError);
    // The service's error topic tells of a publication given up and of a
    // plain command refused, either half's.
    for (manager::MqttClient* client : {&m_gpsClient, &m_locationClient}) {
        connect(client, &manager::MqttClient::givenUp, this, &Engine::sayError);
        connect(client, &manager::MqttClient::refused, this, &Engine::sayError);
    }
}

void Engine::sayError(const QString& command, const QString& text)
{
    m_errorsWaiting.add(QJsonObject{{"command", command}, {"error", text}});
    sayErrorsWaiting();
}

void Engine::sayErrorsWaiting()
{
    const QByteArray topic = m_config.get("locpub/error").toString().toUtf8();
    m_errorsWaiting.sendWhile([&](const QJsonObject& report) {
        return m_locationClient.isConnected()
               && m_locationClient.tryPublish(QJsonDocument(report).toJson(QJsonDocument::Compact), topic, 0, false);
    });
}

void Engine::connectToBroker()
{
    m_brokerTrial = std::make_unique<qtmqtt::BrokerTrial>(manager::Settings::instance()->path() + ".broker",
                                                          BrokerTrialMs, keptBlock());
    connect(m_brokerTrial.get(), &qtmqtt::BrokerTrial::expired, this, &Engine::undoBrokerMove);
    m_broker = m_fileBroker = brokerSettings();
    // The location half's connection stands for both: the trial follows its attempts.
    connect(&m_locationClient, &manager::MqttClient::connecting, this, [this] { m_brokerTrial->trying(m_broker); });
    connect(&m_locationClient, &manager::MqttClient::disconnected, this, [this] { m_brokerTrial->failed(); });
    connect(&m_locationClient, &manager::MqttClient::connected, this, &Engine::onBrokerConnected);
    connect(&m_config, &Configuration::configChanged, this, &Engine::onSettingsChanged);
    connectOne(m_gpsClient, QStringLiteral("Lotvar"), QStringLiteral("gpspub/status"));
    connectOne(m_locationClient, QStringLiteral("LocationManager"), QStringLiteral("locpub/status"));
}

void Engine::connectOne(manager::MqttClient& client, const QString& clientId, const QString& willTopicKey)
{
    client.setClientId(clientId);
    useBroker(client);
    client.setWillMessage(m_config.get("mqtt/will_message").toByteArray());
    client.setWillTopic(m_config.get(willTopicKey).toString());
    client.connect();
}

void Engine::useBroker(manager::MqttClient& client) const
{
    client.setHostname(m_broker["host"].toString());
    client.setPort(quint32(m_broker["port"].toInt()));
    client.setUsername(m_broker["username"].toString());
    client.setPassword(m_broker["password"].toString());
}

QJsonObject Engine::brokerSettings() const
{
    return {{"host", textSetting(m_config, "mqtt/broker")},
            {"port", int(m_config.get("mqtt/port").toUInt())},
            {"username", textSetting(m_config, "mqtt/username")},
            {"password", textSetting(m_config, "mqtt/password")}};
}

void Engine::onBrokerConnected()
{
    if (const QString failure = m_brokerTrial->confirmed(m_broker); !failure.isEmpty())
        qWarning().noquote() << EngineTag + failure;
    for (QString* said : {&m_undone, &m_unsaved}) {
        if (!said->isEmpty())
            sayError(m_undoneFor, std::exchange(*said, {}));
    }
    // The reports that waited for this connection.
    sayErrorsWaiting();
}

void Engine::onSettingsChanged()
{
    // The file is read again after every write: a set, a hand edit, an
    // undo. Only broker settings asked for anew move the connections, and
    // only when they differ from those in force: a write of other keys
    // leaves a fallback at start where it is.
    const QJsonObject wanted = brokerSettings();
    if (wanted == std::exchange(m_fileBroker, wanted) || wanted == m_broker)
        return;
    m_broker = wanted;
    qInfo().noquote() << EngineTag + "Broker settings changed: connecting to " + m_broker["host"].toString() + ":"
                             + QString::number(m_broker["port"].toInt()) + ".";
    for (manager::MqttClient* client : {&m_gpsClient, &m_locationClient}) {
        useBroker(*client);
        client->reconnect();
    }
}

void Engine::undoBrokerMove(const QJsonObject& tried, const QJsonObject& next, bool atStart)
{
    // Decided now: settings set since the trial began have a trial of their
    // own (every change of the file's broker is taken into m_broker).
    if (m_broker != tried)
        return;
    m_undone = m_brokerTrial->reason(tried, next);
    m_undoneFor = atStart ? QStringLiteral("start") : QStringLiteral("config/set");
    m_unsaved.clear();
    qWarning().noquote() << EngineTag + m_undone + ".";
    // In force first; at start only in force: the operator's file stays as
    // written, to be tried again at the next start.
    m_broker = next;
    QString reason;
    const QVariantMap group{{"broker", m_broker["host"].toString()},
                            {"port", m_broker["port"].toInt()},
                            {"username", m_broker["username"].toString()},
                            {"password", m_broker["password"].toString()}};
    if (!atStart && !m_config.setGroups({{"mqtt", group}}, &reason)) {
        m_unsaved = "The broker settings put back are in force but were not saved: " + reason;
        qWarning().noquote() << EngineTag + m_unsaved;
    }
    // Between two attempts: the next attempt of each connection takes them.
    for (manager::MqttClient* client : {&m_gpsClient, &m_locationClient})
        useBroker(*client);
}
