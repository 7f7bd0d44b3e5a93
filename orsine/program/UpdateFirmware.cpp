// Command 7: a package received with ZMODEM on the command line, installed
// by the platform's software updater, and the terminal restarted when the
// package asks for it and the sender allows it.
#include "Orsine.h"

#include <cstdlib>

#include "StopSignal.h"
#include "String.h"
#include "Utils.h"
#include "ZModem/ZModem.h"
#include "posman/CPosControl.h"
#include "posman/CSoftwareUpdater.h"

namespace {

constexpr int TAG_TIMEOUT = Z2151::TagTime;     // transfer time allowed, milliseconds
constexpr int TAG_AUTOREBOOT = Z2151::TagReboot; // request: restart wanted; answer: restart needed
constexpr int MIN_TIMEOUT = 10;     // seconds, also the default
constexpr uint8_t LEDS_OFF = 0;
constexpr uint8_t LEDS_FAILED = 8;
constexpr uint8_t LEDS_INSTALLING = 15;
constexpr const char* PACKAGE_EXTENSION = ".mfh";

// Received packages are stored in the system's temporary folder; tests and
// the run command give a folder of their own in ORSINE_STORE_DIR.
std::string storeDir()
{
    const char* dir = std::getenv("ORSINE_STORE_DIR");
    return dir && *dir ? dir : "/tmp";
}

// The one LED that is on, moved one step: 1, 2, 4, 8, 1, ...
uint8_t nextLed(uint8_t mask)
{
    mask = uint8_t(mask << 1);
    return mask == 0 || mask > 8 ? 1 : mask;
}

} // namespace

void Orsine::handleCommandUpdateFirmware(Message& message)
{
    int timeout = message.contains(TAG_TIMEOUT) ? message.popInt(TAG_TIMEOUT) / 1000 : MIN_TIMEOUT;
    if (timeout < MIN_TIMEOUT)
        timeout = MIN_TIMEOUT;
    const bool autoReboot = message.contains(TAG_AUTOREBOOT) ? message.popInt(TAG_AUTOREBOOT) != 0 : true;
    log(Log::Info, "Received command : UpdateFirmware (timeout=%d sec, autoreboot=%d)", timeout, int(autoReboot));

    m_reader.disableRF();
    m_reader.setLEDs(LEDS_OFF);

    // The platform's package bound holds the transfer too: a sender cannot
    // fill the store folder's file system.
    const std::optional<int64_t> maxBytes = posman::CSoftwareUpdater::maxPackageBytes();
    if (!maxBytes) {
        log(Log::Error, "ERROR: the platform setting packageMaxBytes is not a number of bytes");
        sendError(Protocol::NoPackage);
        return;
    }
    std::vector<std::string> files;
    bool received;
    {
        // A stop during the transfer removes the partly received file first.
        StopSignal::Deferred stop;
        ZModem zmodem(m_serial);
        zmodem.setStopFlag(stop.flag());
        zmodem.setStoreDir(storeDir());
        zmodem.setMaxFileSize(long(*maxBytes));
        uint8_t led = 1;
        zmodem.transferProgress.connect([this, &led](const std::string&, long, long, long, int, int) {
            led = nextLed(led);
            m_reader.setLEDs(led);
        });
        received = zmodem.receive(files, timeout);
    }
    if (!received) {
        sendError(Protocol::NoPackage);
        return;
    }
    log(Log::Info, "Received %d file(s).", int(files.size()));
    if (files.empty()) {
        m_reader.setLEDs(LEDS_FAILED);
        sendError(Protocol::NoPackage);
        return;
    }
    const std::string& package = files.front();
    if (Utils::getFileExtension(package) != PACKAGE_EXTENSION) {
        log(Log::Error, "ERROR: Not an MFH file : %s", package.c_str());
        m_reader.setLEDs(LEDS_FAILED);
        sendError(Protocol::NotAPackage);
        return;
    }
    m_reader.setLEDs(LEDS_INSTALLING);
    bool restart = false;
    if (!updateSoftware(package, restart)) {
        m_reader.setLEDs(LEDS_FAILED);
        sendError(Protocol::InstallFailed);
        return;
    }
    Message answer;
    answer.pushInt(2, 1, Protocol::Done);
    answer.pushInt(TAG_AUTOREBOOT, 1, restart ? 1 : 0);
    m_protocol.transmit(answer);
    m_reader.setLEDs(LEDS_OFF);
    if (autoReboot && restart) {
        log(Log::Warning, "System is rebooting...");
        posman::CPosControl().reboot();
    }
}

bool Orsine::updateSoftware(const std::string& path, bool& restart)
{
    log(Log::Info, "Updating firmware with : %s", path.c_str());
    posman::CSoftwareUpdater updater(path);
    updater.setStdoutCallback([](const std::string& line) {
        std::string text = line;
        log(Log::Info, "%s", String::trim(text).c_str());
    });
    if (!updater.updateSoftware()) {
        log(Log::Error, "ERROR: Update failed");
        return false;
    }
    const int signedCount = updater.getSignedFilesCount();
    const int unsignedCount = updater.getUnsignedFilesCount();
    log(Log::Info, "Software updated succesfully");
    log(Log::Info, "Updated %d file(s) : %d+%d", signedCount + unsignedCount, signedCount, unsignedCount);
    switch (updater.getRestartDecision()) {
    case posman::CSoftwareUpdater::RESTART_NONE:
        log(Log::Info, "No restart is required");
        restart = false;
        break;
    case posman::CSoftwareUpdater::RESTART_PREFERRED:
        log(Log::Warning, "Restart is prefered");
        restart = true;
        break;
    case posman::CSoftwareUpdater::RESTART_REQUIRED:
        log(Log::Warning, "Restart is required");
        restart = true;
        break;
    default:
        break;
    }
    return true;
}
