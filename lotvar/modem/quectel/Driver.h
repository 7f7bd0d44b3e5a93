#pragma once
// The Quectel drivers' shared part: receiver control through the Quectel GNSS
// commands and loading the assisted-data file "agps.bin" into the modem.
#include "modem/common/Driver.h"
#include "modem/quectel/File.h"
#include "modem/quectel/Gps.h"

namespace modem {
namespace quectel {

class Driver : public common::Driver {
    Q_OBJECT
public:
    using common::Driver::Driver;
    ~Driver() override;

    void setupAssistedData() override;
    bool uploadAssisted();

protected:
    virtual std::unique_ptr<Gps> makeGps() = 0;
    // The UC20 logs the sizes and checksums and keeps its local copy on a
    // mismatch; the EC25 deletes both.
    virtual bool isUC20() const { return false; }

    void makeCompanions() override;
    void dropCompanions() override;
    void receiverOn() override { m_gps->enable(100); }
    void receiverOff() override { m_gps->disable(); }
    bool receiverEnabled() override { return m_gps->isEnabled(); }
    void configureReceiver() override;

    std::unique_ptr<File> m_file;
    std::unique_ptr<Gps> m_gps;
};

} // namespace quectel
} // namespace modem
