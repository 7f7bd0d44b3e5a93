#include "manager/Secrets.h"

#include "MQTT/Schema.h"

namespace manager::secrets {

namespace {

// The settings that hold an address with a login.
const QStringList UrlKeys = {QStringLiteral("RouteRecorder/ftp"), QStringLiteral("assistedData/url"),
                             QStringLiteral("mqtt/url")};

bool secretName(const QString& key)
{
    return ::MQTT::isSecretName(key.section('/', -1).toStdString());
}

} // namespace

bool isSecret(const QString& key)
{
    return secretName(key) || UrlKeys.contains(key);
}

QString masked(const QString& key, const QString& value)
{
    if (value.isEmpty())
        return value;
    if (secretName(key))
        return Mask;
    // Any value may be an address: its password is masked wherever it is.
    return QString::fromStdString(::MQTT::maskedUrl(value.toStdString()));
}

} // namespace manager::secrets
