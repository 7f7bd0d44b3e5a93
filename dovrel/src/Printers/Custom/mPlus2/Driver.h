#pragma once
// Custom mPLUS2 / PLUS2 / PLUSII-USB and PLUS4 printers on a USB serial line
// at 115200 baud. Images go out as downloaded bit images in parts of at most
// 248 rows, each followed by a pause of one millisecond a row.
#include <cstdint>
#include <string>
#include <vector>

#include "Printers/Custom/mPlus2/Config.h"
#include "Printers/Protocol/EscPos/Driver.h"
#include "SerialPort.h"

namespace ulvo::Dovrel::Printers::Custom::mPlus2 {

class Driver : public Protocol::EscPos::Driver {
public:
    // Opens the line (std::invalid_argument when it cannot), asks the model
    // and firmware (each answer awaited about half a second: a missing model
    // reads as FF, missing firmware bytes stay 0) and initialises the printer.
    explicit Driver(const std::string& device);
    ~Driver() override;

    void reset() override;
    // Paper sensor query; std::runtime_error "Serial Port Timeout" without an answer.
    Types::Status getStatus() override;
    nlohmann::json getConfig() override { return mConfig.toJson(); }
    void setConfig(const nlohmann::json& config) override;
    std::string getModel() const override;
    ConnectionType getConnectionType() const override { return Serial; }
    std::string getFirmwareVersion() const override { return mFirmwareVersion; }
    std::string getManufacturer() const override { return "Custom"; }
    void cut(bool) override {}  // the printer has no cutter command
    void printUtf8Line(const std::string& text) override;
    void printQR(const Types::QrCode& qr) override;
    void printImgBuffer(const std::vector<uint8_t>& data, uint32_t width, uint32_t height) override;

    static constexpr uint32_t kMaxPartRows = 248;
    // How long an answer is awaited before giving up.
    static constexpr int kAnswerWaitMs = 501;

protected:
    void transmit() override;

private:
    void printImgBufferPart(const uint8_t* rows, uint32_t width, uint32_t height);
    // One answer byte, or -1 when none came within kAnswerWaitMs.
    int readAnswer();
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    SerialPort mSerialPort;
    Config mConfig;
    Types::Status mStatus;
    uint8_t mModelId = 0xFF;
    char mFirmwareVersion[5] = {};
};

} // namespace ulvo::Dovrel::Printers::Custom::mPlus2
