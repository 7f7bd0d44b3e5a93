#pragma once
// Whether a broker login can log in at all, before it is kept: the broker
// refuses a password without a user name, and a URL that carries its own
// credentials bypasses (and breaks) the login fields.
#include <optional>
#include <string>

#include "MQTT/Schema.h"

namespace MQTT {

struct Login {
    std::string url;
    std::string username;
    std::string password;
};

// The rules of a service's broker block below prefix: "url", "username",
// "password" (a secret) and "base" (a topic).
std::vector<Rule> connectionRules(const std::string& prefix);

// The first fault of the login, its key named below prefix ("mqtt/url"):
// an empty address, user name or password inside the URL, a password
// without a user name.
std::optional<Refusal> loginFault(const Login& login, const std::string& prefix = "");
// The same for the login a settings block (already checked for kinds) would
// leave: its "url", "username" and "password" over the current ones.
std::optional<Refusal> loginFault(const nlohmann::json& block, Login current, const std::string& prefix = "");

} // namespace MQTT
