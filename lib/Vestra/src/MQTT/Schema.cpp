#include "MQTT/Schema.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <string_view>
#include <vector>

#include <arpa/inet.h>

#include "AtomicFile.h"
#include "Log.h"
#include "MQTT/Json.h"
#include "MQTT/Payload.h"
#include "Number.h"
#include "RegularFile.h"
#include "String.h"

using nlohmann::json;

namespace MQTT {

// A file read at start within the bound is one a set may replace.
static_assert(MaxSettingsFileBytes == AtomicFile::MaxHeldBytes);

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

// A numeric IPv4 or IPv6 address, or a name of letters, digits, '-' and '_'
// in dot-separated labels of 1-63 characters, 253 at most in all. The
// resolver takes '_' ("my_broker" on a container network), so do the
// broker and URL libraries.
bool usableHost(const std::string& host)
{
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1)
        return true;
    if (host.empty() || host.size() > 253)
        return false;
    // "999.1.1.1" or "10.1" is a mistyped address, not a name.
    if (host.find_first_not_of("0123456789.") == std::string::npos)
        return false;
    size_t start = 0;
    while (true) {
        const size_t end = std::min(host.find('.', start), host.size());
        const std::string_view label(host.data() + start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const unsigned char c : label)
            if (!std::isalnum(c) && c != '-' && c != '_')
                return false;
        if (end == host.size())
            return true;
        start = end + 1;
    }
}

// Functions, so tables built while statics are made find them made.
const AddressForm& brokerAddress()
{
    static const AddressForm form{.schemes = {"", "tcp", "mqtt"}};
    return form;
}

const AddressForm& hostAndPort()
{
    static const AddressForm form{.schemes = {""}};
    return form;
}

const AddressForm& ftpFolder()
{
    static const AddressForm form{.schemes = {"ftp", "ftps"}, .credentials = true, .path = true, .emptyTaken = true};
    return form;
}

const AddressForm& webAddress()
{
    static const AddressForm form{.schemes = {"http", "https"}, .credentials = true, .path = true, .query = true};
    return form;
}

namespace {

std::string schemesText(const std::vector<std::string>& schemes)
{
    std::string text;
    for (const std::string& scheme : schemes)
        text += (text.empty() ? "" : ", ") + (scheme.empty() ? std::string("none") : scheme + "://");
    return text;
}

// "host[:port]" or "[v6][:port]": why it is no usable host and port; the
// host (without brackets) and port go to parts.
std::optional<std::string> hostPortFault(std::string_view text, AddressParts& parts)
{
    std::string host;
    std::string_view port;
    bool hasPort = false;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos)
            return "an IPv6 address without its closing ']'";
        host = std::string(text.substr(1, close - 1));
        unsigned char address[sizeof(in6_addr)];
        if (inet_pton(AF_INET6, host.c_str(), address) != 1)
            return "expected an IPv6 address between '[' and ']'";
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return "expected ':' and a port after ']'";
        hasPort = !rest.empty();
        port = hasPort ? rest.substr(1) : rest;
    } else {
        const size_t colon = text.find(':');
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
            return "an IPv6 address goes in brackets ([::1]:1883)";
        host = std::string(text.substr(0, colon));
        if (host.empty())
            return "no host";
        if (!usableHost(host))
            return "expected a host name or address";
        hasPort = colon != std::string_view::npos;
        if (hasPort)
            port = text.substr(colon + 1);
    }
    parts.host = host;
    if (!hasPort)
        return std::nullopt;
    unsigned long number = 0;
    for (const char c : port) {
        if (c < '0' || c > '9' || number > 65535)
            return "the port must be a number from 1 to 65535";
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    // No leading zero: "01883" reads as octal to some tools.
    if (port.empty() || port.front() == '0' || number > 65535)
        return "the port must be a number from 1 to 65535";
    parts.port = static_cast<int>(number);
    return std::nullopt;
}

// A part's escapes decoded as libcurl decodes them: each '%' and two hex
// digits is one byte; a '%' that starts no escape stays ("stray").
struct Decoded {
    std::string text;
    bool escaped = false;
    bool stray = false;
};

Decoded decodeEscapes(std::string_view part)
{
    const auto digit = [](char c) -> int {
        const auto u = static_cast<unsigned char>(c);
        return std::isdigit(u) ? c - '0' : std::isxdigit(u) ? std::tolower(u) - 'a' + 10 : -1;
    };
    Decoded decoded;
    for (size_t i = 0; i < part.size(); ++i) {
        const bool escape = part[i] == '%' && i + 2 < part.size() && digit(part[i + 1]) >= 0 && digit(part[i + 2]) >= 0;
        if (escape) {
            decoded.text += static_cast<char>(digit(part[i + 1]) * 16 + digit(part[i + 2]));
            decoded.escaped = true;
            i += 2;
        } else {
            decoded.stray = decoded.stray || part[i] == '%';
            decoded.text += part[i];
        }
    }
    return decoded;
}

bool holdsControl(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < ' ' || u == 0x7F;
    });
}

// Why the libraries would read a user name or password (as written, escapes
// and all) otherwise, or none. QUrl takes a part holding a '%' that starts no
// escape as not encoded at all ("p%40w%zz" stays so), libcurl decodes each
// escape it finds ("p@w%zz"); libcurl refuses a control character a part
// decodes to, and QUrl turns bytes that are no UTF-8 text into U+FFFD.
std::optional<std::string> credentialFault(std::string_view part, const char* what)
{
    const Decoded decoded = decodeEscapes(part);
    if (decoded.escaped && decoded.stray)
        return std::string(what) + " holds a '%' that starts no escape beside escapes: write it %25";
    if (holdsControl(decoded.text))
        return std::string(what) + " holds an escaped control character";
    if (!wellFormedUtf8(decoded.text))
        return std::string(what) + " holds escapes that are no UTF-8 text";
    return std::nullopt;
}

} // namespace

// Every URL library the services use (libcurl, QUrl) ends the host at the
// first '/', '?' or '#' and the user part at an '@' before it: the rule
// reads the address that way and refuses what they would read otherwise.
AddressReading readAddress(const std::string& address, const AddressForm& form)
{
    AddressReading reading;
    const auto refuse = [&reading](std::string fault) {
        reading.parts = {};
        reading.fault = std::move(fault);
        return reading;
    };
    if (address.empty())
        return form.emptyTaken ? reading : refuse("the address is empty");
    for (const unsigned char c : address)
        if (c <= ' ' || c == 0x7F)
            return refuse("holds a blank or a control character");
    // QUrl reads text: it would replace such bytes, libcurl keep them.
    if (!wellFormedUtf8(address))
        return refuse("not valid UTF-8 text");
    AddressParts& parts = reading.parts;
    const size_t mark = address.find("://");
    // "://host": paho and the URL libraries read no address in it.
    if (mark == 0)
        return refuse("an empty scheme before '://'");
    parts.scheme = mark == std::string::npos ? std::string() : lowered(address.substr(0, mark));
    if (std::find(form.schemes.begin(), form.schemes.end(), parts.scheme) == form.schemes.end())
        return refuse("expected one of these schemes: " + schemesText(form.schemes));
    const std::string_view rest = std::string_view(address).substr(mark == std::string::npos ? 0 : mark + 3);
    const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    if (end < rest.size() && !form.path)
        return refuse("expected no path after the host");
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        if (!form.credentials)
            return refuse("holds a user name or password");
        const std::string_view user = authority.substr(0, at);
        // libcurl ends the user part at the first '@', QUrl at the last.
        if (user.find('@') != std::string_view::npos)
            return refuse("the user part holds '@': write it percent-encoded (%40)");
        const size_t colon = user.find(':');
        parts.user = std::string(user.substr(0, colon));
        parts.password = colon == std::string_view::npos ? std::string() : std::string(user.substr(colon + 1));
        if (auto fault = credentialFault(parts.user, "the user name"))
            return refuse(*fault);
        if (auto fault = credentialFault(parts.password, "the password"))
            return refuse(*fault);
        authority = authority.substr(at + 1);
    }
    if (auto fault = hostPortFault(authority, parts)) {
        // "u:p/q@host": the host ended at the '/' of the password.
        if (form.credentials && rest.find('@', end) != std::string_view::npos)
            return refuse(*fault + " (a '/', '?' or '#' in a password is written %2F, %3F, %23)");
        return refuse(*fault);
    }
    // libcurl leaves a query and a fragment out of an FTP path, and a file
    // name put after them would go with them: "/logs#x" + "/f" stores "logs".
    const std::string_view path = rest.substr(end);
    if (!form.query && path.find_first_of("?#") != std::string_view::npos)
        return refuse("the path holds '?' or '#': a folder has no query or fragment (in a folder's name write them "
                      "%3F, %23)");
    // libcurl reads ";type=" in an FTP path as its transfer-type option and
    // cuts the path there: "/up/logs;type=i" + "/f" stores "up/logs" itself.
    if (!form.query && path.find(";type=") != std::string_view::npos)
        return refuse("the path holds ';type=', where libcurl ends an FTP path (in a folder's name write the ';' "
                      "%3B)");
    // libcurl decodes an FTP path and refuses the transfer when it holds a
    // control character ("%00", "%0A" would end or split an FTP command);
    // a web server would get it as written.
    if (holdsControl(decodeEscapes(path).text))
        return refuse("the path holds an escaped control character");
    return reading;
}

std::optional<std::string> addressFault(const std::string& address, const AddressForm& form)
{
    return readAddress(address, form).fault;
}

std::string brokerLibraryUrl(const std::string& url)
{
    const size_t mark = url.find("://");
    return mark == std::string::npos ? url : lowered(url.substr(0, mark)) + url.substr(mark);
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
        return addressFault(value.get_ref<const std::string&>(), rule.address);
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

// Placed where a document nests deeper than any payload may.
const char* const TooDeepMark = "(nested too deeply)";

bool maskable(const json& value)
{
    return !(value.is_null() || value.is_boolean() ||
             (value.is_string() && value.get_ref<const std::string&>().empty()));
}

// Whether a host (name, address, [v6] and port) starts at `from`. The scan
// stops at the first character no host holds, '@' among them, so looking
// after every '@' of a text costs one pass over it.
bool hostFollows(const std::string& url, size_t from)
{
    size_t end = from;
    for (; end < url.size() && std::string_view("/?#").find(url[end]) == std::string_view::npos; ++end) {
        const unsigned char c = static_cast<unsigned char>(url[end]);
        if (!std::isalnum(c) && std::string_view("-._:[]%").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return end > from;
}

// Inside a key's object ("key": {"position":1,"data":"..."}) every value is
// masked but the numbers that only say which key it is.
bool keyDescriptor(const std::string& name, const json& value)
{
    static const char* const names[] = {"position", "version", "number", "no", "keyno", "keyversion", "index"};
    const std::string n = lowered(name);
    return (value.is_number() || value.is_boolean()) &&
           std::any_of(std::begin(names), std::end(names), [&](const char* d) { return n == d; });
}

// The text a bounded walk may still show, in bytes (roughly: quotes and
// separators counted, escapes not). Once spent, the walk shows no more
// members or items, so a large document costs no more than its beginning.
struct Budget {
    std::size_t left = 0;
    std::size_t depth = 0;
    bool cut = false;

    bool take(std::size_t bytes)
    {
        if (bytes > left) {
            left = 0;
            cut = true;
            return false;
        }
        left -= bytes;
        return true;
    }
    bool spent()
    {
        if (left == 0)
            cut = true;
        return left == 0;
    }
};

json maskedValue(const json& value, bool insideSecret, Budget* budget = nullptr);

// One member of an object, masked by its name: a secret's scalar becomes the
// mask, a secret's object or array is walked as key material.
json maskedMember(const std::string& name, const json& member, bool insideSecret, Budget* budget = nullptr)
{
    const bool secret = insideSecret ? !keyDescriptor(name, member) : isSecretName(name);
    if (secret && maskable(member) && !member.is_structured()) {
        if (budget)
            budget->take(std::min<std::size_t>(budget->left, 10));
        return SecretMask;
    }
    return maskedValue(member, insideSecret || (secret && member.is_structured()), budget);
}

// The walk of maskSecrets, over a document known to nest at most
// MaxPayloadDepth levels, or within a budget that also bounds the depth.
json maskedValue(const json& value, bool insideSecret, Budget* budget)
{
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // Too long to show: its size only (cutting it could split a URL
        // before the '@' that marks its password).
        if (budget && !budget->take(text.size() + 2))
            return "(" + std::to_string(text.size()) + " bytes)";
        return maskedUrl(text);
    }
    if (!value.is_structured()) {
        if (budget)
            budget->take(std::min<std::size_t>(budget->left, 8));
        return value;
    }
    if (budget && budget->depth >= MaxPayloadDepth)
        return TooDeepMark;
    if (budget)
        ++budget->depth;
    json result = value.is_array() ? json::array() : json::object();
    if (value.is_array()) {
        for (const json& item : value) {
            if (budget && budget->spent())
                break;
            if (insideSecret && maskable(item) && !item.is_structured()) {
                if (budget)
                    budget->take(std::min<std::size_t>(budget->left, 10));
                result.push_back(SecretMask);
            } else {
                result.push_back(maskedValue(item, insideSecret, budget));
            }
        }
    } else {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (budget && !budget->take(it.key().size() + 4))
                break;
            result[it.key()] = maskedMember(it.key(), it.value(), insideSecret, budget);
        }
    }
    if (budget)
        --budget->depth;
    return result;
}

// The walk of keepMaskedSecrets over a document known to be shallow.
json restored(const json& sent, const json& stored)
{
    if (sent.is_object() && stored.is_object()) {
        json result = sent;
        for (auto it = result.begin(); it != result.end(); ++it)
            if (const auto old = stored.find(it.key()); old != stored.end())
                it.value() = restored(it.value(), *old);
        return result;
    }
    if (sent.is_array() && stored.is_array() && sent.size() == stored.size()) {
        json result = json::array();
        for (size_t i = 0; i < sent.size(); ++i)
            result.push_back(restored(sent[i], stored[i]));
        return result;
    }
    if (!sent.is_string() || sent == stored)
        return sent;
    const std::string& text = sent.get_ref<const std::string&>();
    if (text == SecretMask && maskable(stored))
        return stored;
    if (stored.is_string() && text == maskedUrl(stored.get_ref<const std::string&>()))
        return stored;
    return sent;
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

namespace {

// A member whose name cannot be a setting's: named by where it is and, when
// it has no NUL, by its name as JSON text (escaped, at most 64 bytes).
Refusal badName(const std::string& prefix, const std::string& name)
{
    const std::string where = prefix.empty() ? "(document)" : prefix;
    if (name.find('\0') != std::string::npos)
        return {where, "a setting's name holds NUL"};
    std::string shown = json(name).dump(-1, ' ', false, json::error_handler_t::replace);
    if (shown.size() > 64)
        shown = shown.substr(0, 60) + "...\"";
    return {where, "the setting's name " + shown + " holds '/'"};
}

// A member kept as it is, without the names no store can hold ('/' or NUL
// in them), at any depth; each one named.
json withoutBadNames(const json& value, const std::string& key, std::vector<Refusal>& refused)
{
    if (value.is_array()) {
        json result = json::array();
        for (size_t i = 0; i < value.size(); ++i)
            result.push_back(withoutBadNames(value[i], key + "/" + std::to_string(i), refused));
        return result;
    }
    if (!value.is_object())
        return value;
    json result = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key().find('\0') != std::string::npos || it.key().find('/') != std::string::npos)
            refused.push_back(badName(key, it.key()));
        else
            result[it.key()] = withoutBadNames(it.value(), key + "/" + it.key(), refused);
    }
    return result;
}

} // namespace

json Schema::kept(const json& document, std::vector<Refusal>& refused, const std::string& prefix,
                  Unknown unknown) const
{
    if (!document.is_object()) {
        refused.push_back({prefix.empty() ? "(document)" : prefix, "expected a JSON object"});
        return json::object();
    }
    json result = json::object();
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string key = join(prefix, it.key());
        if (it.key().find('\0') != std::string::npos || it.key().find('/') != std::string::npos) {
            refused.push_back(badName(prefix, it.key()));
        } else if (const Rule* rule = find(key)) {
            if (auto reason = refuseValue(*rule, it.value()))
                refused.push_back({key, *reason});
            else
                result[it.key()] = it.value();
        } else if (hasRulesBelow(key)) {
            if (it.value().is_object())
                result[it.key()] = kept(it.value(), refused, key, unknown);
            else
                refused.push_back({key, "expected a JSON object"});
        } else if (unknown == Unknown::Keep && prefix.empty()) {
            refused.push_back({key, UnknownKept});
            result[it.key()] = withoutBadNames(it.value(), key, refused);
        } else {
            refused.push_back({key, UnknownSetting});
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

std::optional<std::string> Schema::refusal(const std::string& key, const json& value) const
{
    const Rule* rule = find(key);
    return rule ? refuseValue(*rule, value) : std::optional<std::string>(UnknownSetting);
}

json valueFromText(const Rule& rule, const std::string& text)
{
    switch (rule.kind) {
    case Kind::Boolean:
        if (text == "true" || text == "false")
            return text == "true";
        break;
    case Kind::Integer:
    case Kind::Number: {
        // The JSON reading of the text, when it is one number and nothing else.
        const json number = json::parse(text, nullptr, false);
        if (number.is_number())
            return number;
        break;
    }
    default:
        break;
    }
    return text;
}

const Schema& anySettings()
{
    static const Schema table({{.key = "*", .kind = Kind::Any}});
    return table;
}

namespace {

// What became of a member of a settings file the table refused.
const char* outcomeOf(const Refusal& refusal)
{
    if (refusal.reason == UnknownKept)
        return "";
    if (refusal.reason == UnknownSetting || refusal.reason.find("setting's name") != std::string::npos)
        return "; ignored";
    return "; the value in force stays";
}

} // namespace

SettingsFile readSettingsFile(const std::string& path, const Schema& table)
{
    SettingsFile file;
    const RegularFile::Contents contents = RegularFile::read(path, MaxSettingsFileBytes);
    if (contents.state == RegularFile::State::TooLarge) {
        file.state = SettingsFile::State::Unusable;
        file.problem = "the file is larger than " + std::to_string(MaxSettingsFileBytes) + " bytes";
        return file;
    }
    if (!contents) {
        // A FIFO or a device in the file's place is no file: the service
        // goes on as without one.
        file.problem = contents.problem;
        if (contents.state == RegularFile::State::NotRegular)
            Log::warning("Settings file refused: %s; taken as missing", contents.problem.c_str());
        return file;
    }
    file.state = SettingsFile::State::Unusable;
    const std::string& text = contents.text;
    if (text.empty()) {
        file.state = SettingsFile::State::Empty;
        file.problem = "the file is empty";
        return file;
    }
    const Payload read = readPayload(text);
    if (!read.json()) {
        file.problem = read.problem();
        return file;
    }
    if (!read.document.is_object()) {
        file.problem = "it does not hold a JSON object";
        return file;
    }
    file.state = SettingsFile::State::Read;
    file.settings = table.kept(read.document, file.refused, "", Schema::Unknown::Keep);
    for (const Refusal& refusal : file.refused)
        Log::warning("Settings file '%s': %s%s", path.c_str(), refusal.text().c_str(), outcomeOf(refusal));
    return file;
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
            return Refusal{key, UnknownSetting};
        }
    }
    return std::nullopt;
}

json Schema::masked(const json& document, const std::string& prefix) const
{
    if (depthOf(document) > MaxPayloadDepth)
        return TooDeepMark;
    return maskedWalk(document, prefix);
}

json Schema::maskedWalk(const json& document, const std::string& prefix) const
{
    if (!document.is_object())
        return maskSecrets(document);
    json result = json::object();
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string key = join(prefix, it.key());
        const Rule* rule = find(key);
        const json& value = it.value();
        if (rule && rule->secret && maskable(value))
            result[it.key()] = SecretMask;
        else if (value.is_object() && !isSecretName(it.key()))
            result[it.key()] = maskedWalk(value, key);
        else
            result[it.key()] = maskedMember(it.key(), value, false);
    }
    return result;
}

bool isSecretName(const std::string& key)
{
    // Compared without case and separators: "Password", "pre_shared_key".
    static const char* const names[] = {"password", "passwd", "pass",  "pwd", "passphrase", "secret",
                                        "psk",      "pin",    "pincode", "puk", "token",     "key",
                                        "keys",     "keydata", "presharedkey"};
    // Names ending so hold key material or a password too:
    // "samUnlockKeys", "keyStoreKey", "wifiPassword", "accessToken".
    static const char* const endings[] = {"password", "passwd", "passphrase", "secret", "token", "key", "keys", "psk"};
    std::string name;
    for (const unsigned char c : lastPiece(key))
        if (c != '_' && c != '-' && c != ' ' && c != '.')
            name += static_cast<char>(std::tolower(c));
    const auto is = [&](const char* n) { return name == n; };
    const auto endsWith = [&](const char* n) {
        const std::string_view ending(n);
        return name.size() > ending.size() && std::string_view(name).substr(name.size() - ending.size()) == ending;
    };
    return std::any_of(std::begin(names), std::end(names), is) ||
           std::any_of(std::begin(endings), std::end(endings), endsWith);
}

std::vector<Rule> under(const std::string& prefix, std::vector<Rule> rules)
{
    for (Rule& rule : rules)
        rule.key = join(prefix, rule.key);
    return rules;
}

namespace {

// The '@' of every user part, chosen left to right in one pass over the
// text, so a value of any size costs linear time.
class UserParts {
public:
    explicit UserParts(const std::string& url) : url_(url)
    {
        for (size_t at = url.find('@'); at != std::string::npos; at = url.find('@', at + 1)) {
            if (hostFollows(url, at + 1))
                hostAts_.push_back(at);
        }
    }

    // The '@' ending a user part whose name ends at `colon`: the first one
    // that a host follows, as a later '@' may be in the path; when no host we
    // know follows ("u:p@ss@10.0(0.1"), the last one, as a log shows less
    // rather than a password.
    size_t endAfter(size_t colon) const
    {
        const auto host = std::lower_bound(hostAts_.begin(), hostAts_.end(), colon);
        if (host != hostAts_.end())
            return *host;
        const size_t last = url_.rfind('@');
        return last == std::string::npos || last < colon ? std::string::npos : last;
    }

private:
    const std::string& url_;
    std::vector<size_t> hostAts_;
};

} // namespace

std::string maskedUrl(const std::string& url)
{
    // An address is "[scheme://][user[:password]@]host[path]". Its user
    // name runs to the first of ":/?#@"; its password from that ':' to an
    // '@' (see UserParts::endAfter), so it may hold any character, '/', '?',
    // '#', '@' and ':' included. Past a host the path, query and fragment are
    // kept as they are up to the next "://". Where no host follows, the text
    // is no address and a user part may start after any of "/?#@": a log
    // shows less rather than a password. One pass from left to right.
    if (url.find('@') == std::string::npos)
        return url;
    const UserParts parts(url);
    std::string masked;
    size_t copied = 0;
    // Past a host: the next address starts after the next "://".
    const auto nextAddress = [&](size_t from) {
        const size_t mark = url.find("://", from);
        return mark == std::string::npos ? mark : mark + 3;
    };
    for (size_t start = 0; start < url.size();) {
        const size_t end = url.find_first_of(":/?#@", start);
        if (end == std::string::npos)
            break;
        if (url.compare(end, 3, "://") == 0) {
            start = end + 3;
            continue;
        }
        if (url[end] == ':') {
            const size_t at = parts.endAfter(end);
            if (at == std::string::npos)
                break;  // no '@' after this ':', so no password either
            masked.append(url, copied, end + 1 - copied).append(SecretMask);
            copied = at;
            start = hostFollows(url, at + 1) ? nextAddress(at) : at + 1;
        }
        else if (url[end] == '@')
            start = hostFollows(url, end + 1) ? nextAddress(end) : end + 1;
        else
            start = end > start && hostFollows(url, start) ? nextAddress(end) : end + 1;
    }
    return copied == 0 ? url : masked.append(url, copied);
}

json maskSecrets(const json& document)
{
    if (depthOf(document) > MaxPayloadDepth)
        return TooDeepMark;
    return maskedValue(document, false);
}

json keepMaskedSecrets(const json& sent, const json& stored)
{
    if (depthOf(sent) > MaxPayloadDepth || depthOf(stored) > MaxPayloadDepth)
        return sent;
    return restored(sent, stored);
}

std::string maskedText(const json& document)
{
    return dumpJson(maskSecrets(document));
}

std::string maskedText(const json& document, std::size_t maxBytes)
{
    Budget budget{maxBytes};
    std::string text = dumpJson(maskedValue(document, false, &budget));
    if (budget.cut)
        text += " ... (shown in part)";
    return text;
}

std::string loggableDocument(const json& document)
{
    // Room left for the record's own words and the note.
    return maskedText(document, Log::MaxMessage - 512);
}

std::string loggablePayload(const std::string& payload)
{
    return readPayload(payload).loggable();
}

std::string failureText(const std::exception& error)
{
    if (const auto* parse = dynamic_cast<const json::parse_error*>(&error))
        return "Invalid JSON (byte " + std::to_string(parse->byte) + ")";
    // Other library errors quote neither a payload nor a value; an error of
    // ours may quote a value, of which an answer carries a bounded part.
    return String::excerpt(error.what(), String::ErrorTextBytes);
}

} // namespace MQTT
