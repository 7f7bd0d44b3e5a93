#pragma once
// Owner of the SAMs the card manager can use (local slots and other
// instances' SAMs), keyed by slot number. Called on the card engine's thread;
// sams() and slots() may be called from any thread.
//
// This version manages no SAM yet: probe finds none, every slot reads as
// empty and SAM commands are refused with 301.
#include "Common/NFCReader.h"
#include "RFIDError.h"
#include "RFIDSAM.h"
#include "Signal.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RFID {

class Config;

class SAMManager {
public:
    Signal<std::shared_ptr<SAM>> samFound;
    Signal<std::shared_ptr<SAM>> samRemoved;
    Signal<std::shared_ptr<SAM>> samChanged;

    SAMManager(std::shared_ptr<NFC::Reader> reader, const Config& config);
    SAMManager(const SAMManager&) = delete;
    SAMManager& operator=(const SAMManager&) = delete;

    void probe();
    std::shared_ptr<SAM> sam(int slot) const;
    std::vector<std::shared_ptr<SAM>> sams() const;
    // One entry per reader slot: true when a SAM is listed under it.
    std::vector<bool> slots() const;
    Error executeSamCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                            nlohmann::json& result);

private:
    std::shared_ptr<NFC::Reader> m_reader;
    const Config& m_config;
    mutable std::mutex m_mutex;
    int m_slotCount = 0;  // read at construction, on the engine thread
};

} // namespace RFID
