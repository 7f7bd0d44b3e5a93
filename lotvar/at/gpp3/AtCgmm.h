#pragma once
// The model query.
#include "at/Extended.h"

namespace at {
namespace gpp3 {

class AtCgmm : public Extended {
public:
    AtCgmm();
    bool execute(Comm* comm) override;
    QString model() const;
};

} // namespace gpp3
} // namespace at
