#pragma once
// Deletes assistance data of the receiver; type 3 deletes the XTRA data.
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQGpsDelWrite : public Extended {
public:
    AtQGpsDelWrite();
    AtQGpsDelWrite& withDeleteType(int value);
    bool execute(Comm* comm) override;
    QByteArray buildCommand();
};

} // namespace ec25
} // namespace quectel
} // namespace at
