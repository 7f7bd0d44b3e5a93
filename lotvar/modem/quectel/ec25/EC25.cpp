#include "modem/quectel/ec25/EC25.h"

namespace at::quectel::ec25 {
const QVector<QByteArray> urcs = {"+CREG", "+CGREG", "+CTZV", "+CTZE",  "+CMTI", "+CMT",  "^HCMT",        "+CBM",
                                  "+CDSI", "+CDS",   "^HCDS", "+COLP",  "+CLIP", "+CRING", "+CCWA",       "+CSSI",
                                  "+CSSU", "+CUSD",  "RDY",   "RING",   "+CFUN", "+CPIN", "+QIND", "POWERED DOWN",
                                  "+CGEV", "+QGPSURC"};
}

namespace modem {
namespace quectel {
namespace ec25 {

EC25::EC25(QObject* parent) : quectel::Driver(QuectelEC25, "[EC25] ", at::quectel::ec25::urcs, parent) {}

std::unique_ptr<Gps> EC25::makeGps()
{
    return std::make_unique<Gps>(m_comm.get());
}

} // namespace ec25
} // namespace quectel
} // namespace modem
