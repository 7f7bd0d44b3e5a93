#include "at/gpp3/AtCmeeWrite.h"

namespace at {
namespace gpp3 {

AtCmeeWrite::AtCmeeWrite() : Extended("at+cmee", "", 300) {}

AtCmeeWrite& AtCmeeWrite::withN(int value)
{
    set("n", value);
    return *this;
}

QByteArray AtCmeeWrite::buildCommand()
{
    return m_name + "=" + value("n", "1");
}

bool AtCmeeWrite::execute(Comm* comm)
{
    m_response = EmptyResponse;
    exchange(comm, buildCommand());
    m_parameters.clear();
    return m_response.ok;
}

} // namespace gpp3
} // namespace at
