#pragma once
// The settings write behind both halves' configuration-set commands: every
// member of the payload whose value is an object is a group whose keys are
// put over the stored ones. Entries that would point the program's own file
// writes outside its working folder are refused and logged; a secret sent
// back in its masked form keeps the stored value.
#include <QJsonObject>
#include <QString>

class Configuration;

namespace manager {

// Why the entry may not be written, or an empty text. key is the full
// "group/name" key.
QString refusal(const QString& key, const QString& value);

// False when the settings file cannot be read: nothing is written then.
// Log lines start with tag.
bool applyRemoteSettings(Configuration& config, const QJsonObject& payload, const QString& tag);

} // namespace manager
