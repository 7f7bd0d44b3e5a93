#pragma once
// A view of the service's settings: each key answers from the settings file
// when the file holds it, else from the built-in defaults. A value of the
// file that the settings table refuses (wrong kind, out of range, a topic
// the broker refuses) is named in a warning at each (re)load and gives way
// to the value in force: the last one the file held that was usable, or the
// default. Every object keeps
// a view of its own; all views follow the one store and its file. Reads may
// come from any thread; writes, reloads and signals belong to the main
// thread.
#include <QJsonDocument>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <mutex>

class Configuration : public QObject {
    Q_OBJECT
public:
    explicit Configuration(QObject* parent = nullptr);
    ~Configuration() override;

    QVariant get(const QString& key) const;
    // The group's direct keys as the file holds them (no defaults).
    QVariantMap getGroup(const QString& group) const;
    // Writes the map into the group unless it already holds it. False when
    // the file cannot be read or written (then nothing changes).
    bool setGroup(const QString& group, const QVariantMap& values);
    // Writes the groups' entries and the file in one go. False when the
    // file cannot be read or written; then the entries in force stay as
    // they were and reason (when given) says why.
    bool setGroups(const QMap<QString, QVariantMap>& groups, QString* reason = nullptr);
    // Writes every default the file lacks. False when the file cannot be
    // read (then nothing is written).
    bool save();
    void print() const;
    QJsonDocument toJsonDoc() const;
    // The document to publish: secrets masked.
    QJsonDocument toMaskedJsonDoc() const;
    // Whether the file reads without error; logs the reason when not, and
    // gives it naming the file in *reason.
    bool fileReadable(QString* reason = nullptr) const;

signals:
    void configChanged();

public slots:
    void fileChanged();
    void locationChanged();

private:
    // Whether Qt's settings class may open the file now (a regular file
    // within the bound, or none); logs why not.
    bool fileOpenable() const;
    // Checks every known key the file holds; the lock is held.
    void checkFile();
    // Writes the groups' entries and saves the file; the entries the file
    // did not take go back. Why it failed, or an empty text. The lock is taken.
    QString write(const QMap<QString, QVariantMap>& groups);

    // Guards m_settings, m_refused and m_inForce: Qt's settings objects are
    // not thread-safe.
    mutable std::mutex m_lock;
    std::unique_ptr<QSettings> m_settings;
    QSet<QString> m_refused;
    QMap<QString, QVariant> m_inForce;
    const QMap<QString, QVariant> m_defaults;
};
