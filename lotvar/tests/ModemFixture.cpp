#include "ModemFixture.h"

#include <stdexcept>

namespace lotvartest {

ModemLine::ModemLine(sim::ModemModel model, std::vector<sim::Epoch> track) : m_previousDir(QDir::currentPath())
{
    QDir::setCurrent(QString::fromStdString(m_dir.path()));
    sim::CellularModem::Options options;
    options.model = model;
    options.track = std::move(track);
    options.rateHz = 20;
    m_modem = std::make_unique<sim::CellularModem>(options);
    m_port.setPortName(QString::fromStdString(m_modem->atPath()));
    if (!m_port.open(QIODevice::ReadWrite))
        throw std::runtime_error("cannot open the modem's AT port: " + m_port.errorString().toStdString());
    m_comm = std::make_unique<at::Comm>(m_port);
}

ModemLine::~ModemLine()
{
    m_comm.reset();
    m_port.close();
    m_modem.reset();
    QDir::setCurrent(m_previousDir);
}

std::string ModemLine::last() const
{
    const auto lines = m_modem->commandLog();
    return lines.empty() ? std::string() : lines.back();
}

} // namespace lotvartest
