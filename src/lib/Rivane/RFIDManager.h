#pragma once
// The card manager: the one type through which the program uses the card
// engine. It hides the engine, re-publishes its signals and forwards its
// operations. Requests may come from any thread and block for at most
// 10000 ms; a false or empty result means refused or not answered, error()
// then tells why. Signals are emitted on the engine's thread (runSync's).
#include "Common/NFCReader.h"
#include "Common/NFCTag.h"
#include "RFIDCard.h"
#include "RFIDError.h"
#include "RFIDInfo.h"
#include "RFIDKey.h"
#include "RFIDSAM.h"
#include "Signal.h"
#include "VariantMap.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace RFID {

class Config;

class Manager {
public:
    enum class State : int {
        Initializing = 0,
        Idle = 1,
        Searching = 2,
        CardFound = 3,
        Updating = 4,
        Error = 5,
    };

    struct Status {
        State state = State::Initializing;
        RFID::Error error;  // only in the Error state
        std::vector<std::shared_ptr<SAM>> sams;
        std::vector<bool> slots;
    };

    class Impl;

    Signal<State> stateChanged;
    Signal<Info> infoChanged;
    Signal<RFID::Error> errorOccurred;
    Signal<std::shared_ptr<NFC::Tag>> cardFound;
    Signal<std::shared_ptr<NFC::Tag>> cardRemoved;
    Signal<std::shared_ptr<Card>, std::shared_ptr<RFID::Error>> cardAutoRead;
    Signal<const SAM::Info&> samFound;
    Signal<const SAM::Info&> samRemoved;
    Signal<const SAM::Info&> samChanged;
    Signal<int, int, int> updateProgress;  // percent, ETA minutes, ETA seconds

    // Starts nothing: the reader is opened by runSync. An empty reader is
    // replaced by a new one.
    Manager(const Config& config, std::shared_ptr<NFC::Reader> reader);
    virtual ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // This instance's MQTT base topic, before runSync: its own status message
    // is never read for other instances' SAMs.
    void setOwnBase(const std::string& base);

    // Runs the engine on the calling thread until stop().
    void runSync();
    // Asks the engine to end its loop; runSync returns after the step under way.
    void stop();

    Info info() const;
    Status status() const;
    RFID::Error error() const;

    bool enableRF(bool autoread, unsigned usageLogs, unsigned topupLogs);
    bool disableRF();
    std::shared_ptr<Card> readCard(const std::string& templateName, unsigned usageLogs, unsigned topupLogs);
    std::shared_ptr<Card> writeCard(const VariantMap& data, const std::string& templateName);
    std::shared_ptr<Card> createCard(const std::string& templateName, const VariantMap& data);
    bool unlockSam(int slot, std::shared_ptr<Key> key);
    bool samCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                    nlohmann::json& result);
    bool beep(int volume, int frequency, int onMs, int offMs);
    // Not awaited: one short high beep, two short low beeps.
    bool beepOK();
    bool beepError();

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace RFID
