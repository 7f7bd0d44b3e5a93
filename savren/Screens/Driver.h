#pragma once
// What the screen manager's core needs of a passenger screen.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Types.h"

namespace ulvo::Savren::Screens {

class Driver {
public:
    virtual ~Driver() = default;

    virtual Types::ErrorCode setPlaylistId(int32_t id) = 0;
    virtual Types::ErrorCode setMessage(const std::string& text1, const std::string& text2) = 0;
    virtual Types::ErrorCode setRoute(const std::string& text1, const std::string& text2) = 0;
    virtual Types::ErrorCode setForecast(const std::vector<Types::Stop>& previous,
                                         const std::vector<Types::Stop>& next) = 0;
    virtual Types::ErrorCode clear() = 0;
    virtual Types::ErrorCode clearRoute() = 0;
    virtual Types::ErrorCode clearForecast() = 0;
    virtual Types::ErrorCode clearMessage() = 0;
    // Probes the screen and returns a copy of the updated reachability (a
    // copy, as other threads probe too).
    virtual Types::Status status() = 0;
    virtual Types::ErrorCode restart() = 0;
    virtual nlohmann::json getConfig() const = 0;
    virtual Types::ErrorCode setConfig(const nlohmann::json& config) = 0;
    virtual std::string getModel() const = 0;
    // Sends the screen clock; used once the settings are applied.
    virtual Types::ErrorCode setTime() = 0;
};

} // namespace ulvo::Savren::Screens
