#pragma once
// Turns flat "/"-separated settings keys into one nested JSON document:
// segments become objects, and a numbered list with a size key (name/1/field
// ... name/size) becomes an array of objects. Every value is a JSON string.
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <map>

namespace manager {

class JsonSettings {
public:
    enum Secrets { ShowSecrets, MaskSecrets };

    QJsonDocument settingsToJson(QSettings& settings, Secrets secrets = ShowSecrets);
    QJsonDocument settingsToJson(const QMap<QString, QVariant>& map, Secrets secrets = ShowSecrets);

    static QSet<QString> findArrays(const QMap<QString, QVariant>& map);
    // The array a key belongs to (the longest name it continues with "/"),
    // or an empty text.
    static QString keyPosInArrays(const QSet<QString>& arrays, const QString& key);
    static void addPath(QJsonObject& object, const QStringList& path, const QString& name, const QJsonValue& value);
    // False when the key is no element or size key of the array.
    bool addArray(QJsonObject& object, const QString& array, const QString& key, const QJsonValue& value);

private:
    // Elements collected per array name, by index.
    QMap<QString, std::map<int, QJsonObject>> m_elements;
};

} // namespace manager
