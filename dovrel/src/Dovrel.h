#pragma once
// The printer service's core: owns the detected printer's driver, serialises
// every use of it behind one lock, polls the status and reports changes, and
// keeps the settings file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AtomicFile.h"
#include "Config.h"
#include "MQTT/FileSections.h"
#include "MQTT/Schema.h"
#include "Printers/Driver.h"
#include "Timer.h"
#include "Types/Status.h"
#include "Types/Style.h"
#include "Types/Symbols.h"

namespace ulvo::Dovrel {

class Dovrel {
public:
    using DriverPtr = std::unique_ptr<Printers::Driver>;
    // Builds the driver for a device path; driverFactory by default.
    using DriverMaker = std::function<DriverPtr(const std::string& device)>;
    using GetConfigCallback = std::function<nlohmann::json()>;
    using SetConfigCallback = std::function<void(const nlohmann::json&)>;
    using StatusCallback = std::function<void(Types::Status)>;

    // Status polls come at most this often; shorter periods are raised.
    static constexpr uint32_t kMinStatusPeriod = 100;

    Dovrel(const std::string& device, const std::string& configFile, DriverMaker maker = driverFactory);
    virtual ~Dovrel();
    Dovrel(const Dovrel&) = delete;
    Dovrel& operator=(const Dovrel&) = delete;

    // Finds the printer behind the device node through udev (Detection.cpp).
    static DriverPtr driverFactory(const std::string& device);

    // Detects the printer, applies the "printer" settings and starts the
    // status poll. A detection failure propagates; the core then runs
    // without a driver and every operation but status() fails.
    void start();
    void stop();
    // Makes a print in progress give way at its next part (reported as cut),
    // so that stopping the services that wait for it is not held up; start
    // clears it. Takes no lock: the print holds it.
    void cutPrints();
    void restart();
    bool isRunning() const { return mRunning; }

    // The table the settings file is read through (the services' whole
    // one, set before readConfigFile); each value it refuses gives way to the
    // one in force. Until then every top-level member is taken.
    void setSettingsTable(const ::MQTT::Schema& table) { mTable = &table; }
    void readConfigFile();
    void writeConfigFile();
    nlohmann::json getConfig();
    const std::string& configFile() const { return mConfigFile; }
    // Saves the settings with the set laid over them, then applies it. A file
    // that cannot be written throws with the reason, nothing applied.
    void setConfig(const nlohmann::json& config);
    // Settings put back by an undo: applied at once, then saved when save
    // says so. A file that cannot be written changes nothing in force; the
    // result says why.
    AtomicFile::Result putBack(const nlohmann::json& config, bool save);

    // Registration before start(); a section already present keeps its function.
    void addGetConfigCallback(const std::string& section, GetConfigCallback callback);
    void addSetConfigCallback(const std::string& section, SetConfigCallback callback);
    void addStatusCallback(StatusCallback callback);

    // Each checks the printer's status first and refuses while it reports an
    // error ("0x" and the status bits as 8 hexadecimal digits).
    void printLine(const std::string& text);
    void printUtf8Line(const std::string& text);
    void printHex(const std::string& hex);
    void printQR(const Types::QrCode& qr);
    void printBarcode(const Types::Barcode& barcode);
    void printImgBuffer(const std::vector<uint8_t>& data, uint32_t width, uint32_t height);
    void printImg(const std::string& path);
    void setStyle(const Types::Style& style);
    void feed(uint32_t lines);
    void cut(bool full);

    Types::Style getStyle();
    void defaults();
    void reset();
    void verify();
    // The printer's status; the default (all clear) without a driver or when
    // the driver fails.
    Types::Status status();

    std::string getType();
    std::string getModel();
    std::string getFirmware();
    std::string getManufacturer();
    std::string getDevice() const { return mDevice; }

private:
    static void statusFunction(void* self);
    void poll();
    void check();
    // Runs f on the driver under the lock, after the status check when asked.
    template <typename F>
    auto withDriver(bool checkStatus, F f);
    void startStatusTimer();
    // The settings with the driver's and every section's own, ready to save.
    nlohmann::json composeConfig(bool requireDriver, bool logSections);
    // Hands the set's members to the settings, the driver and the sections;
    // under mConfigLock.
    void applyConfig(const nlohmann::json& config);
    // Writes the settings file whole or not at all (temporary file, fsync, rename).
    AtomicFile::Result saveConfig(const nlohmann::json& config);
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    std::atomic<bool> mRunning{false};
    std::atomic<bool> mStopping{false};  // the drivers' stop flag
    const std::string mDevice;
    const std::string mConfigFile;
    const ::MQTT::Schema* mTable = nullptr;
    const DriverMaker mMaker;
    DriverPtr mDriver;
    std::mutex mMutex;
    // Held by a settings set from start to end, by every get and by the
    // file's rewrite: a get on the reply lane never reads the settings, the
    // printer's and the sections' half changed by a set on the command
    // lane. Taken before mMutex and before a section's own lock.
    std::mutex mConfigLock;
    Config mConfig;
    // The file's broker settings while the kept ones are in force only;
    // under mConfigLock.
    ::MQTT::FileSections mFileSections;
    std::map<std::string, GetConfigCallback> mGetConfigCallbacks;
    std::map<std::string, SetConfigCallback> mSetConfigCallbacks;
    std::list<StatusCallback> mStatusCallbacks;
    // Status bits last handed to the callbacks.
    uint32_t mPrevious = 0;
    // Last, so that it is destroyed first: its destructor waits for a poll
    // still running, while everything the poll uses is alive.
    Timer mStatusTimer;
};

} // namespace ulvo::Dovrel
