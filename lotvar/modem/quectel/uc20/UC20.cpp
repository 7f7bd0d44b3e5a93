#include "modem/quectel/uc20/UC20.h"

#include "modem/quectel/ec25/EC25.h"
#include "modem/quectel/uc20/GpsUC20.h"

namespace at::quectel::uc20 {
// The EC25's first 25 entries, then the UC20's own.
const QVector<QByteArray> urcs =
    ec25::urcs.mid(0, 25) + QVector<QByteArray>{"+QSIMSTAT", "+QUSIM", "+QGEV", "+QGPSURC"};
}

namespace modem {
namespace quectel {
namespace uc20 {

UC20::UC20(QObject* parent) : quectel::Driver(QuectelUC20, "[UC20] ", at::quectel::uc20::urcs, parent) {}

std::unique_ptr<Gps> UC20::makeGps()
{
    return std::make_unique<GpsUC20>(m_comm.get());
}

} // namespace uc20
} // namespace quectel
} // namespace modem
