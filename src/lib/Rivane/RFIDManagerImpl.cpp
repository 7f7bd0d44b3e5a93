/*
 * Runs an RFID reader through a state machine and lets other threads use it through blocking
 * calls. Such a call queues a message and waits on its completion, while the engine's thread
 * handles the message, drives the reader or the layout reader, and answers. Between messages the
 * idle hook opens the device, searches for a tag, watches that the tag stays and checks the
 * hardware, and setState applies the reader settings of each state. The engine's thread reads its
 * own fields without locking, but it takes m_lock to write those that other threads copy.
 */
#include "RFIDManagerImpl.h"

#include "Clock.h"
#include "String.h"
#include "Utils.h"

#include <array>
#include <cmath>
#include <exception>

namespace RFID {

namespace {

using State = Manager::State;

// Reader calls and idle period on entering each state.
struct StateSettings {
    // Used only in the log line that setState writes.
    const char* name;
    // Keep makes no RF call at all. CardFound needs it, because a passive tag loses its power when
    // the field drops.
    enum { Keep, On, Off } rf;
    uint8_t leds;
    int idlePeriodMs;
};

// Rows are indexed by the numeric value of State, so their order must match that enum and a new
// state needs its row at the same position.
const std::array<StateSettings, 6>& stateTable()
{
    static const std::array<StateSettings, 6> table{{
        {"Initializing", StateSettings::Keep, 0, 1000},
        {"Idle", StateSettings::Off, 0, 100},
        {"Searching", StateSettings::On, 1, 0},
        {"CardFound", StateSettings::Keep, 3, 100},
        {"Updating", StateSettings::Off, 0, 100},
        {"Error", StateSettings::Keep, 8, 2000},
    }};
    return table;
}

// Readers whose firmware packages the engine installs.
bool takesFirmwarePackages(const std::string& manufacturer)
{
    // The match is exact, including case. For other manufacturers initialisation ends in Idle
    // without looking for packages.
    return manufacturer == "Dirareve Ravuduzovizu" || manufacturer == "V21ez";
}

// This leaves Idle, Searching, CardFound and Updating. Handlers with narrower needs add their own
// state tests.
bool acceptsDeviceRequests(State state)
{
    return state != State::Initializing && state != State::Error;
}

} // namespace

bool Manager::Impl::Period::due(double periodMs)
{
    const double now = Clock::monotonicMillis();
    // An elapsed time equal to the period counts as due. With a period of 5000, a last run at 1000
    // and a call at 5999 give false, while a call at 6000 gives true.
    if (m_last && now - *m_last < periodMs)
        return false;
    // The next period counts from this call, not from the moment it fell due, so a late call
    // shifts the schedule and missed periods are not made up.
    m_last = now;
    return true;
}

// A null reader is replaced by a default-constructed one, so m_reader is set from the start and is
// used without null tests.
Manager::Impl::Impl(const Config& config, std::shared_ptr<NFC::Reader> reader)
    : MsgService("Rivane"), m_config(config), m_reader(reader ? std::move(reader) : std::make_shared<NFC::Reader>())
{
}

Manager::Impl::~Impl()
{
    // The loop has to end here and not in the base destructor: by then the members used by the
    // handlers and the idle hook would be destroyed and the overrides no longer reachable.
    stop();
    waitStop();
}

// --- snapshots for other threads ---------------------------------------------

Info Manager::Impl::info() const
{
    std::lock_guard lock(m_lock);
    return m_info;
}

RFID::Error Manager::Impl::error() const
{
    std::lock_guard lock(m_lock);
    return m_error;
}

Manager::State Manager::Impl::currentState() const
{
    std::lock_guard lock(m_lock);
    return m_state;
}

Manager::Status Manager::Impl::status() const
{
    Status status;
    std::shared_ptr<SAMManager> samManager;
    {
        std::lock_guard lock(m_lock);
        status.state = m_state;
        // The error is reported only in the Error state. A failed request leaves its error in
        // m_error too, and that one is read through error().
        if (m_state == State::Error)
            status.error = m_error;
        // Only the pointer is taken under m_lock. The copy keeps the manager alive if a new
        // initialisation replaces it, and its lists are read after the lock is released, so they
        // may be slightly newer than the state.
        samManager = m_samManager;
    }
    if (samManager) {
        status.sams = samManager->sams();
        status.slots = samManager->slots();
    }
    return status;
}

// --- state, errors ---------------------------------------------------------------

void Manager::Impl::setState(State state)
{
    // Entering the current state again does nothing: no reader calls and no signal. Repeated
    // failures to open the device therefore emit stateChanged once, though errorOccurred comes
    // each time.
    if (state == m_state)
        return;
    {
        // The lock covers the assignment alone. Slots of stateChanged may call status() or
        // currentState(), which take the same non-recursive mutex and would deadlock if it were
        // still held.
        std::lock_guard lock(m_lock);
        m_state = state;
    }
    const StateSettings& settings = stateTable()[static_cast<size_t>(state)];
    if (settings.rf == StateSettings::On)
        m_reader->enableRF();
    else if (settings.rf == StateSettings::Off)
        m_reader->disableRF();
    m_reader->setLEDs(settings.leds);
    setIdlePeriod(settings.idlePeriodMs);
    log(Log::Info, "State changed: %d (%s)", static_cast<int>(state), settings.name);
    stateChanged.emit(state);
}

void Manager::Impl::setError(const RFID::Error& error)
{
    log(Log::Error, "ERROR (%d): %s", static_cast<int>(error.code()), error.what().c_str());
    // The lock is needed between writers too: request() stores a timeout from the caller's thread
    // while the engine's thread stores its own failures.
    std::lock_guard lock(m_lock);
    m_error = error;
}

void Manager::Impl::setError(RFID::Error::Code code, const std::string& text)
{
    setError(RFID::Error(code, text));
}

// --- idle cycle --------------------------------------------------------------------

void Manager::Impl::onStart()
{
    processStateInit();
}

void Manager::Impl::onIdle()
{
    // Error shares the initialisation step, so a reader that failed to open or dropped out is
    // tried again at the idle period of that state, 2000 ms. CardFound runs no hardware check; it
    // talks to the reader through its presence test.
    switch (m_state) {
    case State::Initializing:
    case State::Error:
        processStateInit();
        break;
    case State::Idle:
        checkHardware();
        break;
    case State::Searching:
        processStateSearching();
        checkHardware();
        break;
    case State::CardFound:
        processStateCardFound();
        break;
    case State::Updating:
        processStateUpdate();
        break;
    }
}

void Manager::Impl::processStateInit()
{
    // The tag and its layout reader belonged to the previous session.
    m_tag.reset();
    // Both are dropped before the device is opened, so a card request cannot reach a tag of the
    // earlier session even if the open fails.
    m_cardReader.reset();

    const std::string device = m_config.device();
    const uint32_t baudrate = m_config.baudrate();
    log(Log::Info, "Opening RFID reader device : %s @ %d baud", device.c_str(), static_cast<int>(baudrate));
    if (!m_reader->open(device, static_cast<int>(baudrate))) {
        // The error is stored before the state changes, so a slot of stateChanged that calls
        // status() finds both in agreement.
        setError(RFID::Error::DeviceIOError, m_reader->error().what());
        setState(State::Error);
        errorOccurred.emit(error());
        return;
    }
    setState(State::Idle);

    const uint32_t lf = m_config.tagTypesLF();
    const uint32_t hf = m_config.tagTypesHF();
    log(Log::Info, "Setting allowed Tag types: LF = 0x%x, HF = 0x%x", lf, hf);
    if (!m_reader->setTagTypes(lf, hf))
        log(Log::Warning, "WARNING: Could not set allowed tag types");

    Info info;
    info.setPath(device);
    info.setManufacturer(m_reader->manufacturer());
    info.setModel(m_reader->model());
    info.setType(m_reader->type());
    info.setFirmware(m_reader->firmware());
    info.setDeviceUID(m_reader->deviceUID());
    {
        // Stored before infoChanged is emitted, so a slot that calls info() already gets the new
        // values.
        std::lock_guard lock(m_lock);
        m_info = info;
    }
    log(Log::Info, "RFID Device ready : %s", info.path().c_str());
    log(Log::Info, "Manufacturer      : %s", info.manufacturer().c_str());
    log(Log::Info, "Model             : %s", info.model().c_str());
    log(Log::Info, "Firmware          : %s", info.firmware().c_str());
    log(Log::Info, "Type              : %s", info.type().c_str());
    log(Log::Info, "DeviceUID         : %s", info.deviceUID().c_str());
    infoChanged.emit(info);

    startSAMManager();

    if (!takesFirmwarePackages(info.manufacturer()))
        return;
    const std::string folder = m_config.firmwarePath();
    const auto packages = Utils::listFiles(folder, "*.mfh");
    log(Log::Info, "Checking for firmware updates in : %s", folder.c_str());
    log(Log::Info, "Found %d file(s)", static_cast<int>(packages.size()));
    // Comes last because it changes the work of the idle hook: from here onIdle runs the update
    // step instead of the hardware check.
    if (!packages.empty())
        setState(State::Updating);
}

void Manager::Impl::startSAMManager()
{
    const bool enabled = m_config.samEnabled();
    if (enabled)
        log(Log::Info, "Starting SAMManager...");
    std::string ownBase;
    {
        // setOwnBase may run on another thread, so the string is copied under the lock and the
        // manager is built from the copy.
        std::lock_guard lock(m_lock);
        ownBase = m_ownBase;
    }
    // Other instances' status messages are read on this thread, so the SAM
    // lists, samFound and the stateChanged after it all come from here.
    auto post = [this](std::function<void()> work) { return sendMsg(SamDiscoveryMessage{std::move(work)}); };
    auto manager = std::make_shared<SAMManager>(m_reader, m_config, ownBase, post);
    // The slots are connected before the first probe, otherwise SAMs found by it would go
    // unreported. stateChanged is emitted with an unchanged state to tell listeners that the SAM
    // lists in status() are different.
    manager->samFound.connect([this](std::shared_ptr<SAM> sam) {
        samFound.emit(sam->info());
        stateChanged.emit(currentState());
    });
    manager->samRemoved.connect([this](std::shared_ptr<SAM> sam) {
        samRemoved.emit(sam->info());
        stateChanged.emit(currentState());
    });
    manager->samChanged.connect([this](std::shared_ptr<SAM>) { stateChanged.emit(currentState()); });
    {
        // Each successful initialisation installs a new manager. The lock is for status(), which
        // copies this pointer from other threads.
        std::lock_guard lock(m_lock);
        m_samManager = manager;
    }
    if (enabled)
        manager->probe();
}

void Manager::Impl::setOwnBase(const std::string& base)
{
    std::lock_guard lock(m_lock);
    m_ownBase = base;
}

void Manager::Impl::onMessage(const SamDiscoveryMessage& message)
{
    if (message.run)
        message.run();
}

void Manager::Impl::checkHardware()
{
    // The period is tested first, so the reader is asked at most once every 5000 ms even though
    // Idle calls this every 100 ms.
    if (m_readerCheck.due(ReaderCheckPeriodMs) && !m_reader->isOpen()) {
        setError(RFID::Error::DeviceIOError, "Device I/O error");
        setState(State::Error);
        errorOccurred.emit(error());
        return;
    }
    // With SAMs disabled the period is not consumed, so m_samCheck keeps its last time.
    if (m_config.samEnabled() && m_samCheck.due(m_config.samCheckPeriod()) && m_samManager)
        m_samManager->probe();
}

CardReaderFactory::SAMList Manager::Impl::collectSams() const
{
    // The list stays empty both without a SAM manager and without a usable SAM. Callers treat the
    // two alike, as a missing SAM when SAMs are enabled.
    CardReaderFactory::SAMList list;
    // Only MIFARE command sets: a SAM of another kind cannot prove a card.
    if (m_samManager)
        for (const auto& sam : m_samManager->sams())
            if (auto nfcSam = sam->nfcSam())
                list.push_back(std::move(nfcSam));
    return list;
}

void Manager::Impl::processStateSearching()
{
    // A reader may answer "no tag" long before the search time asked: the
    // next search still waits for the rest of that time, on the message
    // queue, so that requests are served meanwhile.
    const double now = Clock::monotonicMillis();
    if (now < m_nextSearchAt) {
        // Rounded up so that the hook does not wake a fraction early: 0.4 ms left becomes 1, not
        // 0.
        setIdlePeriod(static_cast<int>(std::ceil(m_nextSearchAt - now)));
        return;
    }
    setIdlePeriod(0);
    // Set before the search, so the interval runs from start to start. A search begun at 5000 that
    // returns empty at 5040 leaves 960 ms to wait; a hook that runs at 5300 waits another 700.
    m_nextSearchAt = now + SearchTimeoutMs;
    m_tag = m_reader->searchTag(SearchTimeoutMs);
    if (!m_tag) {
        const double left = m_nextSearchAt - Clock::monotonicMillis();
        if (left > 0)
            setIdlePeriod(static_cast<int>(std::ceil(left)));
        return;
    }
    log(Log::Info, "Card Found!");
    log(Log::Info, "Type: %d", static_cast<int>(m_tag->type()));
    log(Log::Info, "UID : %s", String::toHex(m_tag->uid()).c_str());
    log(Log::Info, "ATS : %s", String::toHex(m_tag->ats()).c_str());

    const CardReaderFactory::SAMList sams = collectSams();
    // May yield no reader for an unknown layout. The card is still announced and the state still
    // becomes CardFound; a later request can name a template.
    m_cardReader = CardReaderFactory::create(m_config, m_tag, sams);
    cardFound.emit(m_tag);
    setState(State::CardFound);
    if (m_autoRead)
        autoRead(sams);
}

void Manager::Impl::autoRead(const CardReaderFactory::SAMList& sams)
{
    // Checked before the layout reader, so a missing SAM is reported as such even when the layout
    // is unknown as well.
    if (m_config.samEnabled() && sams.empty()) {
        setError(RFID::Error::NoActiveSAM, "");
        cardAutoRead.emit(Card::make(m_tag, "unknown"), error().clone());
        return;
    }
    if (!m_cardReader) {
        setError(RFID::Error::UnknownCardTemplate, "");
        cardAutoRead.emit(Card::make(m_tag, "unknown"), error().clone());
        return;
    }
    RFID::Error failure;
    // The local pointer keeps the layout reader alive for the whole read, which the lambda runs
    // through a plain reference.
    const auto reader = m_cardReader;
    if (auto card = RFID::runLayout(*reader, [&] { return reader->read(m_usageLogs, m_topupLogs); }, failure)) {
        // Success passes an Error object holding no error, not a null pointer, so listeners can
        // test it the same way in both outcomes.
        cardAutoRead.emit(card, std::make_shared<RFID::Error>());
        return;
    }
    // Stored first because the next line clones what error() returns.
    setError(failure);
    cardAutoRead.emit(Card::make(m_tag, reader->name()), error().clone());
}

void Manager::Impl::resetCardState()
{
    // Nothing to reset when no layout reader was made for the card. An exception from the reader
    // is logged and goes no further, so it cannot break the idle hook.
    if (!m_cardReader)
        return;
    try {
        m_cardReader->resetCardState();
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: %s", e.what());
    }
}

void Manager::Impl::removeCard(const char* reason)
{
    log(Log::Info, "Card removed (%s)", reason);
    // Slots receive the tag that left, so m_tag is released only at the end. m_cardReader is kept,
    // and processStateCardFound still resets it afterwards.
    cardRemoved.emit(m_tag);
    setState(State::Searching);
    m_tag.reset();
}

void Manager::Impl::processStateCardFound()
{
    // Two ways to watch a card: a presence check for the types that support it, and for the others
    // a short new search whose UID is compared with the known one.
    if (isCheckPresenceSupported(m_tag)) {
        const auto iso = m_reader->iso14443();
        if (iso && iso->checkPresence())
            return;
        removeCard("tag not present");
        return;
    }
    // The result serves only for the comparison and does not replace m_tag. A different UID counts
    // as a removal, so the new card is announced by the next search in Searching.
    const auto found = m_reader->searchTag(PresenceSearchTimeoutMs);
    if (!found)
        removeCard("tag not found");
    else if (found->uid() != m_tag->uid())
        removeCard("tag changed");
    // Runs after each of these searches, whether the card stayed or left.
    resetCardState();
}

// Dereferences the tag, so it must not be null.
bool Manager::Impl::isCheckPresenceSupported(const std::shared_ptr<NFC::Tag>& tag)
{
    switch (tag->type()) {
    case NFC::Tag::ISO14443_4:
    case NFC::Tag::MifarePlus2K:
    case NFC::Tag::MifarePlus4K:
    case NFC::Tag::MifareDESFire:
        return true;
    default:
        return false;
    }
}

// --- synchronous calls ---------------------------------------------------------------

template <typename Payload, typename R>
std::pair<bool, R> Manager::Impl::request(const Payload& payload, const CompletionMessage<R>& message)
{
    // Must not be called on the engine's thread: that thread would be waiting for an answer only
    // it can give, until the timeout.
    const std::shared_ptr<Completion<R>> completion = message.completion();
    // The slot lives in the completion, which the message keeps alive too.
    Completion<R>* slot = completion.get();
    completion->signal.connect([slot](const RFID::Error& error, R value) {
        if (error)
            return;
        slot->result = std::move(value);
        slot->succeeded = true;
    });
    // Done before queueing. Afterwards it could erase the error that the engine had already stored
    // for this very request.
    clearRequestError();
    const bool queued = sendMsg(payload);
    if (!completion->signal.wait(RequestTimeoutMs)) {
        // A timeout and an answer can meet. If abandon() wins, the engine will only log its
        // outcome; if it fails, the answer is already claimed and the second wait collects it, so
        // an operation that finished is not reported as timed out.
        if (completion->abandon()) {
            setError(RFID::Error(RFID::Error::RequestTimeout,
                                 queued ? String::format("Request not answered within %d ms: the operation may "
                                                         "still complete on the card",
                                                         RequestTimeoutMs)
                                        : std::string("Request not queued: the card engine is not running or its "
                                                      "queue is full")));
            return {false, R{}};
        }
        // The engine claimed the answer just now: it is being emitted.
        completion->signal.wait(RequestTimeoutMs);
    }
    return {completion->succeeded, completion->result};
}

void Manager::Impl::clearRequestError()
{
    // Runs on the caller's thread, so reading m_state needs the lock here.
    std::lock_guard lock(m_lock);
    if (m_state != State::Error)
        m_error = RFID::Error();
}

bool Manager::Impl::enableRF(bool autoread, unsigned usageLogs, unsigned topupLogs)
{
    EnableRFMessage message;
    message.autoread = autoread;
    message.usageLogs = usageLogs;
    message.topupLogs = topupLogs;
    // True means the engine accepted the request. The answer is sent before the state changes, so
    // status() may still show the old state for a moment.
    return request(message, message.completion).first;
}

bool Manager::Impl::disableRF()
{
    DisableRFMessage message;
    return request(message, message.completion).first;
}

bool Manager::Impl::beep(int volume, int frequency, int onMs, int offMs)
{
    BeepMessage message;
    message.volume = volume;
    message.frequency = frequency;
    message.onMs = onMs;
    message.offMs = offMs;
    return request(message, message.completion).first;
}

std::shared_ptr<Card> Manager::Impl::readCard(const std::string& templateName, unsigned usageLogs,
                                              unsigned topupLogs)
{
    ReadCardMessage message;
    message.templateName = templateName;
    message.usageLogs = usageLogs;
    message.topupLogs = topupLogs;
    // A failure or a timeout gives a null card; the reason is then in error().
    return request(message, message.completion).second;
}

std::shared_ptr<Card> Manager::Impl::writeCard(const VariantMap& data, const std::string& templateName)
{
    WriteCardMessage message;
    message.templateName = templateName;
    message.data = data;
    return request(message, message.completion).second;
}

std::shared_ptr<Card> Manager::Impl::createCard(const std::string& templateName, const VariantMap& data)
{
    CreateCardMessage message;
    message.templateName = templateName;
    message.data = data;
    return request(message, message.completion).second;
}

bool Manager::Impl::unlockSam(int slot, std::shared_ptr<Key> key)
{
    UnlockSamMessage message;
    message.slot = slot;
    message.key = std::move(key);
    return request(message, message.completion).first;
}

bool Manager::Impl::samCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                               nlohmann::json& result)
{
    SamCommandMessage message;
    message.slot = slot;
    message.channel = channel;
    message.command = command;
    message.args = args;
    auto [succeeded, value] = request(message, message.completion);
    // The caller's result is left untouched on failure.
    if (succeeded)
        result = std::move(value);
    return succeeded;
}

bool Manager::Impl::beepOK()
{
    // No caller waits for this message, but the engine still claims and answers it, so a failed
    // beep becomes the last error like that of any other request.
    sendMsg(BeepMessage{SignalMessage(), 50, 2600, 70, 30});
    return true;
}

bool Manager::Impl::beepError()
{
    // Two messages, each played with its own pause of 30, make the error sound a double beep.
    for (int i = 0; i < 2; ++i)
        sendMsg(BeepMessage{SignalMessage(), 50, 1300, 70, 30});
    return true;
}

// --- request handlers ---------------------------------------------------------------------

template <typename R>
void Manager::Impl::refuse(const CompletionMessage<R>& completion, RFID::Error::Code code, const std::string& text)
{
    // The value defaults to R{}, so a refused request carries a null pointer or null JSON.
    answer(completion, RFID::Error(code, text));
}

template <typename R>
void Manager::Impl::answer(const CompletionMessage<R>& completion, const RFID::Error& error, R value)
{
    deliver(completion, error, std::move(value));
}

template <typename R>
bool Manager::Impl::deliver(const CompletionMessage<R>& completion, const RFID::Error& error, R value)
{
    // The claim decides who owns the outcome and must come before setError. Otherwise a late
    // failure could overwrite the error of a newer request.
    const bool delivered = completion.claim();
    if (!delivered) {
        if (error)
            log(Log::Warning, "Late outcome of a request whose caller gave up: failed (%d): %s",
                static_cast<int>(error.code()), error.what().c_str());
        else
            log(Log::Warning, "Late outcome of a request whose caller gave up: completed");
    } else if (error) {
        setError(error);
    }
    // Emitted after setError, so a woken caller that reads error() finds the failure of its own
    // request. An abandoned completion is still emitted and reaches nothing but its slot.
    completion.complete(error, std::move(value));
    return delivered;
}

void Manager::Impl::onMessage(const BeepMessage& message)
{
    log(Log::Info, "Beeping buzzer : vol=%d, freq=%d, on=%d, off=%d", message.volume, message.frequency,
        message.onMs, message.offMs);
    if (!acceptsDeviceRequests(m_state))
        return refuse(message.completion, RFID::Error::DeviceNotInitialized);
    if (!m_reader->beep(static_cast<uint8_t>(message.volume), static_cast<uint16_t>(message.frequency),
                        static_cast<uint16_t>(message.onMs), static_cast<uint16_t>(message.offMs)))
        return refuse(message.completion, RFID::Error::DeviceIOError, m_reader->error().what());
    answer(message.completion, RFID::Error());
}

void Manager::Impl::onMessage(const EnableRFMessage& message)
{
    log(Log::Info, "Enabling RF (autoread=%d, usageLogs=%d, topupLogs=%d).", message.autoread ? 1 : 0,
        static_cast<int>(message.usageLogs), static_cast<int>(message.topupLogs));
    // Stricter than acceptsDeviceRequests: Updating is refused too, since moving to Searching
    // would take the idle hook away from the update.
    if (m_state != State::Idle && m_state != State::Searching && m_state != State::CardFound)
        return refuse(message.completion, RFID::Error::DeviceNotInitialized);
    // Answered first, so the caller does not wait for the reader calls and the stateChanged slots
    // that setState runs.
    answer(message.completion, RFID::Error());
    m_autoRead = message.autoread;
    m_usageLogs = message.usageLogs;
    m_topupLogs = message.topupLogs;
    // From CardFound this starts a new search, so a card still on the reader is found again and
    // read with the new settings. If already Searching, only the settings change.
    setState(State::Searching);
}

void Manager::Impl::onMessage(const DisableRFMessage& message)
{
    log(Log::Info, "Disabling RF.");
    if (!acceptsDeviceRequests(m_state))
        return refuse(message.completion, RFID::Error::DeviceNotInitialized);
    answer(message.completion, RFID::Error());
    // Entering Idle switches the field off and ends the searches. m_tag is not cleared here; card
    // requests are refused by the Idle test instead.
    setState(State::Idle);
}

RFID::Error Manager::Impl::checkReadyForCardOperation(const std::string& templateName)
{
    if (!acceptsDeviceRequests(m_state))
        return RFID::Error(RFID::Error::DeviceNotInitialized);
    // Has to precede the tag test, because a tag found before RF was disabled may still be in
    // m_tag.
    if (m_state == State::Idle)
        return RFID::Error(RFID::Error::DeviceRFNotEnabled);
    if (!m_tag)
        return RFID::Error(RFID::Error::CardNotPresent);
    const CardReaderFactory::SAMList sams = collectSams();
    if (m_config.samEnabled() && sams.empty())
        return RFID::Error(RFID::Error::NoActiveSAM);
    // An empty name or "auto" uses the reader chosen when the card was found, and a matching name
    // reuses it. Another name replaces m_cardReader, so later "auto" requests for this card use
    // that layout as well.
    if (!templateName.empty() && templateName != "auto" && !(m_cardReader && m_cardReader->name() == templateName))
        m_cardReader = CardReaderFactory::createFromTemplateName(templateName, m_tag, sams, 0);
    if (!m_cardReader)
        return RFID::Error(RFID::Error::UnknownCardTemplate, "Unknown card template: " + String::excerpt(templateName));
    return RFID::Error();
}

void Manager::Impl::onMessage(const ReadCardMessage& message)
{
    log(Log::Info, "Reading card.");
    // An Error tests true when it holds a failure, so the branch runs only for a refusal. The
    // check may also replace m_cardReader, which is why the reader is picked up after it.
    if (const RFID::Error refusal = checkReadyForCardOperation(message.templateName))
        return refuse(message.completion, refusal.code(), refusal.detail());
    RFID::Error failure;
    const auto reader = m_cardReader;
    const auto read = [&] { return reader->read(message.usageLogs, message.topupLogs); };
    if (auto card = RFID::runLayout(*reader, read, failure))
        return answer(message.completion, RFID::Error(), card);
    answer(message.completion, failure);
}

void Manager::Impl::onMessage(const WriteCardMessage& message)
{
    log(Log::Info, "Writing card.");
    if (const RFID::Error refusal = checkReadyForCardOperation(message.templateName))
        return refuse(message.completion, refusal.code(), refusal.detail());
    const auto reader = m_cardReader;
    // The callback captures the message and this call's locals by reference, so it must not be
    // kept beyond the call. It returns whether the caller was still waiting, which lets m_writes
    // tell a received result from an abandoned one.
    m_writes.write(*reader, m_tag->uid(), message.data,
                   [&](const RFID::Error& error, std::shared_ptr<Card> card) {
                       // The LEDs show a completed write even when the caller has given up by
                       // then.
                       if (!error)
                           m_reader->setLEDs(7);
                       return deliver(message.completion, error, std::move(card));
                   });
}

void Manager::Impl::onMessage(const CreateCardMessage& message)
{
    log(Log::Info, "Creating card.");
    if (const RFID::Error refusal = checkReadyForCardOperation(message.templateName))
        return refuse(message.completion, refusal.code(), refusal.detail());
    const auto reader = m_cardReader;
    // Answers through the same kind of callback as a write, under the same rule on its lifetime,
    // but leaves the LEDs alone.
    m_writes.create(*reader, m_tag->uid(), message.data,
                    [&](const RFID::Error& error, std::shared_ptr<Card> card) {
                        return deliver(message.completion, error, std::move(card));
                    });
}

void Manager::Impl::onMessage(const UnlockSamMessage& message)
{
    log(Log::Info, "Unlocking SAM (slot=%d)", message.slot);
    // The manager is null until the device was first opened successfully. That case and an empty
    // slot get the same refusal.
    const std::shared_ptr<SAM> sam = m_samManager ? m_samManager->sam(message.slot) : nullptr;
    if (!sam)
        return refuse(message.completion, RFID::Error::NoActiveSAM, "SAM in requested slot, is not initialized");
    if (const RFID::Error failure = sam->unlock(0, message.key))
        return refuse(message.completion, failure.code(), failure.detail());
    answer(message.completion, RFID::Error(), sam);
}

void Manager::Impl::onMessage(const SamCommandMessage& message)
{
    log(Log::Info, "Executing SAM command : %s", message.command.c_str());
    if (!acceptsDeviceRequests(m_state))
        return refuse(message.completion, RFID::Error::DeviceNotInitialized, "Device not initialized");
    // The card operations may be using the SAMs while a card is present, so commands are accepted
    // only once it is gone or RF is disabled.
    if (m_state == State::CardFound)
        return refuse(message.completion, RFID::Error::InvalidState, "Cannot execute SAM command while processing card");
    if (!m_samManager)
        return refuse(message.completion, RFID::Error::NoActiveSAM, "SAM in requested slot, is not initialized");
    const double started = Clock::millis();
    nlohmann::json result;
    // Fills result and returns an error that tests true on failure; the result is passed on only
    // when the command succeeded.
    if (const RFID::Error failure =
            m_samManager->executeSamCommand(message.slot, message.channel, message.command, message.args, result))
        return refuse(message.completion, failure.code(), failure.detail());
    log(Log::Info, "SAM command executed successfully : %s", message.command.c_str());
    log(Log::Info, "Operation completed in %.1f msec(s)", Clock::elapsedMillis(started));
    answer(message.completion, RFID::Error(), result);
}

} // namespace RFID
