#include "modem/Factory.h"

#include "modem/Info.h"
#include "modem/quectel/ec25/EC25.h"
#include "modem/quectel/uc20/UC20.h"
#include "modem/simcom/sim7100/SIM7100.h"

namespace modem {

Modem* Factory::create(const QString& id) const
{
    // The empty record matches none of the three.
    const Info& info = modemIdToInfo(id);
    if (info == QuectelUC20)
        return new quectel::uc20::UC20;
    if (info == QuectelEC25)
        return new quectel::ec25::EC25;
    if (info == SimcomSIM7100)
        return new simcom::sim7100::SIM7100;
    return nullptr;
}

} // namespace modem
