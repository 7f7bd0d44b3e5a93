/*
 * Keeps a copy of the values in memory beside the file on disk. load refreshes the copy from the
 * file, and save sets the copy first and then writes it out. Failures are logged here, and the
 * copy remains usable after them. load returns a reference to that copy, so a later load or save
 * changes what its caller sees.
 */
#include "WorkingFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdarg>
#include <optional>

#include "AtomicFile.h"
#include "Config.h"
#include "RegularFile.h"
#include "qtmqtt/IniText.h"

namespace Ostrel {

namespace {

void log(Log::Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void log(Log::Level level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlogTagged("[Usage] ", level, format, args);
    va_end(args);
}

} // namespace

const WorkingFile::Values& WorkingFile::load()
{
    if (m_path.isEmpty())
        return m_held;
    const std::string path = QFile::encodeName(m_path).toStdString();
    const RegularFile::Contents file = RegularFile::read(path, AtomicFile::MaxHeldBytes, RegularFile::Links::Refuse);
    switch (file.state) {
    case RegularFile::State::Read:
        break;
    case RegularFile::State::Missing:
        m_held.clear();  // removed: counted afresh, as at the first start
        return m_held;
    case RegularFile::State::NotRegular:
    case RegularFile::State::TooLarge:
        // The returned text is passed as an argument, not as the format, so a percent sign in a
        // path is not taken for a conversion.
        log(Log::Error, "%s; the values held go on",
            RegularFile::setAsideUnlessUsable(path, AtomicFile::MaxHeldBytes, RegularFile::Links::Refuse).c_str());
        return m_held;
    case RegularFile::State::Failed:
        log(Log::Error, "%s; the values held go on", file.problem.c_str());
        return m_held;
    }
    qtmqtt::IniValues parsed = qtmqtt::parseIni(file.text);
    if (parsed.state != qtmqtt::IniValues::State::Read) {
        // Replaced at the next save; the old file is kept as "<path>.bak".
        log(Log::Error, "'%s' is not in the INI layout; the values held go on", qUtf8Printable(m_path));
        return m_held;
    }
    // Replaced only after the whole text has parsed, so a file that does not parse cannot leave a
    // mix of old and new values.
    m_held = std::move(parsed.values);
    return m_held;
}

bool WorkingFile::save(const Values& values)
{
    m_held = values;
    if (m_path.isEmpty())
        return true;
    const std::optional<std::string> text = qtmqtt::iniText(values);
    if (!text) {
        log(Log::Error, "'%s' not written: no room to make its text", qUtf8Printable(m_path));
        return false;
    }
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    const std::string path = QFile::encodeName(m_path).toStdString();
    AtomicFile::Result written = AtomicFile::write(path, *text, m_mode);
    if (!written) {
        // Something put in its place since it was read: aside, and once more.
        const std::string moved = RegularFile::setAsideUnlessUsable(path, AtomicFile::MaxHeldBytes, RegularFile::Links::Refuse);
        // An empty text means nothing was moved, so no second write is tried and the first one's
        // reason is logged. Otherwise the second result replaces the first, and there is no third
        // try.
        if (!moved.empty()) {
            log(Log::Error, "%s", moved.c_str());
            written = AtomicFile::write(path, *text, m_mode);
        }
    }
    if (!written)
        log(Log::Error, "'%s' not written: %s", qUtf8Printable(m_path), written.reason().c_str());
    return static_cast<bool>(written);
}

QStringList WorkingFile::groups(const Values& values)
{
    QStringList names;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        const int slash = it.key().indexOf('/');
        // "2026-12/rxbytes" has its slash at 7 and gives "2026-12". A key without a slash (-1) or
        // starting with one (0) names no group.
        if (slash > 0 && !names.contains(it.key().left(slash)))
            names.append(it.key().left(slash));
    }
    return names;
}

} // namespace Ostrel
