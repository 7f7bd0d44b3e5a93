#include "modem/Info.h"

#include <QStringList>

namespace modem {

const Info EmptyModemInfo{};
const Info SimulationModemInfo{"", "", "", "", "Ulvo", "Simulation", false, "", ""};
const Info QuectelUC20{"5c6", "9003", "/dev/uc20.gps", "/dev/uc20.at", "Quectel", "UC20", false, "", ""};
const Info QuectelEC25{"2c7c", "125", "/dev/ec25.gps", "/dev/ec25.at", "Quectel", "EC25", false, "", ""};
const Info SimcomSIM7100{"1e0e", "9001", "/dev/sim7100.gps", "/dev/sim7100.at", "SIMCOM INCORPORATED",
                         "SIMCOM_SIM7100E", false, "", ""};

QString Info::toString() const
{
    return QString("%1 %2 (id=%3:%4)").arg(manufacturer, model, productId, vendorId);
}

const Info& modemIdToInfo(const QString& id)
{
    const QStringList parts = id.split('/');
    if (parts.size() < 2)
        return EmptyModemInfo;
    for (const Info* info : {&QuectelUC20, &QuectelEC25, &SimcomSIM7100})
        if (parts[0] == info->vendorId && parts[1] == info->productId)
            return *info;
    return EmptyModemInfo;
}

bool isSupportedModem(const QString& id)
{
    return !modemIdToInfo(id).vendorId.isEmpty();
}

} // namespace modem
