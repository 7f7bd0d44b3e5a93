#include "manager/Settings.h"

#include <QCoreApplication>
#include <QDebug>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <tuple>

#include "MQTT/Schema.h"
#include "manager/JsonSettings.h"
#include "RegularFile.h"
#include "qtmqtt/IniText.h"
#include "qtmqtt/RegularQFile.h"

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
    m_settle.setSingleShot(true);
    m_settle.setInterval(SettleMs);
    connect(&m_settle, &QTimer::timeout, this, &Settings::takeChange);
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
    m_rearm.setInterval(RearmMs);
    connect(&m_rearm, &QTimer::timeout, this, &Settings::onRearm);
    watch(m_file.absoluteFilePath());
    m_values = read(path()).values;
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
    if (path != this->path())
        return;  // the file before a switch
    // A save or an editor that replaces the file ends its watching.
    watch(path);
    // Read once the writer is done: an editor may truncate first.
    m_tries = 0;
    m_settle.start();
}

void Settings::watch(const QString& file)
{
    struct stat st {};
    const bool regular = ::stat(QFile::encodeName(file).constData(), &st) == 0 && S_ISREG(st.st_mode);
    const FileId now = regular ? FileId{st.st_dev, st.st_ino} : FileId{};
    const bool watched = m_watcher.files().contains(file);
    // A file removed while something holds it open keeps the watch on it.
    if (watched && now != m_watched)
        m_watcher.removePath(file);
    if (regular && (!watched || now != m_watched) && m_watcher.addPath(file))
        m_watched = now;
    if (m_watcher.files().contains(file)) {
        m_rearm.stop();
        return;
    }
    if (!m_rearm.isActive()) {
        qWarning().noquote() << SettingsTag + "Settings file " + file + " is out of place; looked for every "
                                    + QString::number(RearmMs) + " ms until a regular file is there again";
        m_rearm.start();
    }
}

void Settings::onRearm()
{
    const QString file = path();
    watch(file);
    if (!m_watcher.files().contains(file))
        return;
    qInfo().noquote() << SettingsTag + "Settings file " + file + " is in place again: watched and read";
    m_tries = 0;
    m_settle.start();
}

void Settings::takeChange()
{
    const QString file = path();
    Read taken = read(file);
    if (taken.changing && ++m_tries < SettleTries) {
        m_settle.start();
        return;
    }
    if (!taken.refusal.isEmpty()) {
        qWarning().noquote() << SettingsTag + "Settings file " + file + " changed but is not taken: " + taken.refusal
                                    + "; the settings in force stay";
        return;
    }
    take(std::move(taken.values));
}

void Settings::take(QMap<QString, QVariant> values)
{
    {
        std::unique_lock lock(m_lock);
        if (values == m_values)
            return;  // a write of ours seen again, or a save of the same settings
        m_values = std::move(values);
    }
    emit fileChanged();
}

Settings::Read Settings::read(const QString& path)
{
    // Size, time and file: what tells a file changed while it was read.
    const auto stamp = [&path] {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return std::tuple<off_t, long, long, ino_t>{};
        return std::tuple<off_t, long, long, ino_t>{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino};
    };
    Read result;
    const auto before = stamp();
    const RegularFile::Contents contents = RegularFile::read(QFile::encodeName(path).toStdString(), MaxFileBytes);
    result.changing = stamp() != before || contents.state == RegularFile::State::Failed;
    switch (contents.state) {
    case RegularFile::State::Read:
        break;
    case RegularFile::State::Missing:
        result.refusal = QStringLiteral("it is missing");
        return result;
    case RegularFile::State::NotRegular:
        result.refusal = QStringLiteral("it is not a regular file");
        return result;
    case RegularFile::State::TooLarge:
        result.refusal = QStringLiteral("it is larger than %1 bytes").arg(MaxFileBytes);
        return result;
    case RegularFile::State::Failed:
        // Cut short while read, or not to be opened: tried again a while.
        result.refusal = QString::fromStdString(contents.problem);
        return result;
    }
    if (result.changing) {
        result.refusal = QStringLiteral("it was not read whole (it changed while it was read)");
        return result;
    }
    if (contents.text.empty()) {
        result.refusal = QStringLiteral("it is empty");
        return result;
    }
    qtmqtt::IniValues parsed = qtmqtt::parseIni(contents.text);
    result.values = std::move(parsed.values);
    switch (parsed.state) {
    case qtmqtt::IniValues::State::Read:
        break;
    case qtmqtt::IniValues::State::FormatError:
        result.refusal = QStringLiteral("it is not in the settings layout (format error)");
        break;
    case qtmqtt::IniValues::State::Unreadable:
        result.refusal = QStringLiteral("it cannot be read");
        break;
    case qtmqtt::IniValues::State::NoRoom:
        result.refusal = QStringLiteral("no room to read it");
        break;
    }
    return result;
}

QString Settings::changeRefusal(const QString& path)
{
    return read(path).refusal;
}

QMap<QString, QVariant> Settings::values() const
{
    std::shared_lock lock(m_lock);
    return m_values;
}

QVariant Settings::value(const QString& key) const
{
    std::shared_lock lock(m_lock);
    return m_values.value(key);
}

void Settings::reload()
{
    Read taken = read(path());
    if (!taken.refusal.isEmpty())
        return;  // changed again since: the watcher takes it or names it
    // In force before the write is answered, whatever the watcher sees.
    take(std::move(taken.values));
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
        watch(next);
        m_values = read(next).values;
    }
    // After the lock is released: the views' handlers read name().
    reportUnreadable();
    emit locationChanged();
}

QJsonDocument Settings::toJsonDoc() const
{
    return JsonSettings().settingsToJson(values());
}

QJsonDocument Settings::toMaskedJsonDoc() const
{
    return JsonSettings().settingsToJson(values(), JsonSettings::MaskSecrets);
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
    // Parsed from a copy under a name of its own: a probe on the file itself
    // would miss an error found earlier (see parseIni).
    QString why;
    switch (qtmqtt::parseIni(file.text).state) {
    case qtmqtt::IniValues::State::Read:
        return true;
    case qtmqtt::IniValues::State::Unreadable:
        why = QStringLiteral("the file cannot be read");
        break;
    case qtmqtt::IniValues::State::NoRoom:
        why = QStringLiteral("no room to check it");
        break;
    case qtmqtt::IniValues::State::FormatError:
        why = QStringLiteral("the file is not in the settings layout (format error)");
        break;
    }
    if (reason)
        *reason = why;
    return false;
}

} // namespace manager
