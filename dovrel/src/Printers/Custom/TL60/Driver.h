#pragma once
// Custom TL60: a USB printer-class device node. Writes are asynchronous and
// bounded (at most 2048 bytes, 10 s a try); the status reply is read within
// one 10 s budget.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Printers/Custom/TL60/Config.h"
#include "Printers/Protocol/EscPos/Driver.h"

namespace ulvo::Dovrel::Printers::Custom::TL60 {

class IOError : public std::runtime_error {
public:
    explicit IOError(const std::string& message) : std::runtime_error(message) {}
};

// How long the driver waits for its device.
struct Timing {
    std::chrono::nanoseconds writeWait = std::chrono::seconds(10) + std::chrono::nanoseconds(1);
    int writeAttempts = 10;
    std::chrono::milliseconds readBudget = std::chrono::seconds(10);
};

class Driver : public Protocol::EscPos::Driver {
public:

    static constexpr size_t kMaxWrite = 2048;
    static constexpr size_t kMaxRead = 512;

    // Opens the device and initialises the printer; throws the first
    // transmission's std::runtime_error when the device is unusable.
    explicit Driver(const std::string& device, Timing timing = {});
    ~Driver() override;

    void reset() override;  // std::invalid_argument "Operation not supported."
    void setDefaults() override;
    Types::Status getStatus() override;
    nlohmann::json getConfig() override { return mConfig.toJson(); }
    void setConfig(const nlohmann::json& config) override;
    std::string getModel() const override { return "Custom TL60"; }
    ConnectionType getConnectionType() const override { return USB; }
    std::string getFirmwareVersion() const override;  // std::invalid_argument
    std::string getManufacturer() const override { return "Custom"; }
    void setStyle(const Types::Style& style) override;
    void cut(bool full) override;
    void printUtf8Line(const std::string& text) override;

protected:
    void transmit() override;

private:
    int open_device(const std::string& path);
    size_t write_device(const uint8_t* data, size_t length);
    size_t read_device(uint8_t* buffer, size_t length);
    void writeMargins();
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    int mFd = -1;
    Config mConfig;
    Types::Status mStatus;
    Timing mTiming;
};

} // namespace ulvo::Dovrel::Printers::Custom::TL60
