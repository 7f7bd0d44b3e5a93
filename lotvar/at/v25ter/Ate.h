#pragma once
// Echo on or off: "ate" and the value, as in "ate1".
#include "at/Basic.h"

namespace at {
namespace v25ter {

class Ate : public Basic {
public:
    Ate();
    using Basic::with;
    Basic& with(const QString&) override { return *this; }
};

} // namespace v25ter
} // namespace at
