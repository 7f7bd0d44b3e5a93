#pragma once
// Whether assisted (XTRA) data is turned on.
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQGpsXtraRead : public Extended {
public:
    AtQGpsXtraRead();
    bool execute(Comm* comm) override;
    int xtraEnable() const;
};

} // namespace ec25
} // namespace quectel
} // namespace at
