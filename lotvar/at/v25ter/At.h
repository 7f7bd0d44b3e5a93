#pragma once
// The attention test "at": it takes no value.
#include "at/Basic.h"

namespace at {
namespace v25ter {

class At : public Basic {
public:
    At();
    Basic& with(int) override { return *this; }
    Basic& with(const QString&) override { return *this; }
};

} // namespace v25ter
} // namespace at
