#include "modem/simcom/sim7100/SIM7100.h"

namespace at::simcom::sim7100 {
// Every line beginning with "+" while idle is unsolicited.
const QVector<QByteArray> urcs = {"RING", "+"};
}

namespace modem {
namespace simcom {
namespace sim7100 {

SIM7100::SIM7100(QObject* parent) : common::Driver(SimcomSIM7100, "[SIM7100] ", at::simcom::sim7100::urcs, parent) {}

SIM7100::~SIM7100()
{
    dropCompanions();
}

} // namespace sim7100
} // namespace simcom
} // namespace modem
