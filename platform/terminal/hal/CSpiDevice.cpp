#include "hal/CSpiDevice.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "PlatformHooks.h"

namespace hal {
namespace {

platform::SpiBackend* backendAt(const std::string& path)
{
    const auto& devices = platform::hooks().spiDevices;
    const auto it = devices.find(path);
    return it == devices.end() ? nullptr : it->second;
}

// A backend's answer; a refusal leaves an error number as a failed ioctl does.
template <typename Call>
bool simulatedResult(platform::SpiBackend* device, Call call)
{
    if (device && call(*device))
        return true;
    errno = EIO;
    return false;
}

} // namespace

CSpiDevice::~CSpiDevice()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool CSpiDevice::open()
{
    if (backendAt(m_path)) {
        m_simulated = true;
        return true;
    }
    if (m_fd < 0)
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    return m_fd >= 0;
}

bool CSpiDevice::setMode(int mode)
{
    if (m_simulated)
        return simulatedResult(backendAt(m_path), [mode](platform::SpiBackend& d) { return d.setMode(mode); });
    const uint8_t value = uint8_t(mode);
    return m_fd >= 0 && ioctl(m_fd, SPI_IOC_WR_MODE, &value) == 0;
}

bool CSpiDevice::setSpeed(uint32_t hz)
{
    m_speed = hz;
    if (m_simulated)
        return simulatedResult(backendAt(m_path), [hz](platform::SpiBackend& d) { return d.setSpeed(hz); });
    return m_fd >= 0 && ioctl(m_fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz) == 0;
}

bool CSpiDevice::transfer(const std::string& tx, std::string* rx)
{
    if (!rx)
        return false;
    rx->assign(tx.size(), '\0');
    if (m_simulated) {
        return simulatedResult(backendAt(m_path), [&](platform::SpiBackend& d) {
            return d.transfer(reinterpret_cast<const uint8_t*>(tx.data()), reinterpret_cast<uint8_t*>(rx->data()),
                              tx.size());
        });
    }
    if (m_fd < 0)
        return false;
    spi_ioc_transfer xfer{};
    xfer.tx_buf = reinterpret_cast<uintptr_t>(tx.data());
    xfer.rx_buf = reinterpret_cast<uintptr_t>(rx->data());
    xfer.len = uint32_t(tx.size());
    xfer.speed_hz = m_speed;
    xfer.bits_per_word = 8;
    return ioctl(m_fd, SPI_IOC_MESSAGE(1), &xfer) >= 0;
}

} // namespace hal
