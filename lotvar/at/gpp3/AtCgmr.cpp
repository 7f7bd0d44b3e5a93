#include "at/gpp3/AtCgmr.h"

namespace at {
namespace gpp3 {

AtCgmr::AtCgmr() : Extended("at+cgmr", "+CGMR: ", 300) {}

bool AtCgmr::execute(Comm* comm)
{
    return runQuery(comm);
}

QString AtCgmr::firmware() const
{
    const QString line = firstLine();
    return line.startsWith(QString::fromLatin1(m_responsePrefix)) ? line.mid(m_responsePrefix.size()) : line;
}

} // namespace gpp3
} // namespace at
