#include "at/quectel/ec25/AtQGpsXtraRead.h"

namespace at {
namespace quectel {
namespace ec25 {

AtQGpsXtraRead::AtQGpsXtraRead() : Extended("at+qgpsxtra?", "+QGPSXTRA: ", MaxResponseMillis) {}

bool AtQGpsXtraRead::execute(Comm* comm)
{
    return runRead(comm);
}

int AtQGpsXtraRead::xtraEnable() const
{
    return lastLineNumber();
}

} // namespace ec25
} // namespace quectel
} // namespace at
