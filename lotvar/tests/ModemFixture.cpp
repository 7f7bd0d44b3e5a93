#include "ModemFixture.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "LotvarTest.h"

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

const std::string AssistServer::Served(5000, 'A');

AssistServer::AssistServer() : m_run("/usr/bin/python3", m_dir.path())
{
    m_dir.write("served.bin", Served);
    const char* root = std::getenv("ULVO_SOURCE_DIR");
    m_run.start({std::string(root ? root : ".") + "/sim/agps/assist_server.py", m_dir.file("served.bin")});
    waitUntil([this] { return m_run.output().find('\n') != std::string::npos; }, 10000);
    if (m_run.output().rfind("PORT ", 0) != 0)
        throw std::runtime_error("the assistance server did not start");
    m_port = std::atoi(m_run.output().substr(5).c_str());
}

size_t AssistServer::requests() const
{
    const std::string log = m_run.errors();
    return size_t(std::count(log.begin(), log.end(), '\n'));
}

} // namespace lotvartest
