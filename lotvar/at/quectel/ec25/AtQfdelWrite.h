#pragma once
// Deletes one file of the modem's store.
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQfdelWrite : public Extended {
public:
    AtQfdelWrite();
    AtQfdelWrite& withFile(const QString& name);
    QByteArray buildCommand() const;
    bool execute(Comm* comm) override;
};

} // namespace ec25
} // namespace quectel
} // namespace at
