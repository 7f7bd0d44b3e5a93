#include "modem/common/Config.h"

#include "at/gpp3/AtCgmi.h"
#include "at/gpp3/AtCgmm.h"
#include "at/gpp3/AtCgmr.h"
#include "at/gpp3/AtCgsn.h"
#include "at/gpp3/AtCmeeWrite.h"
#include "at/v25ter/At.h"
#include "at/v25ter/Ate.h"

namespace modem {
namespace common {

bool Config::atReady()
{
    return at::v25ter::At().execute(m_comm);
}

void Config::enableEcho()
{
    at::v25ter::Ate().with(1).execute(m_comm);
}

void Config::setCmeeError(CmeeError mode)
{
    at::gpp3::AtCmeeWrite().withN(mode).execute(m_comm);
}

QString Config::getManufacturer()
{
    at::gpp3::AtCgmi query;
    query.execute(m_comm);
    return query.manufacturer();
}

QString Config::getModel()
{
    at::gpp3::AtCgmm query;
    query.execute(m_comm);
    return query.model();
}

QString Config::getFirmware()
{
    at::gpp3::AtCgmr query;
    query.execute(m_comm);
    return query.firmware();
}

QString Config::getImei()
{
    at::gpp3::AtCgsn query;
    query.execute(m_comm);
    return query.imei();
}

} // namespace common
} // namespace modem
