#pragma once
// The error report mode: 0 "ERROR" only, 1 numbers, 2 texts.
#include "at/Extended.h"

namespace at {
namespace gpp3 {

class AtCmeeWrite : public Extended {
public:
    AtCmeeWrite();
    bool execute(Comm* comm) override;
    QByteArray buildCommand();
    AtCmeeWrite& withN(int value);
};

} // namespace gpp3
} // namespace at
