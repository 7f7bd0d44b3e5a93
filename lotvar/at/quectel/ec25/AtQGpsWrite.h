#pragma once
// Starts the GNSS receiver of a Quectel modem.
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQGpsWrite : public Extended {
public:
    AtQGpsWrite();
    bool execute(Comm* comm) override;
    QByteArray buildCommand();
    AtQGpsWrite& withFixMaxDist(int value);
};

} // namespace ec25
} // namespace quectel
} // namespace at
