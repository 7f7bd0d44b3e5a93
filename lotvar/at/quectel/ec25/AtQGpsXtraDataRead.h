#pragma once
// The assisted data held by the receiver: its validity in minutes and the
// date and time (UTC) it was injected, "yyyy/MM/dd,HH:mm:ss".
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQGpsXtraDataRead : public Extended {
public:
    AtQGpsXtraDataRead();
    bool execute(Comm* comm) override;
    int duration() const;
    QString injectionDate() const;
};

} // namespace ec25
} // namespace quectel
} // namespace at
