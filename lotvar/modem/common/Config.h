#pragma once
// The vendor-neutral set-up every driver runs first: attention, echo, error
// mode and the identity queries.
#include <QString>

namespace at {
class Comm;
}

namespace modem {
namespace common {

class Config {
public:
    enum CmeeError { Disabled = 0, Numeric = 1, Verbose = 2 };

    explicit Config(at::Comm* comm) : m_comm(comm) {}

    bool atReady();
    void enableEcho();
    void setCmeeError(CmeeError mode);
    // Each the query's value; empty when the exchange failed.
    QString getManufacturer();
    QString getModel();
    QString getFirmware();
    QString getImei();

private:
    at::Comm* m_comm;
};

} // namespace common
} // namespace modem
