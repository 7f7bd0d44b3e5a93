#pragma once
// The settings that hold secrets, and their masked form: what the log, the
// published configuration and the configuration replies show instead.
#include <QString>
#include <QVariant>

namespace manager::secrets {

inline const QString Mask = QStringLiteral("********");

// True for the keys whose value is (or holds) a secret: secret names
// (MQTT::isSecretName) and the settings that hold an address with a login.
bool isSecret(const QString& key);
// The value as it may be shown: a secret-named setting as the mask (when
// set), the password of any address (with or without a scheme) masked;
// anything else unchanged.
QString masked(const QString& key, const QString& value);

} // namespace manager::secrets
