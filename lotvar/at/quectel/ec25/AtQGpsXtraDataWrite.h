#pragma once
// Injects an assisted-data file of the modem's store into the receiver.
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQGpsXtraDataWrite : public Extended {
public:
    AtQGpsXtraDataWrite();
    AtQGpsXtraDataWrite& withFile(const QString& name);
    bool execute(Comm* comm) override;
    QByteArray buildCommand();
};

} // namespace ec25
} // namespace quectel
} // namespace at
