#pragma once
// The TQ40RV25 passenger screen over its TCP text protocol: one frame of
// 0xB1-separated ASCII fields closed by a guard field per command, answered
// with "CMD=ACK". Every exchange connects, talks and closes; one lock keeps
// exchanges and probes from the MQTT, status and retransmission threads apart.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "DateTime.h"
#include "Logger.h"
#include "Screens/Driver.h"
#include "Screens/TQ40RV25/Config.h"
#include "TCPClient.h"
#include "Timer.h"

namespace ulvo::Savren::Screens::TQ40RV25 {

// Closes every frame, after a last separator.
constexpr const char* GuardField = "#TQ40END#";
constexpr char Separator = '\xB1';

class Driver : public Screens::Driver, private Logger {
public:
    static constexpr uint32_t DefaultRetransmissionPeriod = 50000;

    // The period (ms) at which the last forecast and the clock are repeated.
    explicit Driver(uint32_t retransmissionPeriod = DefaultRetransmissionPeriod);
    ~Driver() override;

    Types::ErrorCode setPlaylistId(int32_t id) override;
    Types::ErrorCode setMessage(const std::string& text1, const std::string& text2) override;
    Types::ErrorCode setRoute(const std::string& text1, const std::string& text2) override;
    // Throws std::runtime_error "Could not read timezone" when an arrival time
    // needs a zone and none is set, and std::invalid_argument on a code-page
    // failure; nothing is sent then and the repetition stays stopped.
    Types::ErrorCode setForecast(const std::vector<Types::Stop>& previous,
                                 const std::vector<Types::Stop>& next) override;
    Types::ErrorCode clear() override;
    Types::ErrorCode clearRoute() override;
    Types::ErrorCode clearForecast() override;
    Types::ErrorCode clearMessage() override;
    Types::Status status() override;
    Types::ErrorCode restart() override;
    nlohmann::json getConfig() const override;
    Types::ErrorCode setConfig(const nlohmann::json& config) override;
    std::string getModel() const override { return "TQ40RV25"; }
    Types::ErrorCode setTime() override;

    // One exchange: the command text, the separator and the guard field.
    Types::ErrorCode send(const std::string& command);

    // Display text of an arrival time given as UTC calendar time: " " when it
    // is at most 60 s ahead, else the remaining time or the clock time.
    std::string etaToStr(const DateTime& eta);

    static void lastForecastRetransmission(void* driver);

private:
    enum class Reply { Acknowledged, Silent, Overrun };
    // Reads the reply to one transmission: until "CMD=ACK", a pause of the
    // read time-out, or past the reply's length or time bound.
    Reply awaitAck();

    Config settings() const;
    std::string conv(const std::string& text, const Config& config) const;
    static std::string flowCode(const Config& config);
    static std::string timeZoneName();

    TCPClient mClient;
    mutable std::mutex mConfigLock;  // the settings are read by three threads
    Config mConfig;
    mutable std::mutex mStatusLock;
    Types::Status mStatus;  // of the last probe
    std::string mLastForecast;
    uint32_t mRetransmissionPeriod;
    std::mutex mLock;  // one exchange or probe at a time
    std::atomic<bool> mStopping{false};  // ends the transmissions of an exchange
    // Last: destroyed first, so no repetition runs into released members.
    Timer mRetransmissionTimer;
};

} // namespace ulvo::Savren::Screens::TQ40RV25
