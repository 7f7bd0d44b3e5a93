/*
 * Owns the one printer driver and lets its users in one at a time: print calls, queries and the
 * status poll reach it under mMutex, so start and stop can replace it between jobs. Most calls go
 * through withDriver, which refuses when no driver is there and, for jobs that need a ready
 * printer, when the printer reports an error. Settings are composed from the store, the driver and
 * the registered sections, and are applied to the same three. Where both locks are needed,
 * mConfigLock is taken before mMutex. Section callbacks have to be registered before
 * readConfigFile, and the file read before start, for its values to reach them and the driver.
 */
#include "Dovrel.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Image.h"
#include "ImageFile.h"
#include "RegularFile.h"
#include "String.h"

namespace ulvo::Dovrel {

namespace {

const char* const kNoPrinter = "No printer detected";

std::string dumpConfig(const nlohmann::json& config)
{
    // Bytes that are not valid UTF-8 are replaced; the default handling would throw and leave the
    // settings unwritten.
    return config.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// Nothing is opened here: the driver is made, and the poll timer started, by start().
Dovrel::Dovrel(const std::string& device, const std::string& configFile, DriverMaker maker)
    : mDevice(device), mConfigFile(configFile), mMaker(std::move(maker)),
      mStatusTimer(Timer::Periodic, &Dovrel::statusFunction, this)
{
}

Dovrel::~Dovrel()
{
    stop();
}

void Dovrel::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[Dovrel] ", format, args);
    va_end(args);
}

// --- life cycle ---------------------------------------------------------------

void Dovrel::start()
{
    if (mRunning)
        return;
    log(Log::Info, "Starting...");
    // Set before detection, so after a failed detection the object counts as running without a
    // driver: another start() returns at once, while restart() tries the detection again.
    mRunning = true;
    log(Log::Info, "Detecting printer type of '%s'", mDevice.c_str());
    {
        // The old driver goes before the new one opens the same device.
        std::lock_guard lock(mMutex);
        mDriver.reset();
    }
    // Detection runs without the lock; a poll or print call in the meantime finds no driver and
    // returns or refuses instead of waiting.
    DriverPtr driver;
    try {
        driver = mMaker(mDevice);
    } catch (const std::exception& e) {
        // Names the printer's device whatever the detection failed on.
        throw std::runtime_error("No printer at '" + mDevice + "': " + e.what());
    }
    std::lock_guard lock(mMutex);
    mDriver = std::move(driver);
    // A cutPrints() from before this start must not cut the jobs of the new driver.
    mStopping = false;
    // The driver keeps watching this member, so it must not outlive this object.
    mDriver->setStopFlag(&mStopping);
    // The store still holds the "printer" section from the file or the last set; this is how it
    // reaches a newly made driver.
    const nlohmann::json config = mConfig.toJson();
    if (config.is_object() && config.contains("printer")) {
        log(Log::Info, "Setting printer's config");
        mDriver->setConfig(config["printer"]);
    }
    startStatusTimer();
    log(Log::Info, "Started");
}

void Dovrel::stop()
{
    if (!mRunning)
        return;
    log(Log::Info, "Stopping...");
    mRunning = false;
    // The polling ends before the driver it asks is destroyed.
    mStatusTimer.stop();
    {
        std::lock_guard lock(mMutex);
        mDriver.reset();
    }
    log(Log::Info, "Stopped!");
}

void Dovrel::cutPrints()
{
    // Taken without mMutex on purpose: the job to be cut is holding that lock. The flag stays set
    // until the next start().
    mStopping = true;
}

void Dovrel::restart()
{
    log(Log::Info, "Restarting...");
    // A stopped service stays stopped. An exception from start() passes to the caller, and the
    // closing log line is then left out.
    if (mRunning) {
        stop();
        start();
    }
    log(Log::Info, "Restarted!");
}

void Dovrel::startStatusTimer()
{
    const std::optional<uint32_t> stored = mConfig.statusPeriod();
    // Example: a stored text such as "fast" gives no value, so the default of 5000 ms is used. The
    // stored setting itself is not corrected here.
    uint32_t period = stored.value_or(Config::DefaultStatusPeriod);
    if (!stored) {
        log(Log::Warning, "The status period is not a number of milliseconds; polling every %u ms.", period);
    } else if (period < kMinStatusPeriod) {
        log(Log::Warning, "Status period of %u ms is too short; polling every %u ms.", period, kMinStatusPeriod);
        period = kMinStatusPeriod;
    }
    mStatusTimer.start(int(std::min<uint32_t>(period, INT32_MAX)));
}

// --- status -------------------------------------------------------------------

void Dovrel::statusFunction(void* self)
{
    static_cast<Dovrel*>(self)->poll();
}

// Reports the status to the callbacks only when its bits differ from those last delivered. The
// callbacks run with mMutex held, so a slow one holds up printing.
void Dovrel::poll()
{
    // A print job holds the lock: skip this period rather than delay it.
    std::unique_lock lock(mMutex, std::try_to_lock);
    if (!lock.owns_lock() || !mDriver)
        return;
    Types::Status status;
    try {
        status = mDriver->getStatus();
    } catch (const std::exception&) {
        // mPrevious stays as it is, so the next successful read is still compared with the last
        // status delivered.
        return;
    }
    const uint32_t bits = uint32_t(status.toBitset().to_ulong());
    if (bits == mPrevious)
        return;
    for (const StatusCallback& callback : mStatusCallbacks) {
        try {
            callback(status);
        } catch (const std::exception&) {
            // Since mPrevious is not updated, callbacks earlier in the list get the same status a
            // second time.
            return;  // offered again at the next period
        }
    }
    mPrevious = bits;
}

void Dovrel::check()
{
    // The caller holds mMutex and has made sure that there is a driver, as withDriver does. The
    // exception text is the status bits in hexadecimal.
    const Types::Status status = mDriver->getStatus();
    if (status.hasError())
        throw std::runtime_error("0x" + String::fromInteger(int64_t(status.toBitset().to_ulong()), 16, 8));
}

Types::Status Dovrel::status()
{
    std::lock_guard lock(mMutex);
    // Without a driver, or when the read fails, the result is a default Status; the caller cannot
    // tell these two cases apart.
    if (!mDriver)
        return {};
    try {
        return mDriver->getStatus();
    } catch (const std::exception&) {
        return {};
    }
}

// --- printing -----------------------------------------------------------------

template <typename F>
auto Dovrel::withDriver(bool checkStatus, F f)
{
    // The lock spans the status check and the whole of f, so no other job can get between the
    // check and the output, or between two lines of one text.
    std::lock_guard lock(mMutex);
    if (!mDriver)
        throw std::runtime_error(kNoPrinter);
    // Queries, defaults, reset and verify pass false, so they still work while the printer reports
    // an error.
    if (checkStatus)
        check();
    return f(*mDriver);
}

void Dovrel::printLine(const std::string& text)
{
    withDriver(true, [&](Printers::Driver& d) {
        // Empty text becomes a feed of one line. Other text is split at newlines: "a\nb" gives two
        // printString calls under one lock.
        if (text.empty())
            return d.feed(1);
        for (const std::string& line : String::tokenizeV(text, "\n"))
            d.printString(line);
    });
}

void Dovrel::printUtf8Line(const std::string& text)
{
    withDriver(true, [&](Printers::Driver& d) {
        for (const std::string& line : String::tokenizeV(text, "\n"))
            d.printUtf8Line(line);
    });
}

void Dovrel::printHex(const std::string& hex)
{
    withDriver(true, [&](Printers::Driver& d) { d.printHex(hex); });
}

void Dovrel::printQR(const Types::QrCode& qr)
{
    withDriver(true, [&](Printers::Driver& d) { d.printQR(qr); });
}

void Dovrel::printBarcode(const Types::Barcode& barcode)
{
    withDriver(true, [&](Printers::Driver& d) { d.printBarcode(barcode); });
}

void Dovrel::printImgBuffer(const std::vector<uint8_t>& data, uint32_t width, uint32_t height)
{
    withDriver(true, [&](Printers::Driver& d) { d.printImgBuffer(data, width, height); });
}

void Dovrel::printImg(const std::string& path)
{
    // The width is checked against the printer from the file's header, so
    // that a picture the printer refuses is never decoded.
    const uint32_t maxWidth = withDriver(false, [](Printers::Driver& d) { return d.getMaxWidth(); });
    // A file that is missing or no regular file is refused naming it and why.
    if (const RegularFile::Contents place = RegularFile::check(path, platform::imagefile::kMaxFileBytes); !place)
        throw std::runtime_error(String::excerpt(place.problem));
    // Decoding runs without mMutex, so polls and other jobs go on meanwhile; printImgBuffer takes
    // the lock again and checks the status then.
    Image image;
    if (Image_open(path, image, int(std::min<uint32_t>(maxWidth, INT32_MAX))) < 0)
        throw std::runtime_error(String::format("Could not open image file: %s", String::excerpt(path).c_str()));
    // Width × height / 8 bytes: the raster rows when the width is a multiple of 8.
    const size_t size = size_t(image.width) * size_t(image.height) / 8;
    // Example: 384 × 100 pixels make 4800 bytes. The smaller of the two sizes is used so that the
    // copy never runs past the end of the decoded bits.
    const std::vector<uint8_t> buffer(image.bits.begin(), image.bits.begin() + long(std::min(size, image.bits.size())));
    // Read before Image_close, after which the image is no longer used.
    const uint32_t width = uint32_t(image.width), height = uint32_t(image.height);
    Image_close(image);
    printImgBuffer(buffer, width, height);
}

void Dovrel::setStyle(const Types::Style& style)
{
    withDriver(true, [&](Printers::Driver& d) { d.setStyle(style); });
}

void Dovrel::feed(uint32_t lines)
{
    withDriver(true, [&](Printers::Driver& d) { d.feed(lines); });
}

void Dovrel::cut(bool full)
{
    withDriver(true, [&](Printers::Driver& d) { d.cut(full); });
}

Types::Style Dovrel::getStyle()
{
    // The style is returned by value, so it stays valid once the lock is released.
    return withDriver(false, [](Printers::Driver& d) { return d.getStyle(); });
}

void Dovrel::defaults()
{
    withDriver(false, [](Printers::Driver& d) { d.setDefaults(); });
}

void Dovrel::reset()
{
    withDriver(false, [](Printers::Driver& d) { d.reset(); });
}

void Dovrel::verify()
{
    withDriver(false, [](Printers::Driver& d) { d.verify(); });
}

// Identity queries take the lock too: the driver may be replaced meanwhile.
std::string Dovrel::getType()
{
    return withDriver(false, [](Printers::Driver& d) -> std::string {
        switch (d.getConnectionType()) {
        case Printers::Driver::Serial: return "Serial";
        case Printers::Driver::USB: return "USB";
        default: return "Undefined";
        }
    });
}

std::string Dovrel::getModel()
{
    return withDriver(false, [](Printers::Driver& d) { return d.getModel(); });
}

std::string Dovrel::getFirmware()
{
    return withDriver(false, [](Printers::Driver& d) { return d.getFirmwareVersion(); });
}

std::string Dovrel::getManufacturer()
{
    return withDriver(false, [](Printers::Driver& d) { return d.getManufacturer(); });
}

// --- settings -----------------------------------------------------------------

void Dovrel::addGetConfigCallback(const std::string& section, GetConfigCallback callback)
{
    // The callback's result becomes the whole section in composeConfig, replacing what the store
    // holds under that name.
    mGetConfigCallbacks.emplace(section, std::move(callback));
}

void Dovrel::addSetConfigCallback(const std::string& section, SetConfigCallback callback)
{
    // Called with a copy of its section when the file or a set contains it. By throwing, the
    // callback refuses a set.
    mSetConfigCallbacks.emplace(section, std::move(callback));
}

void Dovrel::addStatusCallback(StatusCallback callback)
{
    // Added without a lock, so callbacks belong here before start() begins the polling. They are
    // called in the order they were added.
    mStatusCallbacks.push_back(std::move(callback));
}

void Dovrel::readConfigFile()
{
    log(Log::Info, "Reading config file: '%s'", mConfigFile.c_str());
    // Without a table of known settings, anySettings() is used instead. Only the state Read goes
    // on below; every other state leaves the settings in force untouched.
    const ::MQTT::SettingsFile file = ::MQTT::readSettingsFile(mConfigFile, mTable ? *mTable : ::MQTT::anySettings());
    switch (file.state) {
    case ::MQTT::SettingsFile::State::Missing:
        log(Log::Error, "Could not read config file: '%s'.", mConfigFile.c_str());
        return;
    case ::MQTT::SettingsFile::State::Empty:
        log(Log::Error, "Config file '%s' is empty.", mConfigFile.c_str());
        return;
    case ::MQTT::SettingsFile::State::Unusable: {
        // Keep the user's file: the write of start-up would replace it.
        const std::string backup = mConfigFile + AtomicFile::BackupSuffix;
        if (const AtomicFile::Result kept = AtomicFile::setAside(mConfigFile))
            log(Log::Error, "Config file '%s' is not usable (%s); kept as '%s'.", mConfigFile.c_str(),
                file.problem.c_str(), backup.c_str());
        else
            log(Log::Error, "Config file '%s' is not usable (%s); %s", mConfigFile.c_str(), file.problem.c_str(),
                kept.reason().c_str());
        return;
    }
    case ::MQTT::SettingsFile::State::Read:
        break;
    }
    const nlohmann::json& config = file.settings;
    // The store takes the whole file, including "printer"; no driver is touched here, as start()
    // hands that section over.
    mConfig.fromJson(config);
    for (const auto& [section, callback] : mSetConfigCallbacks) {
        // A section the file lacks is not called, so its owner keeps the values it has.
        if (config.contains(section))
            callback(nlohmann::json(config[section]));
    }
    mConfig.print();
}

nlohmann::json Dovrel::composeConfig(bool requireDriver, bool logSections)
{
    // Later sources win: first the store, then the driver's own "printer", then each registered
    // section. Without a driver, "printer" stays as the store has it, so saving does not lose the
    // printer's settings.
    nlohmann::json config = mConfig.toJson();
    {
        std::lock_guard lock(mMutex);
        if (mDriver)
            config["printer"] = mDriver->getConfig();
        else if (requireDriver)
            throw std::runtime_error(kNoPrinter);
    }
    // Runs after mMutex is released, so the section callbacks do not hold up the driver.
    for (const auto& [section, callback] : mGetConfigCallbacks) {
        if (logSections)
            log(Log::Debug, "Updating '%s' section.", section.c_str());
        config[section] = callback();
    }
    return config;
}

AtomicFile::Result Dovrel::saveConfig(const nlohmann::json& config)
{
    return AtomicFile::write(mConfigFile, dumpConfig(config));  // mode 0600: it holds the broker password
}

void Dovrel::writeConfigFile()
{
    log(Log::Info, "Writing updated config file");
    log(Log::Debug, "Getting printer's config");
    std::lock_guard lock(mConfigLock);
    const nlohmann::json config = composeConfig(false, true);
    log(Log::Info, "Saving updated config file");
    // What the driver and the sections reported goes back into the store, where the next start()
    // looks for the printer's settings.
    mConfig.fromJson(config);
    mConfig.print();
    // Unlike in setConfig, a failed write is only logged; the settings stay in force.
    if (const AtomicFile::Result saved = saveConfig(config); !saved)
        log(Log::Error, "Could not write config file: %s.", saved.reason().c_str());
}

nlohmann::json Dovrel::getConfig()
{
    std::lock_guard lock(mConfigLock);
    // Throws when there is no driver, since the answer would lack the printer's actual settings.
    return composeConfig(true, false);
}

void Dovrel::setConfig(const nlohmann::json& config)
{
    // Saving is part of the set: the file is written first, so that a set
    // the disk refuses changes nothing in force and is answered as refused.
    std::lock_guard lock(mConfigLock);
    // Serves both as the base of the merge and as the source of the values to put back.
    const nlohmann::json before = composeConfig(false, false);
    nlohmann::json wanted = before;
    if (config.is_object())
        wanted.update(config, true);
    // The file's own broker settings stay unless the set names them.
    const nlohmann::json file = mFileSections.compose(before);
    // The content to fall back on was composed just above, before the first write, because a
    // failed apply has to put the disk back too.
    wanted = mFileSections.compose(wanted, config);
    if (const AtomicFile::Result saved = saveConfig(wanted); !saved)
        throw std::runtime_error("The settings were not saved: " + saved.reason());
    try {
        applyConfig(config);
    } catch (const std::exception& e) {
        // A section that cannot be put in force (a listener's port taken)
        // refuses the set: the others and the file go back to what was.
        log(Log::Error, "The set could not be put in force (%s); the settings in force stay as they were.", e.what());
        if (const AtomicFile::Result saved = saveConfig(file); !saved)
            log(Log::Error, "Could not write config file: %s.", saved.reason().c_str());
        // Only the sections the set named were touched.
        nlohmann::json undo = nlohmann::json::object();
        // A section that did not exist before has no earlier value and is left out of the undo.
        if (config.is_object())
            for (const auto& [section, value] : config.items())
                if (before.contains(section))
                    undo[section] = before[section];
        // Caught here so that the first failure, rethrown below, is the one the caller gets.
        try {
            applyConfig(undo);
        } catch (const std::exception& again) {
            log(Log::Error, "Putting the settings back failed too: %s", again.what());
        }
        throw;
    }
    mFileSections.saved(config);
    // What a driver or section made of the values (a period raised to the
    // least) is what the next start must find.
    const nlohmann::json applied = mFileSections.compose(composeConfig(false, false));
    // Skips a second write when the values were taken as given. A failure here is only logged,
    // because the set is already in force.
    if (applied != wanted) {
        if (const AtomicFile::Result saved = saveConfig(applied); !saved)
            log(Log::Error, "Could not write config file: %s.", saved.reason().c_str());
    }
}

AtomicFile::Result Dovrel::putBack(const nlohmann::json& config, bool save)
{
    std::lock_guard lock(mConfigLock);
    // This choice comes before applyConfig, because keep() needs the settings as they are before
    // the change. If applying throws, nothing is written; a failed write is returned, not thrown.
    if (save)
        mFileSections.forget();
    else
        mFileSections.keep(composeConfig(false, false), config);  // the file keeps what it has
    applyConfig(config);
    return save ? saveConfig(composeConfig(false, false)) : AtomicFile::Result::ok();
}

void Dovrel::applyConfig(const nlohmann::json& config)
{
    // Store, driver and sections are changed in turn, and an exception leaves the earlier ones
    // changed; setConfig relies on its undo for that. Both callers hold mConfigLock.
    mConfig.fromJson(config);
    const bool hasPrinter = config.is_object() && config.contains("printer");
    // A "printer" section without a driver throws and so refuses the whole set. The status is not
    // checked, so settings can be changed while the printer reports an error.
    if (hasPrinter)
        withDriver(false, [&](Printers::Driver& d) { d.setConfig(config["printer"]); });
    for (const auto& [section, callback] : mSetConfigCallbacks) {
        if (config.is_object() && config.contains(section))
            callback(nlohmann::json(config[section]));
    }
    if (mRunning) {  // a new period takes effect at once
        mStatusTimer.stop();
        startStatusTimer();
    }
}

} // namespace ulvo::Dovrel
