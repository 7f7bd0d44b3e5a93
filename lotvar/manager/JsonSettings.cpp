/*
 * Flattens settings into nested JSON in two passes. findArrays first picks the names that count as
 * arrays; the main loop then sends each key either to addArray, which gathers elements in
 * m_elements until the array's size key arrives, or to addPath, which nests it as objects. The
 * loop relies on QMap's ascending key order: digits sort before letters, so list/1/x comes before
 * list/size and the elements are complete when the size key closes the array.
 */
#include "manager/JsonSettings.h"

#include <QJsonArray>
#include <QRegularExpression>

#include "manager/Secrets.h"

namespace manager {

namespace {

const QString SizeSuffix = QStringLiteral("/size");

// Sets name at the end of path below object; an existing member at a path
// that existed entirely keeps its value.
void setAt(QJsonObject& object, const QStringList& path, int depth, const QString& name, const QJsonValue& value,
           bool existed)
{
    if (depth == path.size()) {
        if (existed && object.contains(name))
            return;
        object.insert(name, value);
        return;
    }
    const QString& segment = path[depth];
    // A plain value standing here gives way to an object: a=1 followed by a/b=2 ends as
    // {"a":{"b":"2"}}.
    const bool exists = object.value(segment).isObject();
    QJsonObject child = exists ? object.value(segment).toObject() : QJsonObject();
    setAt(child, path, depth + 1, name, value, existed && exists);
    // child is a copy, so the change reaches the document only when each level puts its child
    // back.
    object.insert(segment, child);
}

} // namespace

QJsonDocument JsonSettings::settingsToJson(QSettings& settings, Secrets secrets)
{
    QMap<QString, QVariant> map;
    for (const QString& key : settings.allKeys())
        map.insert(key, settings.value(key));
    return settingsToJson(map, secrets);
}

QSet<QString> JsonSettings::findArrays(const QMap<QString, QVariant>& map)
{
    static const QRegularExpression numbered(QStringLiteral("^.*/\\d+/.*$"));
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    QSet<QString> declared;
    QSet<QString> used;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString& key = it.key();
        if (key.endsWith(SizeSuffix)) {
            declared.insert(key.left(key.size() - SizeSuffix.size()));
            continue;
        }
        if (!numbered.match(key).hasMatch())
            continue;
        QStringList segments = key.split('/');
        // Cuts back to the innermost number: a/1/b/2/c becomes a/1/b/2, and without its index the
        // array name a/1/b.
        while (!segments.isEmpty() && !digits.match(segments.last()).hasMatch())
            segments.removeLast();
        if (segments.isEmpty())
            continue;
        segments.removeLast();
        used.insert(segments.join('/'));
    }
    // Both signs are required: a size key without numbered keys, or numbered keys without a size
    // key, stays a plain object.
    return declared.intersect(used);
}

QString JsonSettings::keyPosInArrays(const QSet<QString>& arrays, const QString& key)
{
    QString best;
    for (const QString& name : arrays) {
        // The added slash keeps an array named list from claiming list2/1/x.
        if (key.startsWith(name + '/') && name.size() > best.size())
            best = name;
    }
    return best;
}

void JsonSettings::addPath(QJsonObject& object, const QStringList& path, const QString& name, const QJsonValue& value)
{
    setAt(object, path, 0, name, value, true);
}

bool JsonSettings::addArray(QJsonObject& object, const QString& array, const QString& key, const QJsonValue& value)
{
    // The size key only closes the array; its value is not read. Elements follow in index order
    // and gaps close up: indexes 1 and 3 give two elements.
    if (key == array + SizeSuffix) {
        QStringList path = array.split('/');
        const QString name = path.takeLast();
        QJsonArray elements;
        for (const auto& [index, element] : m_elements.value(array))
            elements.append(element);
        m_elements.remove(array);
        // The array replaces whatever stood under its name.
        setAt(object, path, 0, name, elements, false);
        return true;
    }
    const QStringList rest = key.mid(array.size() + 1).split('/');
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    // The pattern comes first because toInt would also accept a sign or surrounding blanks; toInt
    // then clears ok for a number too large for an int.
    bool ok = digits.match(rest[0]).hasMatch();
    const int index = ok ? rest[0].toInt(&ok, 10) : 0;
    if (!ok || index < 1 || rest.size() < 2 || rest[1].isEmpty())
        return false;
    // Segments after the field are ignored.
    m_elements[array][index].insert(rest[1], value);
    return true;
}

QJsonDocument JsonSettings::settingsToJson(const QMap<QString, QVariant>& map, Secrets secrets)
{
    // addArray is public and keeps elements until a size key comes, so leftovers of direct calls
    // must not enter this document.
    m_elements.clear();
    const QSet<QString> arrays = findArrays(map);
    QJsonObject root;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString& key = it.key();
        QString text = it.value().toString();
        if (secrets == MaskSecrets)
            text = secrets::masked(key, text);
        const QJsonValue value(text);
        if (!key.contains('/')) {
            root.insert(key, value);
            continue;
        }
        const QString array = keyPosInArrays(arrays, key);
        // A key below an array name that is no element, such as list/0/x or list/note, is nested
        // as an ordinary path.
        if (!array.isEmpty() && addArray(root, array, key, value))
            continue;
        QStringList path = key.split('/');
        const QString name = path.takeLast();
        addPath(root, path, name, value);
    }
    return QJsonDocument(root);
}

} // namespace manager
