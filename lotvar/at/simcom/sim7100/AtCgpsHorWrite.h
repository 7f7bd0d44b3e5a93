#pragma once
// The horizontal accuracy the SIMCOM receiver aims at, in metres.
#include "at/Extended.h"

namespace at {
namespace simcom {
namespace sim7100 {

class AtCgpsHorWrite : public Extended {
public:
    AtCgpsHorWrite();
    bool execute(Comm* comm) override;
    QByteArray buildCommand();
    AtCgpsHorWrite& withAcc(int value);
};

} // namespace sim7100
} // namespace simcom
} // namespace at
