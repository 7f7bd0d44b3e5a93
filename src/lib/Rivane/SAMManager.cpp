/*
 * Keeps the lists of local and remote SAMs and gets local ones unlocked. probe() drives it: it
 * drops SAMs that no longer answer, turns on and unlocks those in unlisted slots, and starts the
 * MQTT connection once a broker is configured. Status messages then lead through
 * handleRfidStatusMessage() to discover(), which lists remote SAMs without unlocking them. Both
 * lists are guarded by m_mutex, which is not recursive, so code holding it must not call sams() or
 * findSAM(). Signals are emitted after the lock is released, so their handlers may call back into
 * the manager.
 */
#include "SAMManager.h"

#include "JsonMember.h"

#include "RFIDConfig.h"
#include "RFIDMqttAdapter.h"
#include "RFIDMqttHandler.h"
#include "RivaneUnlockKeys.h"
#include "String.h"

#include <cstdarg>

namespace RFID {

namespace {

// The "type" a status entry must carry for discover() to consider it.
constexpr int MifareType = 1;

KeyStore openKeyStore(const Config& config)
{
    // Set on the class, not on one store, and before the constructor below runs, so that the store
    // is opened with the secret in place.
    KeyStore::setSecret(config.keyStoreKey());
    return KeyStore(SAMManager::KeyStoreFile);
}

} // namespace

const std::map<std::string, std::shared_ptr<Key>>& SAMManager::builtInKeys()
{
    // Label, key length, key entry position and version; the values come
    // from the file the build was configured with, else zero keys.
    struct Row {
        const char* label;
        size_t length;
        int32_t position;
        int32_t version;
    };
    static const Row rows[] = {
        {"KEY1", 16, 2, 0}, {"KEY2", 16, 2, 0}, {"KEY3", 16, 2, 0}, {"KEY4", 16, 2, 0}, {"KEY5", 24, 0, 0},
        {"KEY6", 24, 0, 0}, {"KEY7", 16, 2, 0}, {"KEY8", 16, 2, 0}, {"KEY9", 16, 2, 0},
    };
    // Built on the first call and shared from then on. The Key objects are shared too: loadKeys()
    // puts these same pointers into the key store.
    static const std::map<std::string, std::shared_ptr<Key>> keys = [] {
        std::map<std::string, std::shared_ptr<Key>> table;
        for (const Row& row : rows) {
            const auto supplied = rivane::BuiltInUnlockKeys.find(row.label);
            // The row's length serves only this fallback: two hex digits per byte, so 16 bytes
            // give 32 characters and 24 give 48.
            const std::string hex = supplied != rivane::BuiltInUnlockKeys.end()
                                        ? supplied->second
                                        : std::string(row.length * 2, '0');
            table[row.label] = std::make_shared<Key>(row.position, row.version, hex);
        }
        return table;
    }();
    return keys;
}

// m_keyStore is declared before m_config and so is initialized first; that is why openKeyStore()
// gets the parameter and not the member. The configuration is kept by reference and must outlive
// the manager. No SAM is turned on and no connection started here: both wait for probe().
SAMManager::SAMManager(std::shared_ptr<NFC::Reader> reader, const Config& config, std::string ownBase, Post post)
    : m_reader(std::move(reader)), m_keyStore(openKeyStore(config)),
      m_mqtt(std::make_shared<MQTT::Client>("", "MQTT")), m_config(config), m_ownBase(std::move(ownBase)),
      m_post(std::move(post))
{
    loadKeys();
    m_slotCount = m_reader ? m_reader->numberOfSlots() : 0;
    log(Log::Info, "Number of Slots   : %d", m_slotCount.load());
    for (int slot = 0; slot < m_slotCount; ++slot)
        log(Log::Info, "SAM Slot #%d       : %s", slot, m_reader->isSlotEmpty(slot) ? "Not Present" : "Present");
}

SAMManager::~SAMManager()
{
    // The status handler uses the members below: it ends before they go,
    // and the messages still waiting are dropped, not handled.
    m_mqtt->close();
}

// Goes through the built-in labels, so a configured key under another label is not loaded. A
// configured entry replaces position, version and value together.
void SAMManager::loadKeys()
{
    const auto configured = m_config.samUnlockKeys();
    for (const auto& [label, key] : builtInKeys()) {
        const auto it = configured.find(label);
        if (it == configured.end())
            m_keyStore.add(label, key);
        else
            m_keyStore.add(label, std::make_shared<Key>(it->second.position, it->second.version, it->second.data));
    }
    log(Log::Info, "Cached Keys       : %d", static_cast<int>(m_keyStore.size()));
}

// --- probing ---------------------------------------------------------------------

void SAMManager::probe()
{
    // sams() returns a copy, so removing an entry does not disturb this loop. A slot freed here is
    // tried again in the loop below, which picks up an exchanged SAM within the same probe.
    for (const auto& listed : sams()) {
        if (listed->check())
            continue;
        removeSAM(listed);
        samRemoved.emit(listed);
    }
    m_slotCount = m_reader ? m_reader->numberOfSlots() : 0;
    for (int slot = 0; m_reader && slot < m_reader->numberOfSlots(); ++slot) {
        if (findSAM(slot))
            continue;
        // Null means the SAM could not be turned on. One that no key unlocked is still listed and
        // announced, and later probes skip its slot while it answers its check.
        if (const auto found = initializeSAM(slot)) {
            addSAM(found);
            samFound.emit(found);
        }
    }
    // An empty broker turns remote SAMs off. The running check keeps later probes from setting up
    // the connection and its subscriptions again.
    if (!m_config.samServer().broker.empty() && !m_mqtt->isRunning())
        initMqtt();
}

// Uses m_reader unchecked: the caller has to make sure there is a reader.
std::shared_ptr<SAM> SAMManager::turnOnSAM(int slot)
{
    const auto nfcSam = m_reader->turnOnSam(slot);
    if (!nfcSam)
        return nullptr;
    // A SAM without MIFARE command set stays while its slot holds a card.
    std::weak_ptr<NFC::Reader> reader = m_reader;
    // The callback holds the reader weakly, so a SAM still in use elsewhere does not keep the
    // reader alive; once the reader is gone the check answers false.
    return std::make_shared<SAM>(nfcSam, [reader, slot] {
        const auto r = reader.lock();
        return r && !r->isSlotEmpty(slot);
    });
}

// Tries the key that last unlocked this slot, then the whole store. An Error tests true on
// failure, so `!unlockSAM(...)` means the SAM is unlocked.
std::shared_ptr<SAM> SAMManager::initializeSAM(int slot)
{
    const std::string id = std::to_string(slot);
    log(Log::Info, "Turning on SAM in slot #%d", slot);
    const auto sam = turnOnSAM(slot);
    if (!sam) {
        log(Log::Error, "ERROR: Could not turn on SAM in slot #%d", slot);
        return nullptr;
    }
    if (!sam->nfcSam()) {
        log(Log::Info, "SAM in slot #%d is not a MIFARE SAM: not unlocked", slot);
        return sam;
    }
    // The store holds two sorts of ids: labels such as "KEY1" and slot numbers such as "0", the
    // latter added by unlockSAM().
    if (const auto cached = m_keyStore.find(id)) {
        log(Log::Info, "Using cached key for slot #%d (pos=%d, ver=%d) : %d", slot, cached->position(),
            cached->version(), slot);
        if (!unlockSAM(sam, cached))
            return sam;
    }
    for (const std::string& keyId : m_keyStore.ids()) {
        const auto key = m_keyStore.find(keyId);
        log(Log::Info, "Using cached key for slot #%d (pos=%d, ver=%d) : %s", slot, key->position(), key->version(),
            keyId.c_str());
        // Success must end the loop: unlockSAM() has just added to the store being walked, and
        // further keys are not needed. A failed try adds nothing.
        if (!unlockSAM(sam, key))
            break;
    }
    return sam;
}

// Returns the error of the last attempt, or an empty one as soon as an attempt succeeds. With
// three attempts, two failures followed by a success count as success.
Error SAMManager::unlockSAM(const std::shared_ptr<SAM>& sam, const std::shared_ptr<Key>& key)
{
    const int slot = sam->info().slot;
    Error failure;
    for (int attempt = 1; attempt <= UnlockAttempts; ++attempt) {
        log(Log::Info, "Unlocking SAM in slot #%d (attempt %d of %d)", slot, attempt, UnlockAttempts);
        failure = sam->unlock(0, key);
        if (!failure)
            break;
        log(Log::Error, "ERROR: %s", failure.what().c_str());
    }
    if (failure)
        return failure;
    log(Log::Info, "SAM unlocked. Adding key to cache for slot #%d", slot);
    // Stored under the slot number, so for slot 2 the id is "2" and initializeSAM() tries this key
    // first next time. This also holds for a key that came with an "unlock" command.
    m_keyStore.add(std::to_string(slot), key);
    m_keyStore.save(KeyStoreFile);
    return Error();
}

// --- the lists ---------------------------------------------------------------------

std::shared_ptr<SAM> SAMManager::findSAM(int slot) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_sams.find(slot);
    return it == m_sams.end() ? nullptr : it->second;
}

// Searches a copy of the lists, so the mutex is not held while info() asks a SAM for its state.
// Local SAMs come first in that copy and win over a remote one with the same UID.
std::shared_ptr<SAM> SAMManager::findSAM(const std::string& uid) const
{
    for (const auto& listed : sams())
        if (listed->info().uid == uid)
            return listed;
    return nullptr;
}

void SAMManager::addSAM(const std::shared_ptr<SAM>& sam)
{
    // Read before locking, as info() asks the SAM and other threads may be waiting for the lists.
    const SAM::Info info = sam->info();
    std::lock_guard lock(m_mutex);
    if (m_sams.count(info.slot))
        log(Log::Warning, "SAM already exists. Overwritting.");
    log(Log::Info, "\n%s", info.toString().c_str());
    m_sams[info.slot] = sam;
}

void SAMManager::addRemoteSAM(const std::string& base, const std::shared_ptr<SAM>& sam)
{
    const SAM::Info info = sam->info();
    std::lock_guard lock(m_mutex);
    // The base is part of the key because slot numbers repeat between instances: slot 0 of two
    // instances makes two entries.
    const RemoteKey key{base, info.slot};
    if (m_remote.count(key))
        log(Log::Warning, "SAM already exists. Overwritting.");
    log(Log::Info, "\n%s", info.toString().c_str());
    m_remote[key] = sam;
}

// Compares pointers, not slots, so a SAM that has since taken over the slot stays listed. Each
// erase returns at once because it invalidates the iterator; an unlisted SAM changes nothing.
void SAMManager::removeSAM(const std::shared_ptr<SAM>& sam)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_sams.begin(); it != m_sams.end(); ++it)
        if (it->second == sam)
            return (void)m_sams.erase(it);
    for (auto it = m_remote.begin(); it != m_remote.end(); ++it)
        if (it->second == sam)
            return (void)m_remote.erase(it);
}

std::shared_ptr<SAM> SAMManager::sam(int slot) const
{
    return findSAM(slot);
}

std::vector<std::shared_ptr<SAM>> SAMManager::sams() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<SAM>> list;
    list.reserve(m_sams.size() + m_remote.size());
    for (const auto& entry : m_sams)
        list.push_back(entry.second);
    for (const auto& entry : m_remote)
        list.push_back(entry.second);
    return list;
}

std::vector<bool> SAMManager::slots() const
{
    std::lock_guard lock(m_mutex);
    std::vector<bool> occupied(static_cast<size_t>(std::max(0, m_slotCount.load())), false);
    // The count can change between probes while the list still names a higher slot, so entries
    // outside the range are passed over. With three slots and SAMs in 0 and 2 the result is true,
    // false, true.
    for (const auto& entry : m_sams)
        if (entry.first >= 0 && static_cast<size_t>(entry.first) < occupied.size())
            occupied[static_cast<size_t>(entry.first)] = true;
    return occupied;
}

// --- commands ------------------------------------------------------------------------

Error SAMManager::executeSamCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                                    nlohmann::json& result)
{
    if (!m_config.samCommandsEnabled())
        return Error(Error::UnsupportedCommand);
    const auto sam = findSAM(slot);
    if (!sam)
        return Error(Error::NoActiveSAM, "SAM in requested slot, is not initialized");
    const auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam->nfcSam());
    if (!mifare)
        return Error(Error::NoActiveSAM, "Not a MIFARE SAM");
    // "unlock" is handled here because a key that works goes into the key store, which the command
    // handler is not given.
    if (command != "unlock")
        return MqttHandler(mifare, m_config.samFilePath()).command(channel, command, args, result);

    if (!args.is_object() || !args.contains("key"))
        return Error(Error::InvalidParameter);
    std::shared_ptr<Key> key;
    // Key::fromJson() reports a malformed key by throwing; it becomes an ordinary error for the
    // caller.
    try {
        key = Key::fromJson(args["key"]);
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: invalid key: %s", e.what());
        return Error(Error::InvalidParameter);
    }
    if (const Error failure = unlockSAM(sam, key))
        return failure;
    log(Log::Info, "\n%s", sam->info().toString().c_str());
    samChanged.emit(sam);
    return Error();
}

// --- other instances' SAMs ----------------------------------------------------------------

void SAMManager::initMqtt()
{
    const Config::SAMServer server = m_config.samServer();
    MQTT::Config config("", "MQTT");
    config.setBase("");
    config.setUrl(server.broker);
    config.setUsername(server.username);
    config.setPassword(server.password);
    config.setLogSubscriptions(false);
    config.setLogPayload(false);
    m_mqtt->setConfig(config);
    m_mqtt->start();
    for (const std::string& topic : server.topics) {
        // discover() cuts this suffix off again to get the instance's base.
        const std::string status = topic + "/status";
        log(Log::Info, "Subscribing to : %s", status.c_str());
        // The handler captures a plain `this`, which is why the destructor closes the client
        // first.
        m_mqtt->subscribeCommand(
            status, [this](const MQTT::Message& message) { handleRfidStatusMessage(message); }, false);
    }
}

void SAMManager::handleRfidStatusMessage(const MQTT::Message& message)
{
    log(Log::Debug, "Received Message (qos=%d, retn=%d) : %s", static_cast<int>(message.qos),
        static_cast<int>(message.retained), message.topic.c_str());
    // The client read the payload within its bounds; its document is taken
    // here, not parsed again.
    MQTT::Payload read = MQTT::takeReceived(message.payload);
    if (!read.json() || !read.document.is_object()) {
        log(Log::Warning, "Status message of %s ignored: %s", message.topic.c_str(),
            read.json() ? "not an object" : read.problem().c_str());
        return;
    }
    // Without a queue, discovery runs on the thread the message came in on.
    if (!m_post)
        return discover(message.topic, read.document);
    // The lists and the SAMs belong to the engine's thread: discovery runs there.
    std::weak_ptr<SAMManager> self = weak_from_this();
    // The task owns its topic and document, as the message is only borrowed for this call. It
    // holds the manager weakly: if the manager is gone when the task runs, nothing happens. The
    // weak pointer is empty unless a shared pointer owns the manager, and discovery would then
    // never run.
    const bool queued = m_post([self, topic = message.topic, status = std::move(read.document)] {
        if (const auto manager = self.lock())
            manager->discover(topic, status);
    });
    if (!queued)
        log(Log::Warning, "Status message of %s dropped", message.topic.c_str());
}

void SAMManager::discover(const std::string& topic, const nlohmann::json& status)
{
    // "site/gate/status" gives "site/gate"; a topic without the suffix is taken whole.
    const std::string base = topic.substr(0, topic.find("/status"));
    if (!m_ownBase.empty() && base == m_ownBase)
        return;
    // The try spans the whole list: an entry without a "uid", for example, ends the pass, while
    // SAMs added before it stay listed.
    try {
        const auto device = status.find("device");
        if (device == status.end() || !device->is_object())
            return;
        const auto entries = device->find("sams");
        if (entries == device->end() || !entries->is_array())
            return;
        for (const auto& entry : *entries) {
            const int type = JsonMember::required<int>(entry, "type");
            if (type != MifareType) {
                log(Log::Debug, "Found SAM is not a MIFARE SAM. Skipping : %d", type);
                continue;
            }
            // Another instance's remote SAM: it belongs to an instance of its own.
            if (entry.value("remote", false))
                continue;
            const std::string uid = entry.at("uid").get<std::string>();
            // Status messages repeat, so a SAM listed by an earlier one is met again here. A SAM
            // in a local slot is likewise not added a second time as remote.
            if (findSAM(uid)) {
                log(Log::Debug, "Found SAM already exists. Skipping : %s", uid.c_str());
                continue;
            }
            auto adapter = std::make_shared<MqttAdapter>(m_mqtt, base, entry);
            auto found = std::make_shared<SAM>(adapter);
            log(Log::Info, "Found Remote SAM : %s (%s)", found->info().uid.c_str(), base.c_str());
            // Listed before it is announced, so a samFound handler already finds it in sams().
            addRemoteSAM(base, found);
            samFound.emit(found);
        }
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: %s", e.what());
    }
}

void SAMManager::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    Log::vprintAfter(level, "[SAMManager]  ", format, args);
    va_end(args);
}

} // namespace RFID
