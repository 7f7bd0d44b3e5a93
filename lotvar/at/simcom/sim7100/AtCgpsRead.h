#pragma once
// The state of the SIMCOM GNSS receiver: "on,mode".
#include "at/Extended.h"

namespace at {
namespace simcom {
namespace sim7100 {

class AtCgpsRead : public Extended {
public:
    AtCgpsRead();
    bool execute(Comm* comm) override;
    int onoff() const;
};

} // namespace sim7100
} // namespace simcom
} // namespace at
