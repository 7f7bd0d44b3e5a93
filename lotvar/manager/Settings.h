#pragma once
// The process-wide settings store: which file holds the settings, creating it
// (mode 0600, it may hold secrets) when missing, watching it for changes for
// as long as the program runs (also after it was removed, replaced or out of
// place a while) and making settings objects on it. It holds the file's settings as last taken:
// every view answers from them, so a change on disk that is not taken (the
// file read empty, not whole, or not in the settings layout, as while an
// editor rewrites it) changes nothing in force.
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QMap>
#include <QObject>
#include <QSettings>
#include <QTimer>
#include <QVariant>

#include <sys/types.h>

#include <memory>
#include <shared_mutex>

#include "RegularFile.h"

namespace manager {

class Settings : public QObject {
    Q_OBJECT
public:
    // The file's settings are at most this large.
    static constexpr size_t MaxFileBytes = 1u << 20;
    // A change on disk is read once the file has been still this long; one
    // still changing after SettleTries reads is not taken.
    static constexpr int SettleMs = 100;
    static constexpr int SettleTries = 20;
    // While no regular file is in the file's place (removed, a FIFO or a
    // folder there) it is looked for this often, and taken once it is back.
    static constexpr int RearmMs = 500;

    static Settings* instance();
    // The file the store starts on: "<program's folder>/<program's name>.conf".
    static QString startFile();

    // The file's name without its folder.
    QString name() const;
    // The file's absolute path.
    QString path() const;
    // A new settings object on the current file, for writing; the caller owns it.
    QSettings* create() const;
    // The file's settings as last taken: at start, on a switch of file,
    // after each write of ours (reload) and on a change on disk that is taken.
    QMap<QString, QVariant> values() const;
    QVariant value(const QString& key) const;
    // Takes the file again, as it is: after a write of ours. The views are
    // told (fileChanged) before it returns when the settings in force change.
    void reload();
    // Why the file as it is on disk now would not be taken in place of the
    // settings in force (empty, not whole, not in the settings layout, not
    // a regular file, too large, missing); empty when it would.
    static QString changeRefusal(const QString& path);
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
    struct Read {
        QMap<QString, QVariant> values;  // as Qt's settings class parses the file
        QString refusal;                 // see changeRefusal
        bool changing = false;           // it changed while read: try again later
    };
    static Read read(const QString& path);

    Settings();
    void onWatcherFileChanged(const QString& path);
    // Keeps the watch on the regular file now at file: set anew after the
    // file was replaced, and looked for again on a timer while it is out of
    // place. The lock is not needed: the watch belongs to the main thread.
    void watch(const QString& file);
    void onRearm();
    // Takes the changed file, or names it and why it is not taken.
    void takeChange();
    // The settings read become those in force; the views are told when
    // they differ.
    void take(QMap<QString, QVariant> values);
    // Logs why the current file cannot be read, if it cannot.
    void reportUnreadable() const;

    QFileInfo m_file;
    QMap<QString, QVariant> m_values;
    // Guards m_file and m_values: views on other threads ask for them.
    mutable std::shared_mutex m_lock;
    QFileSystemWatcher m_watcher;
    // The file the watch is on: a save by rename puts another in its place.
    struct FileId {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const FileId&) const = default;
    };
    FileId m_watched;
    QTimer m_rearm;
    QTimer m_settle;
    int m_tries = 0;
};

} // namespace manager
