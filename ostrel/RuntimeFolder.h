#pragma once
// Where Ostrel keeps what must not outlive a restart of the machine (the
// snapshot of the modem's counters): a folder that only Ostrel's user may
// write and that is emptied at boot. systemd's RuntimeDirectory= names it in
// RUNTIME_DIRECTORY; else it is /run/<name> when running as root, else
// $XDG_RUNTIME_DIR/<name>, made owner-only when missing. A folder that is a
// link, belongs to another user or that others may write is refused: another
// user could put a FIFO or a link in it.
#include <QString>

namespace Ostrel {

struct RuntimeFolder {
    QString path;     // empty when there is none to use
    QString problem;  // why not, naming the folder
};

RuntimeFolder runtimeFolder(const QString& name);

} // namespace Ostrel
