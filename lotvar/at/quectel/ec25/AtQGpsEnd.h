#pragma once
// Stops the GNSS receiver of a Quectel modem.
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQGpsEnd : public Extended {
public:
    AtQGpsEnd();
    bool execute(Comm* comm) override;
};

} // namespace ec25
} // namespace quectel
} // namespace at
