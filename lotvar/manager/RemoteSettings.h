#pragma once
// The settings write behind both halves' configuration-set commands: every
// member of the payload is a group (an object) whose keys are put over the
// stored ones. The whole set is checked first: only known keys, each with
// the kind of its default and within its range (ports 1-65535, periods
// positive, topics without wildcards, the assistance data only over http or
// https, file settings inside the working folder); one refusal refuses the
// set, which then changes nothing. A secret sent back in its masked form
// keeps the stored value.
#include <QJsonObject>
#include <QString>
#include <QVariant>

class Configuration;

namespace manager {

// The bounds a number of the key is held to beyond the kind of its default;
// an open bound is infinite.
struct Range {
    double min;
    double max;
    // What the number counts where its key does not say (tools/doc-tables).
    const char* unit = "";
};
Range rangeOf(const QString& key);

// Why the entry may not be written, or an empty text. key is the full
// "group/name" key.
QString refusal(const QString& key, const QString& value);

// Why a set may not write the value for the key, as applyRemoteSettings
// checks each entry (kind, range, host, topic, address), or an empty text.
QString setRefusal(const QString& key, const QJsonValue& value);

// Why the value the settings file holds for a known key may not stand, or
// an empty text. The file keeps texts: they are read by the kind of the key's
// default (a whole number, a number, true or false) and then held to the
// rules of a set. Never quotes the value.
QString fileRefusal(const QString& key, const QVariant& stored);

// False when the set is refused or the settings file cannot be read or
// written: nothing changes then, and error (when given) tells which key, or
// the file, and why. Log lines
// start with tag.
bool applyRemoteSettings(Configuration& config, const QJsonObject& payload, const QString& tag,
                         QString* error = nullptr);

} // namespace manager
