#include "at/quectel/ec25/AtQGpsRead.h"

namespace at {
namespace quectel {
namespace ec25 {

AtQGpsRead::AtQGpsRead() : Extended("at+qgps?", "+QGPS: ", MaxResponseMillis) {}

bool AtQGpsRead::execute(Comm* comm)
{
    return runRead(comm);
}

int AtQGpsRead::gnssState() const
{
    return lastLineNumber();
}

} // namespace ec25
} // namespace quectel
} // namespace at
