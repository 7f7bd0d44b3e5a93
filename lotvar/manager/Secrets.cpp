#include "manager/Secrets.h"

namespace manager::secrets {

namespace {

const QString PasswordKey = QStringLiteral("mqtt/password");
const QString FtpKey = QStringLiteral("RouteRecorder/ftp");

// scheme://user:password@host/path: the password between the first ":" of
// the user part and the last "@" before the path.
QString maskUrlPassword(const QString& url)
{
    const int schemeEnd = url.indexOf(QStringLiteral("://"));
    const int authorityStart = schemeEnd < 0 ? 0 : schemeEnd + 3;
    int authorityEnd = url.indexOf('/', authorityStart);
    if (authorityEnd < 0)
        authorityEnd = url.size();
    const int at = url.lastIndexOf('@', authorityEnd - 1);
    if (at < authorityStart)
        return url;
    const int colon = url.indexOf(':', authorityStart);
    if (colon < 0 || colon > at || colon + 1 == at)
        return url;
    return url.left(colon + 1) + Mask + url.mid(at);
}

} // namespace

bool isSecret(const QString& key)
{
    return key == PasswordKey || key == FtpKey;
}

QString masked(const QString& key, const QString& value)
{
    if (key == PasswordKey)
        return value.isEmpty() ? value : Mask;
    if (key == FtpKey)
        return maskUrlPassword(value);
    return value;
}

} // namespace manager::secrets
