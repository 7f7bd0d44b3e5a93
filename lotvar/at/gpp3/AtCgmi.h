#pragma once
// The manufacturer query.
#include "at/Extended.h"

namespace at {
namespace gpp3 {

class AtCgmi : public Extended {
public:
    AtCgmi();
    bool execute(Comm* comm) override;
    QString manufacturer() const;
};

} // namespace gpp3
} // namespace at
