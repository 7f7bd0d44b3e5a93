#pragma once
// Gives the receiver the current time (UTC) for assisted data:
// at+qgpsxtratime=0,"yyyy/MM/dd,HH:mm:ss",1,0,3500.
#include "at/Extended.h"

namespace at {
namespace quectel {
namespace ec25 {

class AtQGpsXtraTimeWrite : public Extended {
public:
    AtQGpsXtraTimeWrite();
    bool execute(Comm* comm) override;
    // The time is taken here, immediately before the line is sent.
    QByteArray buildCommand();

private:
    QString m_timeFormat;
};

} // namespace ec25
} // namespace quectel
} // namespace at
