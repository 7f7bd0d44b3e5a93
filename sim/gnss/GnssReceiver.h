#pragma once
// A GNSS receiver's NMEA port on a pseudo-terminal: plays epochs of NMEA
// sentences onto the master side at a set rate (looping over them), and can
// fall silent, resume, or vanish (close its side, as an unplugged receiver).
// The slave path is what the program under test opens as its serial port.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// One epoch: the sentences a receiver sends for one fix (an RMC starts one).
using Epoch = std::vector<std::string>;

// Splits lines of sentences into epochs at each RMC sentence.
std::vector<Epoch> epochsOf(const std::vector<std::string>& lines);
std::vector<Epoch> readEpochs(const std::string& file);

class GnssReceiver {
public:
    struct Options {
        double rateHz = 1.0;
        // When set, a symbolic link to the slave, removed on vanish and at the end.
        std::string link;
        // Starts silent (a receiver that is off until resumed).
        bool silent = false;
    };

    GnssReceiver(std::vector<Epoch> epochs, Options options);
    ~GnssReceiver();
    GnssReceiver(const GnssReceiver&) = delete;
    GnssReceiver& operator=(const GnssReceiver&) = delete;

    const std::string& slavePath() const { return m_slavePath; }
    // The link when given, else the slave path.
    std::string path() const { return m_options.link.empty() ? m_slavePath : m_options.link; }

    void silent() { m_silent = true; }
    void resume() { m_silent = false; }
    // Closes both sides of the line: readers see a hang-up.
    void vanish();
    bool vanished() const { return m_vanished; }
    // Epochs written so far.
    size_t sent() const { return m_sent; }

private:
    void run();
    void closeLine();

    std::vector<Epoch> m_epochs;
    Options m_options;
    int m_master = -1;
    int m_slave = -1;  // kept open: no hang-up while the reader reopens
    std::string m_slavePath;
    std::mutex m_lock;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_silent{false};
    std::atomic<bool> m_vanished{false};
    std::atomic<size_t> m_sent{0};
    std::thread m_thread;
};

} // namespace sim
