#pragma once
// The settings that hold secrets, and their masked form: what the log, the
// published configuration and the configuration replies show instead.
#include <QString>
#include <QVariant>

namespace manager::secrets {

inline const QString Mask = QStringLiteral("********");

// True for the keys whose value is (or holds) a secret.
bool isSecret(const QString& key);
// The value as it may be shown: the broker password as the mask (when set),
// the password part of the FTP URL as the mask; other keys unchanged.
QString masked(const QString& key, const QString& value);

} // namespace manager::secrets
