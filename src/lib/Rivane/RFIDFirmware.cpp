// Reader firmware update step of the card engine: packages ("*.mfh") in the
// firmware folder newer than the reader's firmware are sent to it, and each
// package file is renamed after its outcome (".done" or ".failed").
#include "RFIDManagerImpl.h"

#include "String.h"
#include "Utils.h"

#include <chrono>
#include <thread>

namespace RFID {

void Manager::Impl::processStateUpdate()
{
    const auto packages = Utils::listFiles(m_config.firmwarePath(), "*.mfh");
    bool reboot = false;
    if (packages.empty())
        return setState(State::Idle);
    for (const std::string& package : packages) {
        const std::string current = info().firmware();
        const std::string available = getFirmwareVersionFromFile(package);
        log(Log::Info, "Updating firmware : %s", package.c_str());
        log(Log::Info, "Current version   : %s", current.c_str());
        log(Log::Info, "New version       : %s", available.c_str());
        if (current == available) {
            log(Log::Info, "Firmware is already installed. Skipping firmware update.");
            Utils::moveFile(package, package + ".done");
            return setState(State::Idle);
        }
        const std::string name = package.substr(package.rfind('/') + 1);
        if (name.find(".P.") == std::string::npos)
            log(Log::Warning, "WARNING: Firmware is not a Production build");
        int reported = 0;
        const bool installed =
            m_reader->updateFirmware(package, reboot, [this, &reported](int percent, int minutes, int seconds) {
                if (percent - reported <= 4)
                    return;
                log(Log::Info, "Update Progress : % 4d%% (ETA: %02d:%02d)", percent, minutes, seconds);
                reported = percent;
                updateProgress.emit(percent, minutes, seconds);
            });
        if (!installed) {
            Utils::moveFile(package, package + ".failed");
            log(Log::Info, "Update Failed");
            continue;
        }
        Utils::moveFile(package, package + ".done");
        log(Log::Info, "Update Success! Reboot required : %s", reboot ? "yes" : "no");
        if (reboot) {
            log(Log::Warning, "WARNING: RFID Device will reboot. Waiting for 1 min.");
            std::this_thread::sleep_for(std::chrono::milliseconds(m_config.rebootWaitMsec()));
            return setState(State::Initializing);
        }
    }
    setState(reboot ? State::Initializing : State::Idle);
}

// The version is the third to fifth dot-separated piece of the package's
// file name ("rdr.v21.1.0.8.P.mfh": "1.0.8"); the folder does not count.
std::string Manager::Impl::getFirmwareVersionFromFile(const std::string& path) const
{
    const std::string name = path.substr(path.rfind('/') + 1);
    std::vector<std::string> pieces;
    for (const std::string& piece : String::tokenizeV(name, "."))
        if (!piece.empty())
            pieces.push_back(piece);
    if (pieces.size() < 5)
        return std::string();
    return String::format("%s.%s.%s", pieces[2].c_str(), pieces[3].c_str(), pieces[4].c_str());
}

} // namespace RFID
