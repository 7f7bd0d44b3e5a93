/*
 * Settles on one candidate folder, taken from the environment or built from the given name, and
 * puts it through a single check before handing it out. The result holds either a path or a
 * problem text, so a caller can test one of them.
 */
#include "RuntimeFolder.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Ostrel {

namespace {

// Why the folder is no place of ours alone, or an empty text.
QString refusal(const QString& folder)
{
    if (!folder.startsWith('/'))
        return QStringLiteral("'%1' is no absolute path").arg(folder);
    struct stat st {};
    // lstat reports a link itself, where stat would report its target, so a link fails the folder
    // test that follows.
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0)
        return QStringLiteral("cannot use '%1': %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("'%1' is not a folder").arg(folder);
    if (st.st_uid != ::geteuid())
        return QStringLiteral("'%1' belongs to another user (uid %2)").arg(folder).arg(st.st_uid);
    // Mode 0775 has the group's write bit and is refused, shown as four octal digits; 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("'%1' may be written by others (mode %2)").arg(folder).arg(st.st_mode & 07777, 4, 8, QChar('0'));
    return {};
}

} // namespace

RuntimeFolder runtimeFolder(const QString& name)
{
    // The variable may list several folders separated by colons; "/run/a:/run/b" gives "/run/a".
    QString folder = qEnvironmentVariable("RUNTIME_DIRECTORY").section(':', 0, 0);
    if (folder.isEmpty()) {
        const QString base = ::geteuid() == 0 ? QStringLiteral("/run") : qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (base.isEmpty())
            return {{}, QStringLiteral("no runtime folder: neither RUNTIME_DIRECTORY nor XDG_RUNTIME_DIR is set")};
        folder = base + '/' + name;
        // Made by us for us alone; an existing one is checked as any other.
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
    }
    if (const QString problem = refusal(folder); !problem.isEmpty())
        return {{}, problem};
    return {folder, {}};
}

} // namespace Ostrel
