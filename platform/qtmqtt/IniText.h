#pragma once
// Settings in the INI layout of Qt's settings class, parsed from text and
// made into text without that class ever opening the file they live in: it
// opens a file by name (waiting for good on a FIFO in its place, following a
// link) and keeps a lock file beside it while it writes. The caller reads and
// replaces the file itself (RegularFile, AtomicFile).
#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>
#include <string>

namespace qtmqtt {

struct IniValues {
    enum class State {
        Read,         // parsed whole
        FormatError,  // not in the INI layout (values holds what parsed)
        Unreadable,   // the settings class could not read its copy
        NoRoom        // no room for the private copy
    };
    State state = State::Read;
    QMap<QString, QVariant> values;  // "group/key" as the settings class names them
};

// The keys and values of INI text, parsed from a private copy.
IniValues parseIni(const std::string& text);

// The values as INI text, made in a private folder; nothing when there is no
// room for it.
std::optional<std::string> iniText(const QMap<QString, QVariant>& values);

} // namespace qtmqtt
