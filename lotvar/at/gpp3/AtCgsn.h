#pragma once
// The IMEI query.
#include "at/Extended.h"

namespace at {
namespace gpp3 {

class AtCgsn : public Extended {
public:
    AtCgsn();
    bool execute(Comm* comm) override;
    QString imei() const;
};

} // namespace gpp3
} // namespace at
