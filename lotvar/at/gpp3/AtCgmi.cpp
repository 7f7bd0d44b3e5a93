#include "at/gpp3/AtCgmi.h"

namespace at {
namespace gpp3 {

AtCgmi::AtCgmi() : Extended("at+cgmi", "", 300) {}

bool AtCgmi::execute(Comm* comm)
{
    return runQuery(comm);
}

QString AtCgmi::manufacturer() const
{
    return firstLine();
}

} // namespace gpp3
} // namespace at
