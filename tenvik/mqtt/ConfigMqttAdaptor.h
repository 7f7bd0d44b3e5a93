#pragma once
// The configuration document as the "config" node of the MQTT tree, and the
// "mqtt" section of the configuration file bound to the MQTT client.
//
// The broker password is shown as "********" on MQTT; a set carrying that
// mask keeps the stored password. Every set is written to the file as it
// comes, in order; the client restarts with the latest settings on one
// thread of this adaptor once the sets have settled (a busy board may take
// a second to handle each), so that sets sent in a
// row all arrive instead of falling into the gaps of one restart after each,
// and once the replies made on the broker in use have left on it.
//
// A restart with new connection settings is on trial: unless it connects
// within MoveBound, the settings that connected last are set again (in force,
// then in the file), the client reconnects with them at once, and the reason
// is published on the error topic once connected. An undo is decided when it
// runs: never after a connection with the settings tried, nor over a newer
// set. The settings that connected last are kept beside the settings file
// (KeptBroker): a start whose file's settings do not connect within
// MoveBound takes turns between them and the kept ones until one connects,
// in force only: the file stays as written for the next start.
#include "config/Config.h"

#include "LambdaTree.h"
#include "Logger.h"
#include "MQTT/BrokerTrial.h"
#include "MQTT/Client.h"
#include "MQTT/Schema.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ulvo::Config {

class MqttAdaptor : public Observer, public MQTT::Observer, public Logger {
public:
    static constexpr const char* PasswordMask = "********";
    // How long the broker must stay quiet before the client restarts with
    // new settings, and the longest a restart waits for that.
    static constexpr std::chrono::milliseconds RestartSettle{3000};
    static constexpr std::chrono::milliseconds RestartLatest{20000};
    // How often a settled restart looks whether the replies have left.
    static constexpr std::chrono::milliseconds RepliesPoll{20};
    // How long a restart with new connection settings has to connect.
    static inline const std::chrono::milliseconds MoveBound = MQTT::BrokerTrial::boundFor(MQTT::Link::DefaultRetryMs);

    MqttAdaptor(std::shared_ptr<Config> config, std::shared_ptr<MQTT::Client> client);
    ~MqttAdaptor() override;

    void onConfigSet(const nlohmann::json& document) override;
    nlohmann::json onConfigGet() const override;
    void onConnected() override;
    void onStarting() override;
    void onDisconnected() override {}

    LambdaTree::Result lambdaTreeUpdate();
    LambdaTree::Result lambdaTreeSet(const nlohmann::json& value);

    // The client's settings as the section holds them: without the keys
    // the board flavour ignores.
    static nlohmann::json section(const MQTT::Config& config);
    // What a set's "mqtt" section may carry, its kinds and secrets.
    static const MQTT::Schema& schema();
    // The settings file's table: the "mqtt", "tcp" and "device" sections.
    static const MQTT::Schema& fileSchema();
    // Why a whole settings document is refused: a bad key of a section, or a
    // broker login that cannot log in.
    std::optional<MQTT::Refusal> refusal(const nlohmann::json& value) const;
    // A section's login that cannot log in: no broker, credentials inside the
    // URL, a password without a user name.
    std::optional<MQTT::Refusal> loginRefusal(const nlohmann::json& section) const;
    // What a connection is made with: address, login, base and keep-alive.
    static nlohmann::json connectionOf(const MQTT::Config& config);
    // The section without the members the table or the login refuses, each
    // named in a warning; false when no login is left that could log in.
    bool keepAccepted(nlohmann::json& section) const;

private:
    // The client's settings, or those handed to a restart that has not run
    // yet: the file is written with the settings in the order they came.
    MQTT::Config current() const;

    // The restart thread: applies the pending settings once settled.
    void runRestarts();
    // On the trial's thread: the restart with tried did not connect in time.
    void undoMove(const nlohmann::json& tried, const nlohmann::json& good, MQTT::BrokerTrial::PutBack put);
    void servedTreeChanged();

    std::shared_ptr<Config> m_config;
    std::shared_ptr<MQTT::Client> m_client;
    mutable std::mutex m_pendingLock;
    std::condition_variable m_pendingChanged;
    std::shared_ptr<const MQTT::Config> m_pending;
    std::chrono::steady_clock::time_point m_pendingSince;
    bool m_closing = false;
    bool m_restartAtOnce = false;  // an undo: no settle time
    std::thread m_restart;  // started with the first pending restart
    // Sets from the broker and an undo, one at a time.
    std::mutex m_setLock;
    // Why the last move was undone, published once connected: on the error
    // topic for the command it stands for (a set, or the start when nothing
    // connected yet), with why the settings put back were not saved.
    struct Undone {
        std::string why;
        std::string command;
        std::string unsaved{};
    };
    std::mutex m_undoneLock;
    std::optional<Undone> m_undone;
    // Last: goes first, so that no undo runs on the members above.
    MQTT::BrokerTrial m_trial{MoveBound, [this](const nlohmann::json& tried, const nlohmann::json& good,
                                                MQTT::BrokerTrial::PutBack put) { undoMove(tried, good, put); }};
};

} // namespace ulvo::Config
