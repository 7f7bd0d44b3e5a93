#pragma once
// Makes the driver of the modem with a USB id.
#include <QString>

namespace modem {

class Modem;

class Factory {
public:
    virtual ~Factory() = default;
    // A new driver without parent, owned by the caller; null for an
    // unsupported id.
    Modem* create(const QString& id) const;
};

} // namespace modem
