#include "manager/Settings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTemporaryFile>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "MQTT/Schema.h"
#include "manager/JsonSettings.h"

namespace manager {

namespace {

const QString SettingsTag = QStringLiteral("[settings] ");

} // namespace

Settings* Settings::instance()
{
    static Settings* const store = new Settings;  // lives until the process ends
    return store;
}

QString Settings::startFile()
{
    return QCoreApplication::applicationDirPath() + "/" + QCoreApplication::applicationName() + ".conf";
}

Settings::Settings() : m_file(startFile())
{
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Settings::onWatcherFileChanged);
    // Qt's settings class would wait for good on a FIFO in the file's place
    // and read a file of any size whole.
    const std::string refused =
        RegularFile::setAsideUnlessUsable(QFile::encodeName(path()).toStdString(), ::MQTT::MaxSettingsFileBytes);
    if (!refused.empty())
        qCritical().noquote() << SettingsTag + "Settings file refused: " + QString::fromStdString(refused)
                                     + "; going on without it";
    // The file's own path, not a name in the working folder: the store keeps
    // using this file wherever the program was started.
    createFile(m_file.absoluteFilePath());
    m_watcher.addPath(m_file.absoluteFilePath());
    reportUnreadable();
}

void Settings::reportUnreadable() const
{
    const QString file = path();
    QString reason;
    if (!readable(file, &reason))
        qCritical().noquote() << SettingsTag + "Cannot read settings file " + file + ": " + reason
                                     + "; keys answer with their defaults";
}

void Settings::onWatcherFileChanged(const QString& path)
{
    // A save or an editor that replaces the file ends its watching.
    if (!m_watcher.files().contains(path) && QFileInfo::exists(path))
        m_watcher.addPath(path);
    reportUnreadable();
    emit fileChanged();
}

QString Settings::name() const
{
    std::shared_lock lock(m_lock);
    return m_file.fileName();
}

QString Settings::path() const
{
    std::shared_lock lock(m_lock);
    return m_file.absoluteFilePath();
}

QSettings* Settings::create() const
{
    return new QSettings(path(), QSettings::NativeFormat);
}

bool Settings::fileExists(const QFileInfo& file)
{
    QFileInfo fresh(file.absoluteFilePath());
    return fresh.exists() && fresh.isFile();
}

void Settings::setDefaultLocation(const QFileInfo& file)
{
    const QString next = file.absoluteFilePath();
    {
        std::unique_lock lock(m_lock);
        qInfo().noquote() << SettingsTag + "Setting location to " + next;
        if (!fileExists(file)) {
            qWarning().noquote() << SettingsTag + "Location not found, keeping current " + m_file.absoluteFilePath();
            return;
        }
        if (const RegularFile::Contents checked = check(next); !checked) {
            qWarning().noquote() << SettingsTag + "Location refused (" + QString::fromStdString(checked.problem)
                                        + "), keeping current " + m_file.absoluteFilePath();
            return;
        }
        if (next == m_file.absoluteFilePath()) {
            qInfo().noquote() << SettingsTag + "Location found and same as current, no action taken";
            return;
        }
        qInfo().noquote() << SettingsTag + "Location found, changing";
        m_watcher.removePath(m_file.absoluteFilePath());
        m_file = QFileInfo(next);
        m_watcher.addPath(next);
    }
    // After the lock is released: the views' handlers read name().
    reportUnreadable();
    emit locationChanged();
}

QJsonDocument Settings::toJsonDoc() const
{
    std::unique_ptr<QSettings> settings(create());
    return JsonSettings().settingsToJson(*settings);
}

QJsonDocument Settings::toMaskedJsonDoc() const
{
    std::unique_ptr<QSettings> settings(create());
    return JsonSettings().settingsToJson(*settings, JsonSettings::MaskSecrets);
}

bool Settings::createFile(const QString& path)
{
    if (QFileInfo::exists(path))
        return true;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

RegularFile::Contents Settings::check(const QString& path)
{
    return RegularFile::check(QFile::encodeName(path).toStdString(), ::MQTT::MaxSettingsFileBytes);
}

bool Settings::readable(const QString& path, QString* reason)
{
    // As at start: only a regular file within the bound, never waited on.
    const RegularFile::Contents file =
        RegularFile::read(QFile::encodeName(path).toStdString(), ::MQTT::MaxSettingsFileBytes);
    if (!file && file.state != RegularFile::State::Missing) {
        if (reason) {
            *reason = file.state == RegularFile::State::NotRegular ? QStringLiteral("it is not a regular file")
                      : file.state == RegularFile::State::TooLarge
                          ? QStringLiteral("it is larger than %1 bytes").arg(::MQTT::MaxSettingsFileBytes)
                          : QStringLiteral("the file cannot be read");
        }
        return false;
    }
    // Parsed from a copy under a name of its own: Qt's settings class keeps
    // files it has open in a cache and does not parse an unchanged file again,
    // so a probe on the file itself would miss an error found earlier.
    QTemporaryFile copy;
    if (!copy.open() || copy.write(file.text.data(), qint64(file.text.size())) < 0 || !copy.flush()) {
        if (reason)
            *reason = QStringLiteral("no room to check it");
        return false;
    }
    const QSettings probe(copy.fileName(), QSettings::NativeFormat);
    switch (probe.status()) {
    case QSettings::NoError:
        return true;
    case QSettings::AccessError:
        if (reason)
            *reason = QStringLiteral("the file cannot be read");
        return false;
    case QSettings::FormatError:
        break;
    }
    if (reason)
        *reason = QStringLiteral("the file is not in the settings layout (format error)");
    return false;
}

} // namespace manager
