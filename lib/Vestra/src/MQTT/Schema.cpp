#include "MQTT/Schema.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <arpa/inet.h>

#include "Log.h"
#include "Number.h"

using nlohmann::json;

namespace MQTT {

namespace {

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string lastPiece(const std::string& key)
{
    const size_t slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

std::string join(const std::string& prefix, const std::string& name)
{
    return prefix.empty() ? name : prefix + "/" + name;
}

// Whether a rule's key (with "*" pieces) names the path.
bool keyMatches(const std::string& pattern, const std::string& key)
{
    size_t p = 0;
    size_t k = 0;
    while (true) {
        const size_t pe = std::min(pattern.find('/', p), pattern.size());
        const size_t ke = std::min(key.find('/', k), key.size());
        const std::string_view piece(pattern.data() + p, pe - p);
        if (piece != "*" && piece != std::string_view(key.data() + k, ke - k))
            return false;
        const bool patternEnds = pe == pattern.size();
        const bool keyEnds = ke == key.size();
        if (patternEnds || keyEnds)
            return patternEnds && keyEnds;
        p = pe + 1;
        k = ke + 1;
    }
}

std::string rangeText(const Rule& rule)
{
    auto number = [](double v) {
        return v == std::trunc(v) && std::fabs(v) < 1e15 ? std::to_string(static_cast<long long>(v)) : std::to_string(v);
    };
    if (std::isinf(rule.max))
        return "at least " + number(rule.min);
    if (std::isinf(rule.min))
        return "at most " + number(rule.max);
    return "from " + number(rule.min) + " to " + number(rule.max);
}

std::string listText(const std::vector<std::string>& choices)
{
    std::string text;
    for (const std::string& choice : choices)
        text += (text.empty() ? "" : ", ") + choice;
    return text;
}

} // namespace

// A numeric IPv4 or IPv6 address, or a name of letters, digits and '-' in
// dot-separated labels of 1-63 characters, 253 at most in all.
bool usableHost(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1)
        return true;
    if (host.empty() || host.size() > 253)
        return false;
    size_t start = 0;
    while (true) {
        const size_t end = std::min(host.find('.', start), host.size());
        const std::string_view label(host.data() + start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const unsigned char c : label)
            if (!std::isalnum(c) && c != '-')
                return false;
        if (end == host.size())
            return true;
        start = end + 1;
    }
}

namespace {

std::optional<std::string> refuseKind(const Rule& rule, const json& value);

std::optional<std::string> refuseValue(const Rule& rule, const json& value)
{
    if (rule.nullable && value.is_null())
        return std::nullopt;
    if (auto reason = refuseKind(rule, value))
        return reason;
    return rule.check ? rule.check(value) : std::nullopt;
}

std::optional<std::string> refuseKind(const Rule& rule, const json& value)
{
    switch (rule.kind) {
    case Kind::Any:
        return std::nullopt;
    case Kind::Text:
        if (!value.is_string())
            return "expected a text";
        return std::nullopt;
    case Kind::Topic:
        if (!value.is_string())
            return "expected a text";
        if (auto fault = topicFault(value.get_ref<const std::string&>()))
            return "not a usable topic: " + *fault;
        return std::nullopt;
    case Kind::Host:
        if (!value.is_string() || !usableHost(value.get_ref<const std::string&>()))
            return "expected a host name or address";
        return std::nullopt;
    case Kind::Url: {
        if (!value.is_string())
            return "expected a text";
        if (rule.choices.empty())
            return std::nullopt;
        const std::string& url = value.get_ref<const std::string&>();
        const size_t colon = url.find("://");
        const std::string scheme = colon == std::string::npos ? std::string() : lowered(url.substr(0, colon));
        if (std::find(rule.choices.begin(), rule.choices.end(), scheme) == rule.choices.end())
            return "only " + listText(rule.choices) + " addresses are accepted";
        return std::nullopt;
    }
    case Kind::Integer: {
        const auto number = Number::fromJson(value);
        if (!number)
            return "expected a whole number";
        if (static_cast<double>(*number) < rule.min || static_cast<double>(*number) > rule.max)
            return "out of range (" + rangeText(rule) + ")";
        return std::nullopt;
    }
    case Kind::Number: {
        const auto number = Number::finite(value);
        if (!number)
            return "expected a number";
        if (*number < rule.min || *number > rule.max)
            return "out of range (" + rangeText(rule) + ")";
        return std::nullopt;
    }
    case Kind::Boolean:
        if (!value.is_boolean())
            return "expected true or false";
        return std::nullopt;
    case Kind::Choice:
        if (!value.is_string() ||
            std::find(rule.choices.begin(), rule.choices.end(), value.get_ref<const std::string&>()) ==
                rule.choices.end())
            return "expected one of " + listText(rule.choices);
        return std::nullopt;
    }
    return "unknown kind";
}

} // namespace

const Rule* Schema::find(const std::string& key) const
{
    for (const Rule& rule : m_rules)
        if (keyMatches(rule.key, key))
            return &rule;
    return nullptr;
}

bool Schema::hasRulesBelow(const std::string& key) const
{
    const size_t depth = static_cast<size_t>(std::count(key.begin(), key.end(), '/')) + 1;
    for (const Rule& rule : m_rules) {
        // The rule's first pieces, as many as the key has, must name it.
        size_t end = 0;
        for (size_t piece = 0; piece < depth && end != std::string::npos; ++piece)
            end = rule.key.find('/', piece == 0 ? 0 : end + 1);
        if (end != std::string::npos && keyMatches(rule.key.substr(0, end), key))
            return true;
    }
    return false;
}

json Schema::kept(const json& document, std::vector<Refusal>& refused, const std::string& prefix) const
{
    if (!document.is_object()) {
        refused.push_back({prefix.empty() ? "(document)" : prefix, "expected a JSON object"});
        return json::object();
    }
    json result = json::object();
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string key = join(prefix, it.key());
        if (it.key().find('\0') != std::string::npos || it.key().find('/') != std::string::npos) {
            refused.push_back({"(document)", "a setting's name holds '/' or NUL"});
        } else if (const Rule* rule = find(key)) {
            if (auto reason = refuseValue(*rule, it.value()))
                refused.push_back({key, *reason});
            else
                result[it.key()] = it.value();
        } else if (it.value().is_object() && hasRulesBelow(key)) {
            result[it.key()] = kept(it.value(), refused, key);
        } else {
            refused.push_back({key, "unknown setting"});
        }
    }
    return result;
}

json Schema::accepted(const json& document, const std::string& prefix) const
{
    std::vector<Refusal> refused;
    json result = kept(document, refused, prefix);
    for (const Refusal& refusal : refused)
        Log::warning("Setting %s refused, the value in force stays", refusal.text().c_str());
    return result;
}

std::optional<Refusal> Schema::check(const json& document, const std::string& prefix) const
{
    if (!document.is_object())
        return Refusal{prefix.empty() ? "(document)" : prefix, "expected a JSON object"};
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string key = join(prefix, it.key());
        if (it.key().find('\0') != std::string::npos || it.key().find('/') != std::string::npos)
            return Refusal{"(document)", "a setting's name holds '/' or NUL"};
        if (const Rule* rule = find(key)) {
            if (auto reason = refuseValue(*rule, it.value()))
                return Refusal{key, *reason};
        } else if (it.value().is_object() && hasRulesBelow(key)) {
            if (auto refusal = check(it.value(), key))
                return refusal;
        } else {
            return Refusal{key, "unknown setting"};
        }
    }
    return std::nullopt;
}

json Schema::masked(const json& document, const std::string& prefix) const
{
    if (!document.is_object())
        return maskSecrets(document);
    json result = json::object();
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string key = join(prefix, it.key());
        const Rule* rule = find(key);
        const json& value = it.value();
        const bool empty = value.is_null() || value.is_boolean() ||
                           (value.is_string() && value.get_ref<const std::string&>().empty());
        if (!empty && ((rule && rule->secret) || isSecretName(it.key())))
            result[it.key()] = SecretMask;
        else if (it.value().is_object())
            result[it.key()] = masked(it.value(), key);
        else
            result[it.key()] = maskSecrets(it.value());
    }
    return result;
}

bool isSecretName(const std::string& key)
{
    static const char* const names[] = {"password", "pass", "passwd", "secret", "psk", "pin"};
    const std::string name = lowered(lastPiece(key));
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

std::vector<Rule> under(const std::string& prefix, std::vector<Rule> rules)
{
    for (Rule& rule : rules)
        rule.key = join(prefix, rule.key);
    return rules;
}

std::string maskedUrl(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    const size_t start = scheme + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.rfind('@', end);
    if (at == std::string::npos || at < start)
        return url;
    const size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + SecretMask + url.substr(at);
}

json maskSecrets(const json& document)
{
    if (document.is_string())
        return maskedUrl(document.get_ref<const std::string&>());
    if (document.is_array()) {
        json result = json::array();
        for (const json& item : document)
            result.push_back(maskSecrets(item));
        return result;
    }
    if (!document.is_object())
        return document;
    json result = json::object();
    for (auto it = document.begin(); it != document.end(); ++it) {
        const json& value = it.value();
        const bool empty = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
        if (isSecretName(it.key()) && !empty && !value.is_boolean())
            result[it.key()] = SecretMask;
        else
            result[it.key()] = maskSecrets(value);
    }
    return result;
}

std::string loggablePayload(const std::string& payload)
{
    if (payload.empty())
        return payload;
    const json document = json::parse(payload, nullptr, false);
    if (document.is_discarded())
        return std::string("(") + std::to_string(payload.size()) + " bytes, not JSON)";
    return maskSecrets(document).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string failureText(const std::exception& error)
{
    if (const auto* parse = dynamic_cast<const json::parse_error*>(&error))
        return "Invalid JSON (byte " + std::to_string(parse->byte) + ")";
    // Other library errors quote neither a payload nor a value.
    return error.what();
}

} // namespace MQTT
