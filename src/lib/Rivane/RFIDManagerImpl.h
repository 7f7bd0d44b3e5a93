#pragma once
// The card engine: owns the reader, runs the six-state machine in its idle
// hook and serves the queued requests, all on one thread (the one running
// the service loop). info(), status() and error() may be called from any
// thread: the fields they copy are written under m_lock.
#include "CardReaderFactory.h"
#include "CardWrites.h"
#include "MsgService.h"
#include "RFIDCardReader.h"
#include "RFIDConfig.h"
#include "RFIDManager.h"
#include "RFIDMessages.h"
#include "SAMManager.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace RFID {

class Manager::Impl : public MsgService<Manager::Impl> {
public:
    // The service base has a State of its own.
    using State = Manager::State;
    using Status = Manager::Status;

    static constexpr int RequestTimeoutMs = 10000;
    static constexpr double ReaderCheckPeriodMs = 5000;
    static constexpr int SearchTimeoutMs = 1000;
    static constexpr int PresenceSearchTimeoutMs = 100;

    Signal<std::shared_ptr<Card>, std::shared_ptr<RFID::Error>> cardAutoRead;
    Signal<RFID::Error> errorOccurred;
    Signal<Info> infoChanged;
    Signal<std::shared_ptr<NFC::Tag>> cardFound;
    Signal<std::shared_ptr<NFC::Tag>> cardRemoved;
    Signal<const SAM::Info&> samChanged;
    Signal<const SAM::Info&> samFound;
    Signal<const SAM::Info&> samRemoved;
    Signal<State> stateChanged;
    Signal<int, int, int> updateProgress;

    Impl(const Config& config, std::shared_ptr<NFC::Reader> reader);
    ~Impl() override;

    using MsgService::run;
    using MsgService::stop;

    // This instance's MQTT base topic: its own status never announces
    // another instance's SAMs. Takes effect at the next initialisation.
    void setOwnBase(const std::string& base);

    Info info() const;
    Status status() const;
    RFID::Error error() const;

    // Synchronous requests: queued, then awaited for at most RequestTimeoutMs.
    bool enableRF(bool autoread, unsigned usageLogs, unsigned topupLogs);
    bool disableRF();
    bool beep(int volume, int frequency, int onMs, int offMs);
    std::shared_ptr<Card> readCard(const std::string& templateName, unsigned usageLogs, unsigned topupLogs);
    std::shared_ptr<Card> writeCard(const VariantMap& data, const std::string& templateName);
    std::shared_ptr<Card> createCard(const std::string& templateName, const VariantMap& data);
    bool unlockSam(int slot, std::shared_ptr<Key> key);
    bool samCommand(int slot, int channel, const std::string& command, const nlohmann::json& args,
                    nlohmann::json& result);
    // Queued, not awaited.
    bool beepOK();
    bool beepError();

    static bool isCheckPresenceSupported(const std::shared_ptr<NFC::Tag>& tag);

protected:
    void onStart() override;
    void onStop() override {}
    void onIdle() override;

private:
    template <typename T, typename S>
    friend class ::Message;

    // Due on the first call, then once per period (monotonic clock).
    class Period {
    public:
        bool due(double periodMs);

    private:
        std::optional<double> m_last;
    };

    void onMessage(const BeepMessage& message);
    void onMessage(const EnableRFMessage& message);
    void onMessage(const DisableRFMessage& message);
    void onMessage(const ReadCardMessage& message);
    void onMessage(const WriteCardMessage& message);
    void onMessage(const CreateCardMessage& message);
    void onMessage(const UnlockSamMessage& message);
    void onMessage(const SamCommandMessage& message);
    void onMessage(const SamDiscoveryMessage& message);

    // Queues the payload and waits for its answer: (answered with success, value).
    template <typename Payload, typename R>
    std::pair<bool, R> request(const Payload& payload, const CompletionMessage<R>& completion);
    template <typename R>
    void refuse(const CompletionMessage<R>& completion, RFID::Error::Code code, const std::string& text = "");
    // Answers a request: a failure becomes the engine's last error, unless
    // the caller gave up waiting; then the outcome is only logged, so that
    // it never stands for a later request's.
    template <typename R>
    void answer(const CompletionMessage<R>& completion, const RFID::Error& error, R value = R{});
    // The same; false when the caller gave up before the answer.
    template <typename R>
    bool deliver(const CompletionMessage<R>& completion, const RFID::Error& error, R value);
    // A request starts: the error state left by earlier requests goes (the
    // Error state keeps the device's error).
    void clearRequestError();

    void setState(State state);
    void setError(const RFID::Error& error);
    void setError(RFID::Error::Code code, const std::string& text);
    State currentState() const;

    void processStateInit();
    void checkHardware();
    void processStateSearching();
    void processStateCardFound();
    void processStateUpdate();
    std::string getFirmwareVersionFromFile(const std::string& path) const;

    void startSAMManager();
    CardReaderFactory::SAMList collectSams() const;
    RFID::Error checkReadyForCardOperation(const std::string& templateName);
    void autoRead(const CardReaderFactory::SAMList& sams);
    void resetCardState();
    void removeCard(const char* reason);

    mutable std::mutex m_lock;  // m_state, m_info, m_error, m_samManager for other threads
    State m_state = State::Initializing;
    Info m_info;
    RFID::Error m_error;
    Config m_config;
    std::shared_ptr<NFC::Tag> m_tag;
    std::shared_ptr<NFC::Reader> m_reader;
    std::shared_ptr<CardReader> m_cardReader;
    // Writes and creations, with the unfinished writes by card for every
    // layout reader the engine makes.
    CardWrites m_writes;
    bool m_autoRead = false;
    std::shared_ptr<SAMManager> m_samManager;
    std::string m_ownBase;  // under m_lock
    unsigned m_usageLogs = 1;
    unsigned m_topupLogs = 0;
    Period m_readerCheck;
    Period m_samCheck;
    // Monotonic time before which no new card search starts (searches at
    // most once per search time).
    double m_nextSearchAt = 0;
};

} // namespace RFID
