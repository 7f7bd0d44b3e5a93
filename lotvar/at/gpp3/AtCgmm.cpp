#include "at/gpp3/AtCgmm.h"

namespace at {
namespace gpp3 {

AtCgmm::AtCgmm() : Extended("at+cgmm", "", 300) {}

bool AtCgmm::execute(Comm* comm)
{
    return runQuery(comm);
}

QString AtCgmm::model() const
{
    return firstLine();
}

} // namespace gpp3
} // namespace at
