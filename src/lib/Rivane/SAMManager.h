#pragma once
// Owner of the SAMs the card manager can use: the MIFARE SAMs in the local
// reader's slots, keyed by slot number, and, in a list of their own, the
// MIFARE SAMs other instances announce in their status messages, reached
// over a second MQTT connection. It unlocks local SAMs with keys from the key
// store ("ks.dat") and the built-in unlock keys, rechecks every SAM when
// probed and executes SAM commands for local SAMs.
//
// Called on the card engine's thread; sams(), sam() and slots() may be called
// from any thread. Status messages of other instances arrive on the MQTT
// thread and are handed to `post`, which runs their discovery on the engine's
// thread (without `post` they are handled where they arrive). Held by a
// shared pointer.
#include "Common/NFCReader.h"
#include "MQTT/Client.h"
#include "RFIDError.h"
#include "RFIDKeyStore.h"
#include "RFIDSAM.h"
#include "Signal.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace RFID {

class Config;

class SAMManager : public std::enable_shared_from_this<SAMManager> {
public:
    using Post = std::function<bool(std::function<void()>)>;

    static constexpr const char* KeyStoreFile = "ks.dat";
    static constexpr int UnlockAttempts = 3;

    Signal<std::shared_ptr<SAM>> samFound;
    Signal<std::shared_ptr<SAM>> samRemoved;
    Signal<std::shared_ptr<SAM>> samChanged;

    // ownBase: this instance's MQTT base topic; its own status is not read
    // for other instances' SAMs.
    SAMManager(std::shared_ptr<NFC::Reader> reader, const Config& config, std::string ownBase = {}, Post post = {});
    ~SAMManager();
    SAMManager(const SAMManager&) = delete;
    SAMManager& operator=(const SAMManager&) = delete;

    void probe();
    // The local SAM of a slot.
    std::shared_ptr<SAM> sam(int slot) const;
    // Local SAMs in slot order, then the remote ones.
    std::vector<std::shared_ptr<SAM>> sams() const;
    // One entry per reader slot: true when a local SAM is listed under it.
    std::vector<bool> slots() const;
    Error executeSamCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                            nlohmann::json& result);

    // The built-in unlock keys, KEY1 to KEY9, as the build supplied them.
    static const std::map<std::string, std::shared_ptr<Key>>& builtInKeys();

private:
    // Remote SAMs by (base of their instance, slot there).
    using RemoteKey = std::pair<std::string, int>;

    void loadKeys();
    std::shared_ptr<SAM> turnOnSAM(int slot);
    std::shared_ptr<SAM> initializeSAM(int slot);
    Error unlockSAM(const std::shared_ptr<SAM>& sam, const std::shared_ptr<Key>& key);
    std::shared_ptr<SAM> findSAM(int slot) const;
    std::shared_ptr<SAM> findSAM(const std::string& uid) const;
    void addSAM(const std::shared_ptr<SAM>& sam);
    void addRemoteSAM(const std::string& base, const std::shared_ptr<SAM>& sam);
    void removeSAM(const std::shared_ptr<SAM>& sam);
    void initMqtt();
    void handleRfidStatusMessage(const MQTT::Message& message);
    void discover(const std::string& topic, const nlohmann::json& status);
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    std::shared_ptr<NFC::Reader> m_reader;
    KeyStore m_keyStore;
    std::map<int, std::shared_ptr<SAM>> m_sams;
    std::map<RemoteKey, std::shared_ptr<SAM>> m_remote;
    // Remote SAMs hold it weakly: it goes with the manager.
    std::shared_ptr<MQTT::Client> m_mqtt;
    const Config& m_config;
    std::string m_ownBase;
    Post m_post;
    mutable std::mutex m_mutex;
    std::atomic<int> m_slotCount{0};
};

} // namespace RFID
