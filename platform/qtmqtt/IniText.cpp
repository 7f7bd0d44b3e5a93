#include "qtmqtt/IniText.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include "AtomicFile.h"
#include "RegularFile.h"

namespace qtmqtt {

IniValues parseIni(const std::string& text)
{
    // A name of its own, made anew: the settings class keeps files it has
    // read in a cache and does not parse an unchanged one again, so a parse
    // of a file by a known name could answer from an earlier text. Reading
    // takes no lock file.
    QTemporaryFile copy;
    if (!copy.open() || copy.write(text.data(), qint64(text.size())) < 0 || !copy.flush())
        return {IniValues::State::NoRoom, {}};
    IniValues result;
    const QSettings parsed(copy.fileName(), QSettings::IniFormat);
    for (const QString& key : parsed.allKeys())
        result.values.insert(key, parsed.value(key));
    switch (parsed.status()) {
    case QSettings::NoError:
        break;
    case QSettings::FormatError:
        result.state = IniValues::State::FormatError;
        break;
    case QSettings::AccessError:
        result.state = IniValues::State::Unreadable;
        break;
    }
    return result;
}

std::optional<std::string> iniText(const QMap<QString, QVariant>& values)
{
    // A folder only we may write: the lock file the settings class makes
    // beside the file it writes is nobody else's to place.
    const QTemporaryDir folder;
    if (!folder.isValid())
        return std::nullopt;
    const QString path = folder.filePath(QStringLiteral("settings.ini"));
    {
        QSettings written(path, QSettings::IniFormat);
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            written.setValue(it.key(), it.value());
        written.sync();
        if (written.status() != QSettings::NoError)
            return std::nullopt;
    }
    RegularFile::Contents text = RegularFile::read(QFile::encodeName(path).toStdString(), AtomicFile::MaxHeldBytes);
    if (text.state == RegularFile::State::Missing)
        return std::string();  // no values: the settings class writes no file
    if (!text)
        return std::nullopt;
    return std::move(text.text);
}

} // namespace qtmqtt
