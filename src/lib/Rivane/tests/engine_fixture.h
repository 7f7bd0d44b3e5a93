#pragma once
// A card engine on a thread of its own over the simulated reader, with every
// signal recorded, and a scripted layout reader for the template table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CardReaderFactory.h"
#include "RFIDConfig.h"
#include "RFIDManager.h"
#include "cards/SimDriver.h"
#include "desfire/DESFireCard.h"
#include "TimeFactor.h"

namespace rivane_test {

using State = RFID::Manager::State;

// What a scripted layout does on each operation.
struct LayoutScript {
    enum Mode { Succeed, Fail, Throw };
    std::atomic<Mode> mode{Succeed};
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    std::atomic<int> creates{0};
    std::atomic<int> resets{0};
    // Called inside read or write (on the engine thread) when set before the
    // engine runs.
    std::function<void()> duringRead;
    std::function<void()> duringWrite;
};

// A layout reader that keeps its data in memory: read gives "balance",
// write holds "balance" and "usageLog/_size" and needs "balance" (a missing
// key throws, as the value map's read-only lookup does).
class ScriptedReader : public RFID::CardReader {
public:
    ScriptedReader(const std::string& name, std::shared_ptr<NFC::Tag> tag, std::shared_ptr<LayoutScript> script)
        : CardReader(name, std::move(tag), nullptr), m_script(std::move(script))
    {
    }

    std::shared_ptr<RFID::Card> create() override
    {
        ++m_script->creates;
        if (!proceed("create"))
            return nullptr;
        m_balance = 0;
        m_card = RFID::Card::make(m_tag, m_name);
        m_card->data()["balance"] = m_balance;
        return m_card->clone();
    }

    std::shared_ptr<RFID::Card> read(unsigned usageLogs, unsigned) override
    {
        ++m_script->reads;
        if (m_script->duringRead)
            m_script->duringRead();
        if (!proceed("readData"))
            return nullptr;
        m_card = RFID::Card::make(m_tag, m_name);
        m_card->data()["balance"] = m_balance;
        m_card->data()["usageLog/_size"] = usageLogs;
        return m_card->clone();
    }

    const RFID::CardFields& fields() const override
    {
        static const RFID::CardFields fields = RFID::CardFields()
                                                       .add("balance", RFID::CardFields::whole(0, 100))
                                                       .add("usageLog/_size", RFID::CardFields::whole(0, 10));
        return fields;
    }

    std::shared_ptr<RFID::Card> writeData(const VariantMap& data) override
    {
        ++m_script->writes;
        if (m_script->duringWrite)
            m_script->duringWrite();
        if (!proceed("writeData"))
            return nullptr;
        m_balance = data["balance"].toInt();  // throws without the key
        m_card = RFID::Card::make(m_tag, m_name);
        m_card->data()["balance"] = m_balance;
        return m_card->clone();
    }

    void resetCardState() override { ++m_script->resets; }

private:
    bool proceed(const char* operation)
    {
        if (m_script->mode == LayoutScript::Throw) {
            const VariantMap none;
            (void)none["missing"];  // std::out_of_range "Key not found: missing"
        }
        if (m_script->mode == LayoutScript::Fail) {
            setError(operation, "timeout");
            return false;
        }
        return true;
    }

    std::shared_ptr<LayoutScript> m_script;
    int m_balance = 5;
};

// Registers a scripted layout under a template name while alive.
class ScriptedTemplate {
public:
    explicit ScriptedTemplate(std::string name) : m_name(std::move(name))
    {
        auto script = m_script;
        const std::string templateName = m_name;
        RFID::CardReaderFactory::registerTemplate(
            m_name, [script, templateName](std::shared_ptr<NFC::Tag> tag, const RFID::CardReaderFactory::SAMList&,
                                           unsigned) { return std::make_shared<ScriptedReader>(templateName, tag, script); });
    }
    ~ScriptedTemplate() { RFID::CardReaderFactory::registerTemplate(m_name, nullptr); }
    ScriptedTemplate(const ScriptedTemplate&) = delete;
    ScriptedTemplate& operator=(const ScriptedTemplate&) = delete;

    LayoutScript& script() { return *m_script; }

private:
    std::string m_name;
    std::shared_ptr<LayoutScript> m_script = std::make_shared<LayoutScript>();
};

// Application 0xA9C003 maps to the template "Scripted"; no SAMs.
inline RFID::Config testConfig(bool samEnabled = false)
{
    RFID::Config config(nlohmann::json{{"samEnabled", samEnabled},
                                       {"device", "/dev/sim-rfid"},
                                       {"cardTypes", {{"desfire", {{"A9C003", "Scripted"}}}}}});
    return config;
}

inline std::shared_ptr<sim::DESFireCard> desfireCard(bool withApplication, sim::Bytes uid = {0x04, 0x52, 0x63, 0x7A,
                                                                                              0x8B, 0x2C, 0x80})
{
    auto card = std::make_shared<sim::DESFireCard>(sim::DESFireCard::Generation::EV1, uid);
    if (withApplication)
        card->addApplication(0xA9C003, 0x0F, {sim::DESFireCard::Key{}});
    return card;
}

struct AutoRead {
    std::shared_ptr<RFID::Card> card;
    std::shared_ptr<RFID::Error> error;
};

class Engine {
public:
    explicit Engine(const RFID::Config& config = testConfig()) : m_config(config)
    {
        driver->setSearchWaits(true);
    }

    ~Engine() { stop(); }

    // Builds the manager, connects the recorders and runs the engine.
    void start()
    {
        auto maker = [d = driver] { return std::shared_ptr<NFC::Driver>(d); };
        manager = std::make_unique<RFID::Manager>(m_config, std::make_shared<NFC::Reader>(maker));
        manager->stateChanged.connect([this](State s) { record([&] { states.push_back(s); }); });
        manager->errorOccurred.connect([this](RFID::Error e) { record([&] { errors.push_back(e); }); });
        manager->infoChanged.connect([this](RFID::Info i) { record([&] { infos.push_back(i); }); });
        manager->cardFound.connect([this](std::shared_ptr<NFC::Tag> t) { record([&] { found.push_back(t); }); });
        manager->cardRemoved.connect([this](std::shared_ptr<NFC::Tag> t) { record([&] { removed.push_back(t); }); });
        manager->cardAutoRead.connect([this](std::shared_ptr<RFID::Card> c, std::shared_ptr<RFID::Error> e) {
            record([&] { autoReads.push_back({c, e}); });
        });
        if (beforeRun)
            beforeRun(*manager);
        m_loop = std::thread([this] {
            manager->runSync();
            m_finished = true;
        });
    }

    void stop()
    {
        if (!m_loop.joinable())
            return;
        // stop() before the loop has begun would be lost: repeat until it ends.
        while (!m_finished) {
            manager->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_loop.join();
    }

    // Waits until pred (run under the recorder's lock) holds; false after the
    // limit. Woken by every recorded signal, and every 10 ms for conditions
    // that signals do not announce.
    bool waitFor(const std::function<bool()>& pred, int ms = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::scaledMs(ms));
        std::unique_lock lock(m_mutex);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            m_changed.wait_for(lock, std::chrono::milliseconds(10));
        }
        return true;
    }

    bool waitForState(State state, int ms = 5000)
    {
        return waitFor([&] { return !states.empty() && states.back() == state; }, ms);
    }

    // Starts with the reader present and waits for Idle.
    void startIdle()
    {
        start();
        ASSERT_TRUE(waitForState(State::Idle));
    }

    // Idle, then RF on with a card of the scripted layout in the field.
    void startWithCard(std::shared_ptr<sim::ContactlessCard> card, bool autoread = false)
    {
        startIdle();
        driver->enter(std::move(card));
        ASSERT_TRUE(manager->enableRF(autoread, 1, 0));
        ASSERT_TRUE(waitForState(State::CardFound));
    }

    template <typename T>
    T locked(const std::function<T()>& f)
    {
        std::lock_guard lock(m_mutex);
        return f();
    }

    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(2);
    std::unique_ptr<RFID::Manager> manager;
    // Called with the new manager before the engine runs.
    std::function<void(RFID::Manager&)> beforeRun;

    // Recorded under m_mutex.
    std::vector<State> states;
    std::vector<RFID::Error> errors;
    std::vector<RFID::Info> infos;
    std::vector<std::shared_ptr<NFC::Tag>> found;
    std::vector<std::shared_ptr<NFC::Tag>> removed;
    std::vector<AutoRead> autoReads;

private:
    void record(const std::function<void()>& f)
    {
        {
            std::lock_guard lock(m_mutex);
            f();
        }
        m_changed.notify_all();
    }

    RFID::Config m_config;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_loop;
    std::atomic<bool> m_finished{false};
};

} // namespace rivane_test
