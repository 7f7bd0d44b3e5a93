#pragma once
// The firmware revision query; the revision comes with or without "+CGMR: " in front.
#include "at/Extended.h"

namespace at {
namespace gpp3 {

class AtCgmr : public Extended {
public:
    AtCgmr();
    bool execute(Comm* comm) override;
    QString firmware() const;
};

} // namespace gpp3
} // namespace at
