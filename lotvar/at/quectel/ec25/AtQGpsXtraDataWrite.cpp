#include "at/quectel/ec25/AtQGpsXtraDataWrite.h"

namespace at {
namespace quectel {
namespace ec25 {

AtQGpsXtraDataWrite::AtQGpsXtraDataWrite() : Extended("at+qgpsxtradata", "", MaxResponseMillis) {}

AtQGpsXtraDataWrite& AtQGpsXtraDataWrite::withFile(const QString& name)
{
    setText("xtradatafilename", name);
    return *this;
}

QByteArray AtQGpsXtraDataWrite::buildCommand()
{
    return m_name + "=" + m_parameters.value("xtradatafilename");
}

bool AtQGpsXtraDataWrite::execute(Comm* comm)
{
    return hasRequired("xtradatafilename", "Filename is missing") && runSet(comm, buildCommand());
}

} // namespace ec25
} // namespace quectel
} // namespace at
