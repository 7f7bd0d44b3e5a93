#pragma once
// The process-wide settings store: which file holds the settings, creating it
// (mode 0600, it may hold secrets) when missing, watching it for changes and
// making settings objects on it.
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QObject>
#include <QSettings>

#include <memory>
#include <shared_mutex>

#include "RegularFile.h"

namespace manager {

class Settings : public QObject {
    Q_OBJECT
public:
    static Settings* instance();
    // The file the store starts on: "<program's folder>/<program's name>.conf".
    static QString startFile();

    // The file's name without its folder.
    QString name() const;
    // The file's absolute path.
    QString path() const;
    // A new settings object on the current file; the caller owns it.
    QSettings* create() const;
    static bool fileExists(const QFileInfo& file);
    // Switches to another existing file; views reload.
    void setDefaultLocation(const QFileInfo& file);
    QJsonDocument toJsonDoc() const;
    // As toJsonDoc, with the secrets masked: what is published.
    QJsonDocument toMaskedJsonDoc() const;

    // Creates the file empty with mode 0600 unless it exists.
    static bool createFile(const QString& path);
    // Whether Qt's settings class reads the file without error (a regular
    // file within the settings' bound, or none); otherwise *reason says why.
    static bool readable(const QString& path, QString* reason = nullptr);
    // Whether Qt's settings class may open the file by name now: a regular
    // file within the bound (or none); otherwise why not, naming it.
    static RegularFile::Contents check(const QString& path);

signals:
    void fileChanged();
    void locationChanged();

private:
    Settings();
    void onWatcherFileChanged(const QString& path);
    // Logs why the current file cannot be read, if it cannot.
    void reportUnreadable() const;

    QFileInfo m_file;
    // Guards m_file: views on other threads ask for the file's name.
    mutable std::shared_mutex m_lock;
    QFileSystemWatcher m_watcher;
};

} // namespace manager
