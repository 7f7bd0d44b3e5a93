#pragma once
// A device on an SPI bus (spidev), or the backend a test put on its path.
#include <cstdint>
#include <string>

namespace hal {

class CSpiDevice {
public:
    explicit CSpiDevice(const std::string& path) : m_path(path) {}
    ~CSpiDevice();
    CSpiDevice(const CSpiDevice&) = delete;
    CSpiDevice& operator=(const CSpiDevice&) = delete;

    bool open();
    bool setMode(int mode);
    bool setSpeed(uint32_t hz);
    // Full duplex: rx receives as many bytes as tx holds.
    bool transfer(const std::string& tx, std::string* rx);

private:
    std::string m_path;
    int m_fd = -1;
    bool m_simulated = false;
    uint32_t m_speed = 1000000;
};

} // namespace hal
