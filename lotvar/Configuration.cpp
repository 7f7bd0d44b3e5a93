#include "Configuration.h"

#include <QDebug>
#include <QSet>

#include <mutex>

#include "Engine.h"
#include "manager/JsonSettings.h"
#include "manager/RemoteSettings.h"
#include "manager/Secrets.h"
#include "manager/Settings.h"

namespace {

const QString ConfigurationTag = QStringLiteral("[Config] ");
const QString Rule = QString(60, '-');

bool isTopicKey(const QString& key)
{
    return key.contains(QStringLiteral("pub/")) || key.contains(QStringLiteral("sub/"));
}

// Whether the key is named the first time: every part of the program holds
// a configuration of its own over the same file.
bool firstMention(const QString& key)
{
    static std::mutex lock;
    static QSet<QString> named;
    std::lock_guard<std::mutex> guard(lock);
    if (named.contains(key))
        return false;
    named.insert(key);
    return true;
}

} // namespace

Configuration::Configuration(QObject* parent)
    : QObject(parent), m_settings(manager::Settings::instance()->create()), m_defaults(Engine::Defaults)
{
    auto* store = manager::Settings::instance();
    connect(store, &manager::Settings::fileChanged, this, &Configuration::fileChanged);
    connect(store, &manager::Settings::locationChanged, this, &Configuration::locationChanged);
    std::lock_guard<std::mutex> lock(m_lock);
    checkFile();
}

void Configuration::checkFile()
{
    QSet<QString> refused;
    const QMap<QString, QVariant> file = manager::Settings::instance()->values();
    for (auto it = file.constBegin(); it != file.constEnd(); ++it) {
        const QString& key = it.key();
        if (!m_defaults.contains(key)) {
            // Never read: a misspelt key would leave its setting at the
            // default unseen, so it is named, once per run.
            if (firstMention(key)) {
                qWarning().noquote() << ConfigurationTag + "Setting " + key
                                            + " of the settings file refused (unknown setting); ignored";
            }
            continue;
        }
        const QVariant& stored = it.value();
        const QString reason = manager::fileRefusal(key, stored);
        if (reason.isEmpty()) {
            m_inForce.insert(key, stored);
            continue;
        }
        refused.insert(key);
        qWarning().noquote() << ConfigurationTag + "Setting " + key + " of the settings file refused (" + reason
                                    + "); the value in force stays";
    }
    m_refused = refused;
}

Configuration::~Configuration() = default;

QVariant Configuration::get(const QString& key) const
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_refused.contains(key))
            return m_inForce.value(key, m_defaults.value(key));
    }
    // One look-up, not two: a key the file lacks reads as invalid (a value
    // the file holds as invalid is refused at each load).
    QVariant stored = manager::Settings::instance()->value(key);
    if (stored.isValid())
        return stored;
    return m_defaults.value(key);
}

QVariantMap Configuration::getGroup(const QString& group) const
{
    QVariantMap result;
    const QString prefix = group + '/';
    const QMap<QString, QVariant> file = manager::Settings::instance()->values();
    for (auto it = file.lowerBound(prefix); it != file.constEnd() && it.key().startsWith(prefix); ++it) {
        const QString name = it.key().mid(prefix.size());
        if (!name.contains('/'))
            result.insert(name, it.value());
    }
    return result;
}

bool Configuration::setGroup(const QString& group, const QVariantMap& values)
{
    if (getGroup(group) == values)
        return true;
    return setGroups({{group, values}});
}

bool Configuration::setGroups(const QMap<QString, QVariantMap>& groups, QString* reason)
{
    const auto refuse = [&](const QString& text) {
        if (reason)
            *reason = text;
        return false;
    };
    if (QString why; !fileReadable(&why))
        return refuse(why);
    if (const QString failure = write(groups); !failure.isEmpty())
        return refuse(failure);
    // In force before the set is answered: every view (this one too) reads
    // the file again now, not once the file watcher sees the write.
    manager::Settings::instance()->reload();
    return true;
}

QString Configuration::write(const QMap<QString, QVariantMap>& groups)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // The settings class keeps the first error it met: a write refused
    // before would make this one look refused too.
    if (m_settings->status() != QSettings::NoError)
        m_settings.reset(manager::Settings::instance()->create());
    // A file emptied (or cut short) on disk was not taken: the settings in
    // force go into it again with the set, so no write drops them.
    if (!manager::Settings::changeRefusal(manager::Settings::instance()->path()).isEmpty()) {
        const QMap<QString, QVariant> inForce = manager::Settings::instance()->values();
        for (auto it = inForce.constBegin(); it != inForce.constEnd(); ++it)
            m_settings->setValue(it.key(), it.value());
    }
    QMap<QString, QVariant> previous;  // an invalid value: the key was absent
    for (auto group = groups.constBegin(); group != groups.constEnd(); ++group) {
        for (auto it = group.value().constBegin(); it != group.value().constEnd(); ++it) {
            const QString key = group.key() + '/' + it.key();
            previous.insert(key, m_settings->contains(key) ? m_settings->value(key) : QVariant());
            m_settings->setValue(key, it.value());
        }
    }
    m_settings->sync();
    if (m_settings->status() == QSettings::NoError)
        return {};
    // Saving is part of the set: the entries the file did not take go back,
    // so that no view and no later write carries them.
    for (auto it = previous.constBegin(); it != previous.constEnd(); ++it) {
        if (it.value().isValid())
            m_settings->setValue(it.key(), it.value());
        else
            m_settings->remove(it.key());
    }
    m_settings->sync();
    const QString text = QStringLiteral("the settings file could not be written: ") + manager::Settings::instance()->path();
    qCritical().noquote() << ConfigurationTag + "Settings not saved, " + text;
    return text;
}

bool Configuration::save()
{
    if (!fileReadable())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_defaults.constBegin(); it != m_defaults.constEnd(); ++it) {
            if (!m_settings->contains(it.key()))
                m_settings->setValue(it.key(), it.value());
        }
        m_settings->sync();
    }
    manager::Settings::instance()->reload();
    return true;
}

void Configuration::print() const
{
    qInfo().noquote() << ConfigurationTag + Rule;
    qInfo().noquote() << ConfigurationTag + " SETTINGS (" + manager::Settings::instance()->name() + ")";
    qInfo().noquote() << ConfigurationTag + Rule;
    for (auto it = m_defaults.constBegin(); it != m_defaults.constEnd(); ++it) {
        if (isTopicKey(it.key()))
            continue;
        const QString value = manager::secrets::masked(it.key(), get(it.key()).toString());
        qInfo().noquote() << ConfigurationTag + QString(" %1 : %2").arg(it.key(), -30).arg(value);
    }
    qInfo().noquote() << ConfigurationTag + Rule;
}

QJsonDocument Configuration::toJsonDoc() const
{
    if (fileOpenable())
        return manager::Settings::instance()->toJsonDoc();
    std::lock_guard<std::mutex> lock(m_lock);
    return manager::JsonSettings().settingsToJson(*m_settings);
}

QJsonDocument Configuration::toMaskedJsonDoc() const
{
    if (fileOpenable())
        return manager::Settings::instance()->toMaskedJsonDoc();
    std::lock_guard<std::mutex> lock(m_lock);
    return manager::JsonSettings().settingsToJson(*m_settings, manager::JsonSettings::MaskSecrets);
}

bool Configuration::fileReadable(QString* reason) const
{
    const QString path = manager::Settings::instance()->path();
    QString why;
    if (manager::Settings::readable(path, &why))
        return true;
    qCritical().noquote() << ConfigurationTag + "Settings file " + path + " is not used for writing: " + why;
    if (reason)
        *reason = QStringLiteral("the settings file %1 cannot be read: %2").arg(path, why);
    return false;
}

bool Configuration::fileOpenable() const
{
    const RegularFile::Contents checked = manager::Settings::check(manager::Settings::instance()->path());
    if (!RegularFile::usable(checked)) {
        qCritical().noquote() << ConfigurationTag + "Settings file refused: " + QString::fromStdString(checked.problem)
                                     + "; the settings in force stay";
        return false;
    }
    return true;
}

void Configuration::fileChanged()
{
    qWarning().noquote() << ConfigurationTag + "Configuration file changed. Reloading configuration.";
    // Read again only as at start: a FIFO or an oversized file in its place
    // would hold or swamp the service.
    if (!fileOpenable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_settings->sync();
        checkFile();
    }
    emit configChanged();
}

void Configuration::locationChanged()
{
    qWarning().noquote() << ConfigurationTag + "Configuration file location changed. Reloading configuration.";
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_settings.reset(manager::Settings::instance()->create());
        checkFile();
    }
    emit configChanged();
}
