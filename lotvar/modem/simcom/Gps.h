#pragma once
// GNSS control of the SIMCOM SIM7100.
namespace at {
class Comm;
}

namespace modem {
namespace simcom {

class Gps {
public:
    explicit Gps(at::Comm* comm) : m_comm(comm) {}
    virtual ~Gps() = default;

    virtual void enable();
    virtual void disable();
    virtual void setAccuracy(int metres);
    virtual bool isEnabled();

private:
    at::Comm* m_comm;
};

} // namespace simcom
} // namespace modem
