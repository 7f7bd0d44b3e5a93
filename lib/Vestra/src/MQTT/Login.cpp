#include "MQTT/Login.h"

namespace MQTT {

namespace {

std::string keyOf(const std::string& prefix, const char* name)
{
    return prefix.empty() ? name : prefix + "/" + name;
}

// Whether the URL's authority ("scheme://user[:pass]@host") names a user.
bool carriesCredentials(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    return url.find('@', start) < end;
}

} // namespace

std::vector<Rule> connectionRules(const std::string& prefix)
{
    return under(prefix, {
                             {.key = "url", .kind = Kind::Url, .address = brokerAddress()},
                             {.key = "username", .kind = Kind::Text},
                             {.key = "password", .kind = Kind::Text, .secret = true},
                             {.key = "base", .kind = Kind::Topic},
                         });
}

std::optional<Refusal> loginFault(const Login& login, const std::string& prefix)
{
    if (login.url.empty())
        return Refusal{keyOf(prefix, "url"), "the broker address is empty"};
    if (carriesCredentials(login.url))
        return Refusal{keyOf(prefix, "url"), "holds credentials: give them as username and password"};
    if (login.username.empty() && !login.password.empty())
        return Refusal{keyOf(prefix, "password"), "a password without a username"};
    return std::nullopt;
}

std::optional<Refusal> loginFault(const nlohmann::json& block, Login current, const std::string& prefix)
{
    if (!block.is_object())
        return loginFault(current, prefix);
    const auto take = [&block](const char* name, std::string& value) {
        const auto it = block.find(name);
        if (it != block.end() && it->is_string())
            value = it->get<std::string>();
    };
    take("url", current.url);
    take("username", current.username);
    take("password", current.password);
    return loginFault(current, prefix);
}

} // namespace MQTT
