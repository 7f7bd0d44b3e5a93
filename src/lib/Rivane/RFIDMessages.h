#pragma once
// The requests other threads queue to the card engine, and their completion:
// a signal the engine emits exactly once with its answer, together with the
// slot a waiting caller reads that answer from. Caller and queued message
// share both, so an answer that comes after the caller gave up only reaches
// the slot, which goes away with the message.
#include "RFIDCard.h"
#include "RFIDError.h"
#include "RFIDKey.h"
#include "RFIDSAM.h"
#include "Signal.h"
#include "VariantMap.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace RFID {

template <typename R>
struct Completion {
    Signal<const Error&, R> signal;
    // Who came first, the engine's answer or the caller giving up: exactly
    // one of them wins, so an answer is either the caller's or only logged.
    enum Handoff { Waiting, Answered, Abandoned };
    std::atomic<int> handoff{Waiting};
    // The engine is about to answer: false when the caller gave up.
    bool claim()
    {
        int expected = Waiting;
        return handoff.compare_exchange_strong(expected, Answered);
    }
    // The caller gives up: false when the answer is on its way.
    bool abandon()
    {
        int expected = Waiting;
        return handoff.compare_exchange_strong(expected, Abandoned);
    }
    // Written by the engine thread when the answer is a success; read by
    // the caller only after its wait for the signal succeeded.
    R result{};
    bool succeeded = false;
};

template <typename R>
class CompletionMessage {
public:
    // Answers the request; only the first call counts for a waiting caller.
    void complete(const Error& error, R value = R{}) const { m_completion->signal.emit(error, std::move(value)); }
    const std::shared_ptr<Completion<R>>& completion() const { return m_completion; }
    // Takes the answer for the caller: false when it stopped waiting.
    bool claim() const { return m_completion->claim(); }

private:
    std::shared_ptr<Completion<R>> m_completion = std::make_shared<Completion<R>>();
};

// Completion of the device and card requests.
using SignalMessage = CompletionMessage<std::shared_ptr<Card>>;

struct BeepMessage {
    SignalMessage completion;
    int volume = 0;
    int frequency = 0;
    int onMs = 0;
    int offMs = 0;
};

struct EnableRFMessage {
    SignalMessage completion;
    bool autoread = false;
    unsigned usageLogs = 0;
    unsigned topupLogs = 0;
};

struct DisableRFMessage {
    SignalMessage completion;
};

struct ReadCardMessage {
    SignalMessage completion;
    std::string templateName;
    unsigned usageLogs = 0;
    unsigned topupLogs = 0;
};

struct WriteCardMessage {
    SignalMessage completion;
    std::string templateName;
    VariantMap data;
};

struct CreateCardMessage {
    SignalMessage completion;
    std::string templateName;
    VariantMap data;
};

struct UnlockSamMessage {
    int slot = 0;
    std::shared_ptr<Key> key;
    CompletionMessage<std::shared_ptr<SAM>> completion;
};

// Work handed to the engine's thread by the SAM manager (discovery of other
// instances' SAMs from a status message).
struct SamDiscoveryMessage {
    std::function<void()> run;
};

struct SamCommandMessage {
    int slot = 0;
    int channel = 0;
    std::string command;
    nlohmann::json args;
    CompletionMessage<nlohmann::json> completion;
};

} // namespace RFID
