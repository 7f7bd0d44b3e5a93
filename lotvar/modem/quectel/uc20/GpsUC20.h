#pragma once
// The UC20's GNSS control: the EC25's, with its own NMEA configuration.
#include "modem/quectel/Gps.h"

namespace modem {
namespace quectel {
namespace uc20 {

class GpsUC20 : public Gps {
public:
    using Gps::Gps;
    void configure() override;
};

} // namespace uc20
} // namespace quectel
} // namespace modem
