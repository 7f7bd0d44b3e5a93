#include "manager/RemoteSettings.h"

#include <QDebug>
#include <QStringList>

#include "Configuration.h"
#include "manager/Secrets.h"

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

bool applyRemoteSettings(Configuration& config, const QJsonObject& payload, const QString& tag)
{
    if (!config.fileReadable()) {
        qWarning().noquote() << tag + "Configuration set refused: the settings file cannot be read.";
        return false;
    }
    for (auto group = payload.constBegin(); group != payload.constEnd(); ++group) {
        if (!group.value().isObject())
            continue;
        QVariantMap values = config.getGroup(group.key());
        const QJsonObject entries = group.value().toObject();
        for (auto entry = entries.constBegin(); entry != entries.constEnd(); ++entry) {
            const QString key = normalizedKey(group.key() + '/' + entry.key());
            const QVariant value = entry.value().toVariant();
            const QString text = value.toString();
            if (secrets::isSecret(key)) {
                const QString stored = config.get(key).toString();
                if (text != stored && text == secrets::masked(key, stored))
                    continue;  // the masked form we published: unchanged
            }
            const QString reason = refusal(key, text);
            if (!reason.isEmpty()) {
                qWarning().noquote() << tag + "Refused setting " + key + " = \"" + secrets::masked(key, text)
                                            + "\": " + reason;
                continue;
            }
            values.insert(entry.key(), value);
        }
        config.setGroup(group.key(), values);
    }
    return true;
}

} // namespace manager
