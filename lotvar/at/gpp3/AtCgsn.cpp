#include "at/gpp3/AtCgsn.h"

namespace at {
namespace gpp3 {

AtCgsn::AtCgsn() : Extended("at+cgsn", "", 300) {}

bool AtCgsn::execute(Comm* comm)
{
    return runQuery(comm);
}

QString AtCgsn::imei() const
{
    return firstLine();
}

} // namespace gpp3
} // namespace at
