// The simulated modem from outside, with plain reads and writes on its lines
// and no product code: echo and error modes, an upload into its file store
// with the reported checksum, and the GNSS port streaming only while the
// receiver is on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "modem/CellularModem.h"

namespace {

// One side of a line opened like a serial device, raw.
class Line {
public:
    explicit Line(const std::string& path) : m_fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        termios raw{};
        tcgetattr(m_fd, &raw);
        cfmakeraw(&raw);
        tcsetattr(m_fd, TCSANOW, &raw);
    }
    ~Line() { close(m_fd); }
    bool valid() const { return m_fd >= 0; }

    void write(const std::string& bytes) const
    {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return;
            done += size_t(n);
        }
    }
    // Reads until `end` has arrived or nothing more comes within the limit.
    std::string readUntil(const std::string& end, int timeoutMs = 5000) const
    {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (text.find(end) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, size_t(n));
        }
        return text;
    }
    std::string command(const std::string& line, const std::string& end = "\r\n") const
    {
        write(line + "\r\n");
        return readUntil(end);
    }

private:
    int m_fd;
};

std::vector<sim::Epoch> track()
{
    return sim::epochsOf({"$GPRMC,120000.00,A,5230.0000,N,01322.0000,E,0.0,0.0,060419,,,A*6C",
                          "$GPGGA,120000.00,5230.0000,N,01322.0000,E,1,08,1.0,34.0,M,0.0,M,,*69"});
}

sim::CellularModem::Options ec25()
{
    return sim::CellularModem::Options();
}

} // namespace

TEST(ModemSimulator, EchoAndErrorModes)
{
    sim::CellularModem modem(ec25());
    Line at(modem.atPath());
    ASSERT_TRUE(at.valid());
    EXPECT_EQ(at.command("AT+CGMM", "OK\r\n"), "AT+CGMM\r\r\nEC25\r\n\r\nOK\r\n");
    EXPECT_EQ(at.command("ATE0", "OK\r\n"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(at.command("at+qgpsend", "ERROR\r\n"), "\r\nERROR\r\n");
    EXPECT_EQ(at.command("at+cmee=1", "OK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(at.command("at+qgpsend", "505\r\n"), "\r\n+CME ERROR: 505\r\n");
    EXPECT_EQ(at.command("at+cmee=2", "OK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(at.command("at+qgpsend", "active\r\n"), "\r\n+CME ERROR: Session not active\r\n");
    EXPECT_EQ(at.command("at+nonsense", "ERROR\r\n"), "\r\nERROR\r\n");
    EXPECT_EQ(at.command("at+cgmr", "OK\r\n"), "\r\nEC25EFAR06A06M4G\r\n\r\nOK\r\n");

    modem.setModel(sim::ModemModel::SIM7100);
    EXPECT_EQ(at.command("at+cgmr", "OK\r\n"), "\r\n+CGMR: 4534B03SIM7100E\r\n\r\nOK\r\n");
    EXPECT_EQ(at.command("at+cgmi", "OK\r\n"), "\r\nSIMCOM INCORPORATED\r\n\r\nOK\r\n");
}

TEST(ModemSimulator, UploadIntoTheFileStoreReportsSizeAndChecksum)
{
    sim::CellularModem modem(ec25());
    Line at(modem.atPath());
    at.command("ate0", "OK\r\n");
    EXPECT_EQ(at.command("at+qfupl=\"agps.bin\",4", "CONNECT\r\n"), "\r\nCONNECT\r\n");
    at.write("abcd");
    // "ab" ^ "cd" = 0x6162 ^ 0x6364 = 0x0206
    EXPECT_EQ(at.readUntil("OK\r\n"), "\r\n+QFUPL: 4,206\r\n\r\nOK\r\n");
    at.write("\r\n");
    EXPECT_EQ(at.command("at+qflst", "OK\r\n"), "\r\n+QFLST: \"UFS:agps.bin\",4\r\n\r\nOK\r\n");
    EXPECT_EQ(at.command("at+qfupl=\"agps.bin\",4", "ERROR\r\n"), "\r\nERROR\r\n"); // already there
    EXPECT_EQ(at.command("at+qgpsxtradata=\"agps.bin\"", "OK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(at.command("at+qfdel=\"agps.bin\"", "OK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(at.command("at+qflst", "OK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(modem.commandLog().size(), 8u);
}

TEST(ModemSimulator, TheGnssPortStreamsOnlyWhileTheReceiverIsOn)
{
    sim::CellularModem::Options options;
    options.track = track();
    options.rateHz = 20;
    sim::CellularModem modem(options);
    Line at(modem.atPath());
    Line gnss(modem.gnssPath());
    EXPECT_EQ(gnss.readUntil("$GPRMC", 500).find("$GP"), std::string::npos);
    at.command("at+qgps=1", "OK\r\n");
    EXPECT_NE(gnss.readUntil("$GPGGA", 5000).find("$GPGGA"), std::string::npos);
    at.command("at+qgpsend", "OK\r\n");
    gnss.readUntil("never", 300); // what was on its way
    EXPECT_EQ(gnss.readUntil("$GP", 500), "");
}
