#pragma once
// Seiko Instruments CAPD247. After construction the printer reports every
// change of its condition by itself (4-byte automatic status reports) on the
// same node as its answers to the driver's requests. A listener thread tells
// the two apart: reports update the last status and wake status waits,
// answer bytes complete the pending exchange. The listener also resets the
// printer when its platen has been closed again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Printers/Protocol/EscPos/Driver.h"
#include "Printers/Seiko/CAPD247/Config.h"
#include "Printers/Seiko/CAPD247/Device.h"
#include "Signal.h"

namespace ulvo::Dovrel::Printers::Seiko::CAPD247 {

// How long the driver waits for its printer.
struct Timing {
    std::chrono::milliseconds rpcTimeout{50000};
    std::chrono::milliseconds printRunWait{10000};
    std::chrono::milliseconds timeToCut{500};    // TimeToCut
    std::chrono::milliseconds timeToReset{800};  // TimeToReset
    std::chrono::milliseconds platenPause{1500};
};

class Driver : public Protocol::EscPos::Driver {
public:

    // Where buffers holding dangerous commands are recorded, and the size
    // after which no more records are appended.
    static constexpr const char* kDangerousCommandLog = "/dev/shm/dovrel-dangerous-commands";
    static constexpr size_t kDangerousCommandLogLimit = 1024 * 1024;

    // Opens the device, switches automatic status on, starts the listener and
    // reads the printer's identifiers; std::runtime_error on any failure (the
    // listener stopped and the device closed), also for a path of 1024 bytes
    // or more.
    explicit Driver(const std::string& device, Timing timing = {});
    ~Driver() override;

    void reset() override;
    void setDefaults() override;
    // The last automatic status report; nothing is asked.
    Types::Status getStatus() override;
    nlohmann::json getConfig() override;
    // Merges, writes the block to the printer and reads it back.
    void setConfig(const nlohmann::json& config) override;
    void verify() override;
    std::string getModel() const override { return "SII Printer"; }
    ConnectionType getConnectionType() const override { return USB; }
    std::string getFirmwareVersion() const override;
    std::string getManufacturer() const override { return "Seiko"; }
    void setStyle(const Types::Style& style) override;
    Types::Style getStyle() override;
    void cut(bool full) override;
    void feed(uint32_t lines) override;
    void printString(const std::string& text) override;
    void printUtf8Line(const std::string& text) override;
    void printHex(const std::string& hex) override;
    void printQR(const Types::QrCode& qr) override;
    void printImgBuffer(const std::vector<uint8_t>& data, uint32_t width, uint32_t height) override;
    void printBarcode(const Types::Barcode& barcode) override;

    // What one burst of incoming bytes holds: the words of the complete
    // reports in order, and every byte that is not part of a report.
    struct Burst {
        std::vector<uint32_t> reports;
        std::vector<uint8_t> answer;
    };
    static Burst splitBurst(const std::vector<uint8_t>& bytes);
    // The error-correction letter of the QR command; 0 outside 0-3.
    static uint8_t qrErrorLetter(int32_t errorCorrection);

protected:
    void transmit() override;

private:
    void configRead();
    void configWrite();
    void checkBuffer(const std::vector<uint8_t>& bytes) const;
    void attempt(int code, const std::string& description) const;
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    void listenerFunction();
    void incommingCallback(const std::vector<uint8_t>& bytes);
    void onAutoStatusReceived(const Types::Status& status);
    uint64_t rpc(const std::vector<uint8_t>& request, std::vector<uint8_t>& answer, uint64_t timeoutMs);
    Types::Status waitForPrintRunEnd(uint64_t timeoutMs);
    Types::Status waitForError(uint64_t timeoutMs);
    // A status wait: the first report `wanted` accepts, else the last status.
    Types::Status waitForStatus(uint64_t timeoutMs, const std::function<bool(const Types::Status&)>& wanted,
                                bool printRun);
    Types::Status lastStatus() const;
    void stopListener();

    Signal<const Types::Status&> mAutoStatusSignal;
    Config mConfig;
    Types::Status mLastStatus;
    sii_device_handle* mHandle = nullptr;
    std::atomic<bool> mListening{false};
    std::mutex mRpcMutex;
    std::thread mListenerThread;
    uint32_t mFirmwareVersion = 0;
    std::function<void(const std::vector<uint8_t>&)> mResponseCallback;

    Timing mTiming;
    // The command buffer, the configuration and device writes, shared by the
    // caller and the listener's reset. Never held while waiting for the listener.
    mutable std::recursive_mutex mIoMutex;
    mutable std::mutex mStatusMutex;    // mLastStatus
    std::mutex mCallbackMutex;          // mResponseCallback
    std::mutex mStopMutex;              // with mStopped: wakes the platen pause
    std::condition_variable mStopped;
    int mWakeFd = -1;                   // wakes the listener's wait on a stop request
    bool mWasOpen = false;              // the previous report had the platen open
};

} // namespace ulvo::Dovrel::Printers::Seiko::CAPD247
