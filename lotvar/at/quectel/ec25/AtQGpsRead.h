#pragma once
// The state of a Quectel GNSS receiver: 1 on, 0 off.
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQGpsRead : public Extended {
public:
    AtQGpsRead();
    bool execute(Comm* comm) override;
    int gnssState() const;
};

} // namespace ec25
} // namespace quectel
} // namespace at
