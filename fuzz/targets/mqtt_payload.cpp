// A broker payload as every service first meets it: parsed and masked for
// the log. Nothing a secret-named member holds may reach the log text.
#include "FuzzInput.h"

#include "MQTT/Schema.h"

#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The user part of the first address of a text, as it stands there
// ("://user:password@"), when its password is long enough not to match by
// chance. A user name holds none of "/?#@" and ends at the first ':' (one
// that starts "://" follows a scheme, not a user name); the
// password is taken to the first '@' after it, as whichever '@' ends the
// user part, those characters are the password's. Empty without one. The
// whole user part is sought in the log, so the same characters elsewhere (a
// path, a host) may show.
std::string urlUserPart(const std::string& text)
{
    const size_t scheme = text.find("://");
    if (scheme == std::string::npos)
        return {};
    const size_t start = scheme + 3;
    const size_t colon = text.find(':', start);
    if (colon == std::string::npos || text.find_first_of("/?#@", start) < colon ||
        text.compare(colon, 3, "://") == 0)
        return {};
    const size_t at = text.find('@', colon);
    if (at == std::string::npos)
        return {};
    const std::string password = text.substr(colon + 1, at - colon - 1);
    if (password.size() < 6 || std::string(MQTT::SecretMask).find(password) != std::string::npos)
        return {};
    return text.substr(scheme, at + 1 - scheme);
}

// The text with the password cut out of each place the user part stands,
// so its user name, host and path count as texts that may show.
std::string withoutPassword(const std::string& text, const std::string& userPart)
{
    const std::string kept = userPart.substr(0, userPart.find(':', 3) + 1) + '\n' + '@';
    std::string rest;
    size_t copied = 0;
    for (size_t found = text.find(userPart); found != std::string::npos;
         found = text.find(userPart, found + userPart.size())) {
        rest.append(text, copied, found - copied).append(kept);
        copied = found + userPart.size();
    }
    return rest.append(text, copied);
}

// The texts of secret-named members and URL user parts, and every other text and name of the
// document (a secret that is also one of those may show legitimately). The
// walk keeps its own stack.
void collectTexts(const json& document, std::vector<std::string>& secrets, std::string& others)
{
    std::vector<const json*> pending{&document};
    while (!pending.empty()) {
        const json* node = pending.back();
        pending.pop_back();
        if (node->is_string()) {
            const std::string& text = node->get_ref<const std::string&>();
            if (const std::string userPart = urlUserPart(text); !userPart.empty()) {
                secrets.push_back(userPart);
                others += withoutPassword(text, userPart) + '\n';
            }
            else
                others += text + '\n';
        }
        else if (node->is_number())
            others += node->dump() + '\n';
        if (node->is_array())
            for (const json& item : *node)
                pending.push_back(&item);
        if (!node->is_object())
            continue;
        for (auto it = node->begin(); it != node->end(); ++it) {
            others += it.key() + '\n';
            if (MQTT::isSecretName(it.key()) && it.value().is_string())
                secrets.push_back(it.value().get_ref<const std::string&>());
            else
                pending.push_back(&it.value());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string payload(reinterpret_cast<const char*>(data), size);
    const std::string shown = MQTT::loggablePayload(payload);
    const json document = json::parse(payload, nullptr, false);
    if (document.is_discarded())
        return 0;
    std::vector<std::string> secrets;
    std::string others;
    collectTexts(document, secrets, others);
    for (const std::string& secret : secrets) {
        // Short secrets match by chance; the mask itself is no leak.
        if (secret.size() < 6 || std::string(MQTT::SecretMask).find(secret) != std::string::npos ||
            others.find(secret) != std::string::npos)
            continue;
        const std::string escaped = json(secret).dump(-1, ' ', false, json::error_handler_t::replace);
        if (shown.find(escaped.substr(1, escaped.size() - 2)) != std::string::npos)
            fuzz::fail("a secret reached the log text");
    }
    return 0;
}
