#pragma once
// Turns assisted (XTRA) data on or off.
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQGpsXtraWrite : public Extended {
public:
    AtQGpsXtraWrite();
    bool execute(Comm* comm) override;
    QByteArray buildCommand();
    AtQGpsXtraWrite& withXtraEnable(int value);
};

} // namespace ec25
} // namespace quectel
} // namespace at
