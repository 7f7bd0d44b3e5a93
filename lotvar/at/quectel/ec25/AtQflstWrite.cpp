#include "at/quectel/ec25/AtQflstWrite.h"

namespace at {
namespace quectel {
namespace ec25 {

AtQflstWrite::AtQflstWrite() : Extended("at+qflst", "+QFLST: ", MaxResponseMillis) {}

AtQflstWrite& AtQflstWrite::withPattern(const QString& pattern)
{
    setText("name_pattern", pattern);
    return *this;
}

QByteArray AtQflstWrite::buildCommand() const
{
    return m_name + "=" + m_parameters.value("name_pattern");
}

bool AtQflstWrite::execute(Comm* comm)
{
    m_response = EmptyResponse;
    m_list.clear();
    if (!hasRequired("name_pattern", "Filename pattern is missing"))
        return false;
    if (exchange(comm, buildCommand())) {
        removePrefix();
        m_list = parseFileList(m_response.lines);
    } else {
        errorFromLastLine();
    }
    m_parameters.clear();
    return m_response.ok;
}

} // namespace ec25
} // namespace quectel
} // namespace at
