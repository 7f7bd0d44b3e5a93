#include "manager/RemoteSettings.h"

#include <QDebug>
#include <QStringList>

#include <climits>
#include <cmath>

#include "Configuration.h"
#include "Engine.h"
#include "MQTT/Schema.h"
#include "manager/Secrets.h"
#include "qtmqtt/Excerpt.h"

namespace manager {

namespace {

// A key as the settings class stores it: "\" is a separator too, empty
// segments vanish.
QString normalizedKey(const QString& key)
{
    QString slashed = key;
    slashed.replace('\\', '/');
    return slashed.split('/', Qt::SkipEmptyParts).join('/');
}

bool plainFileName(const QString& value)
{
    return !value.isEmpty() && !value.contains('/') && !value.contains('\\') && value != "." && value != "..";
}

bool relativeInside(const QString& value)
{
    if (value.isEmpty() || value.startsWith('/'))
        return false;
    return !value.split('/').contains(QStringLiteral(".."));
}

// A group some setting belongs to: an empty object of another group would
// be answered done while nothing was set.
bool knownGroup(const QString& group)
{
    const QString prefix = group + '/';
    const auto next = Engine::Defaults.lowerBound(prefix);
    return next != Engine::Defaults.constEnd() && next.key().startsWith(prefix);
}

} // namespace

QString refusal(const QString& key, const QString& value)
{
    if (key == QLatin1String("assistedData/file") && !plainFileName(value))
        return QStringLiteral("must be a plain file name");
    if ((key == QLatin1String("simulation/directory") || key == QLatin1String("RouteRecorder/path"))
        && !relativeInside(value))
        return QStringLiteral("must be a relative path without \"..\"");
    return QString();
}

Range rangeOf(const QString& key)
{
    static const QMap<QString, Range> ranges = {
        {"mqtt/port", {1, 65535}},
        {"assistedData/port", {1, 65535}},
        {"assistedData/retry", {1, INT_MAX, "milliseconds"}},
        {"assistedData/days", {0, 3650}},
        {"simulation/updateIntervalMsec", {1, INT_MAX}},
        {"RouteRecorder/keepDays", {0, 3650}},
        {"RouteRecorder/cleanupMins", {1, INT_MAX}},
        {"location/statusInterval", {1, INT_MAX, "milliseconds"}},
        {"location/distancesInterval", {1, INT_MAX, "milliseconds"}},
        {"location/simulationResolution", {1, INT_MAX, "metres"}},
        {"location/innerAreaRadius", {0, INT_MAX, "metres"}},
        {"location/outerAreaRadius", {0, INT_MAX, "metres"}},
        {"log/level", {0, 7}},
        {"ast/idleDuration", {0, INT_MAX, "milliseconds"}},
        {"ast/idleSpeed", {-INFINITY, INFINITY, "metres a second"}},
        {"gps/uere", {-INFINITY, INFINITY, "metres"}},
    };
    if (key.endsWith(QLatin1String("Qos")))
        return {0, 2};
    return ranges.value(key, Range{-INFINITY, INFINITY});
}

namespace {

bool isTopicKey(const QString& key)
{
    static const QStringList sections = {"gpspub", "gpssub", "locpub", "locsub"};
    const QString section = key.section('/', 0, 0);
    if (key == QLatin1String("mqtt/will_topic"))
        return true;
    return sections.contains(section) && !key.endsWith(QLatin1String("Qos")) && !key.endsWith(QLatin1String("Retain"));
}

QString rangeText(const Range& range)
{
    return QStringLiteral("out of range (%1 to %2)").arg(range.min, 0, 'f', 0).arg(range.max, 0, 'f', 0);
}

// Why the value may not stand for the key, or an empty text.
QString kindRefusal(const QString& key, const QJsonValue& value)
{
    const auto known = Engine::Defaults.constFind(key);
    if (known == Engine::Defaults.constEnd())
        return QStringLiteral("unknown setting");
    const Range range = rangeOf(key);
    switch (static_cast<QMetaType::Type>(known->userType())) {
    case QMetaType::Bool:
        return value.isBool() ? QString() : QStringLiteral("expected true or false");
    case QMetaType::Int: {
        const double number = value.toDouble();
        if (!value.isDouble() || !std::isfinite(number) || std::trunc(number) != number || number < INT_MIN
            || number > INT_MAX)
            return QStringLiteral("expected a whole number");
        return number < range.min || number > range.max ? rangeText(range) : QString();
    }
    case QMetaType::Double: {
        const double number = value.toDouble();
        if (!value.isDouble() || !std::isfinite(number))
            return QStringLiteral("expected a number");
        return number < range.min || number > range.max ? rangeText(range) : QString();
    }
    default:
        break;
    }
    if (!value.isString())
        return QStringLiteral("expected a text");
    const QString text = value.toString();
    if (isTopicKey(key)) {
        if (const auto fault = ::MQTT::topicFault(text.toStdString()))
            return QStringLiteral("not a usable topic: ") + QString::fromStdString(*fault);
    }
    if (key == QLatin1String("mqtt/broker") && !::MQTT::usableHost(text.toStdString()))
        return QStringLiteral("expected a host name or address");
    if (key == QLatin1String("mqtt/id") && text.isEmpty())
        return QStringLiteral("empty: the broker needs a client id");
    // Addresses are checked whole, by the rule every service uses.
    static const QMap<QString, ::MQTT::AddressForm> addresses = {
        {"assistedData/url", ::MQTT::webAddress()},
        {"RouteRecorder/ftp", ::MQTT::ftpFolder()},
    };
    if (const auto form = addresses.constFind(key); form != addresses.constEnd()) {
        if (const auto fault = ::MQTT::addressFault(text.toStdString(), *form))
            return QString::fromStdString(*fault);
    }
    return refusal(key, text);
}

// The stored value as a set would carry it: a text read by the kind of the
// key's default when it is one of that kind; anything else as it is, for the
// kind check to refuse.
QJsonValue asSetValue(const QVariant& stored, int kind)
{
    if (stored.userType() != QMetaType::QString)
        return QJsonValue::fromVariant(stored);
    const QString text = stored.toString();
    bool ok = false;
    switch (kind) {
    case QMetaType::Bool:
        if (text == QLatin1String("true") || text == QLatin1String("false"))
            return QJsonValue(text == QLatin1String("true"));
        break;
    case QMetaType::Int: {
        const qlonglong number = text.trimmed().toLongLong(&ok);
        if (ok)
            return QJsonValue(static_cast<double>(number));
        break;
    }
    case QMetaType::Double: {
        const double number = text.trimmed().toDouble(&ok);
        if (ok)
            return QJsonValue(number);
        break;
    }
    default:
        break;
    }
    return QJsonValue(text);
}

} // namespace

QString setRefusal(const QString& key, const QJsonValue& value)
{
    return kindRefusal(key, value);
}

QString fileRefusal(const QString& key, const QVariant& stored)
{
    const auto known = Engine::Defaults.constFind(key);
    if (known == Engine::Defaults.constEnd())
        return QStringLiteral("unknown setting");
    const QJsonValue value = asSetValue(stored, known->userType());
    const QString reason = kindRefusal(key, value);
    // The file is the installer's and may name any folder; only a set from a
    // broker client is held to paths inside the program's folder. Numbers out
    // of a set's range are left to the readers of those keys, which keep their
    // own meanings (0 clean-up minutes: after each trip) and fallbacks; a
    // port, QoS or log level out of range is unusable and gives way here.
    if (!reason.isEmpty() && value.isString() && reason == refusal(key, value.toString()))
        return QString();
    // The download reads an empty address or file name, and port 0, as "not
    // set" and refuses to start without retrying.
    if (key.startsWith(QLatin1String("assistedData/")) && value.isString() && value.toString().isEmpty())
        return QString();
    const bool unusableOutOfRange = key == QLatin1String("mqtt/port")
                                    || key.endsWith(QLatin1String("Qos")) || key == QLatin1String("log/level");
    if (!unusableOutOfRange && reason.startsWith(QLatin1String("out of range")))
        return QString();
    return reason;
}

bool applyRemoteSettings(Configuration& config, const QJsonObject& payload, const QString& tag, QString* error)
{
    // A refusal names the key, which the set chose: the answer and the log
    // line carry a bounded part of it.
    const auto refuse = [&](const QString& reason) {
        const QString text = qtmqtt::errorExcerpt(reason);
        qWarning().noquote() << tag + "Configuration set refused: " + text;
        if (error)
            *error = text;
        return false;
    };
    if (QString why; !config.fileReadable(&why))
        return refuse(why);
    // Everything is checked before anything is written.
    QMap<QString, QVariantMap> groups;
    bool loginChanged = false;
    for (auto group = payload.constBegin(); group != payload.constEnd(); ++group) {
        if (!group.value().isObject())
            return refuse(group.key() + ": expected an object of settings");
        if (group.value().toObject().isEmpty() && !knownGroup(group.key()))
            return refuse(group.key() + ": unknown setting");
        QVariantMap values = config.getGroup(group.key());
        const QJsonObject entries = group.value().toObject();
        for (auto entry = entries.constBegin(); entry != entries.constEnd(); ++entry) {
            const QString key = normalizedKey(group.key() + '/' + entry.key());
            const QString name = key.section('/', 1);
            if (key.count('/') != 1 || key.section('/', 0, 0) != group.key() || !Engine::Defaults.contains(key))
                return refuse(key + ": unknown setting");
            const QString text = entry.value().toString();
            if (secrets::isSecret(key) && entry.value().isString()) {
                const QString stored = config.get(key).toString();
                if (text != stored && text == secrets::masked(key, stored))
                    continue;  // the masked form we published: unchanged
            }
            const QString reason = kindRefusal(key, entry.value());
            if (!reason.isEmpty())
                return refuse(key + ": " + reason);
            values.insert(name, entry.value().toVariant());
            loginChanged = loginChanged || key == QLatin1String("mqtt/username") || key == QLatin1String("mqtt/password");
        }
        // Only a set that changes the login is held to it: one that leaves it
        // as it was stays possible.
        if (loginChanged && !values.value(QStringLiteral("password")).toString().isEmpty()
            && values.value(QStringLiteral("username")).toString().isEmpty())
            return refuse(QStringLiteral("mqtt/password: a password without a username"));
        groups.insert(group.key(), values);
    }
    QString reason;
    if (!config.setGroups(groups, &reason))
        return refuse(reason);
    return true;
}

} // namespace manager
