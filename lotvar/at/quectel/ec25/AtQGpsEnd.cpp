#include "at/quectel/ec25/AtQGpsEnd.h"

namespace at {
namespace quectel {
namespace ec25 {

AtQGpsEnd::AtQGpsEnd() : Extended("at+qgpsend", "", MaxResponseMillis) {}

bool AtQGpsEnd::execute(Comm* comm)
{
    return runAction(comm);
}

} // namespace ec25
} // namespace quectel
} // namespace at
