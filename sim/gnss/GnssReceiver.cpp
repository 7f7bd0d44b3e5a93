#include "gnss/GnssReceiver.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace sim {

std::vector<Epoch> epochsOf(const std::vector<std::string>& lines)
{
    std::vector<Epoch> epochs;
    for (const auto& line : lines) {
        if (line.empty())
            continue;
        const bool rmc = line.size() > 6 && line.compare(3, 3, "RMC") == 0;
        if (epochs.empty() || rmc)
            epochs.emplace_back();
        epochs.back().push_back(line);
    }
    return epochs;
}

std::vector<Epoch> readEpochs(const std::string& file)
{
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return epochsOf(lines);
}

GnssReceiver::GnssReceiver(std::vector<Epoch> epochs, Options options)
    : m_epochs(std::move(epochs)), m_options(std::move(options)), m_silent(m_options.silent)
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    m_slavePath = ptsname(m_master);
    m_slave = open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    tcgetattr(m_slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_slave, TCSANOW, &raw);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    if (!m_options.link.empty()) {
        unlink(m_options.link.c_str());
        if (symlink(m_slavePath.c_str(), m_options.link.c_str()) != 0)
            throw std::runtime_error("cannot link " + m_options.link);
    }
    m_thread = std::thread([this] { run(); });
}

GnssReceiver::~GnssReceiver()
{
    m_stop = true;
    m_thread.join();
    closeLine();
}

void GnssReceiver::vanish()
{
    m_vanished = true;
    closeLine();
}

void GnssReceiver::closeLine()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_options.link.empty())
        unlink(m_options.link.c_str());
    if (m_slave >= 0)
        close(m_slave);
    if (m_master >= 0)
        close(m_master);
    m_slave = m_master = -1;
}

void GnssReceiver::run()
{
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / m_options.rateHz));
    auto next = clock::now();
    size_t index = 0;
    while (!m_stop) {
        std::this_thread::sleep_until(next);
        next += period;
        if (m_silent || m_vanished || m_epochs.empty())
            continue;
        std::string bytes;
        for (const auto& sentence : m_epochs[index])
            bytes += sentence + "\r\n";
        index = (index + 1) % m_epochs.size();
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_master < 0)
            continue;
        // A reader that does not read loses data, as on a real line.
        [[maybe_unused]] const ssize_t n = write(m_master, bytes.data(), bytes.size());
        char drain[256];
        while (read(m_master, drain, sizeof drain) > 0) {
        }
        ++m_sent;
    }
}

} // namespace sim
