#pragma once
// Settings that arrive from outside (a broker client's config/set) checked
// against one table per service before anything is applied: only known keys,
// each with its kind of value and its range; which keys are secrets. Also the
// log-safe form of any payload and of a parse failure.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MQTT/Topic.h"
#include "String.h"

namespace MQTT {

enum class Kind {
    Text,     // any string
    Topic,    // a base or topic the broker takes to publish under (MQTT/Topic.h)
    Host,     // a host name or a numeric IPv4 or IPv6 address
    Url,      // an address of the rule's form, checked whole (addressFault)
    Integer,  // a whole JSON number within [min, max]
    Number,   // a finite JSON number within [min, max]
    Boolean,
    Choice,   // one of the texts in choices
    Any       // taken as it is (an opaque sub-document)
};

// How a setting writes a network address: "[scheme://][user[:password]@]
// host[:port][path]", read as the URL libraries read it: the host ends at the
// first '/', '?' or '#', and a user part holds no '@' (written "%40": the
// libraries decode it). The host is a host name, a numeric IPv4 address or an
// IPv6 address in brackets; the port, when given, 1-65535.
struct AddressForm {
    std::vector<std::string> schemes;  // lower case; "" takes an address without one
    bool credentials = false;          // a user part may come before the host
    bool path = false;                 // a path may follow
    // The path may carry a query and a fragment ("?...", "#..."): an FTP
    // folder may not, as libcurl leaves both out of the folder it uses, nor
    // ";type=", where libcurl ends an FTP path.
    bool query = false;
    bool emptyTaken = false;           // "" stands for no address
};

// A broker as the MQTT client reaches it: "host:port", "tcp://host:port"
// or "mqtt://host:port" (1883 when no port is named).
const AddressForm& brokerAddress();
// A host and an optional port, without scheme: "logs.example:514".
const AddressForm& hostAndPort();
// An FTP folder uploads go to: "ftp[s]://[user[:password]@]host[:port][/path]"
// without a query, a fragment or ";type="; "" for none.
const AddressForm& ftpFolder();
// A file fetched over HTTP: "http[s]://[user[:password]@]host[:port][/path]",
// a query and a fragment taken (the query is sent, the fragment is not).
const AddressForm& webAddress();

// An address as the rule reads it, and so as the library using it does.
struct AddressParts {
    std::string scheme;    // in lower case; empty when the address names none
    std::string user;      // user and password as written (percent-encoded)
    std::string password;
    std::string host;      // an IPv6 address without its brackets
    int port = 0;          // 0 when the address names none
};

struct AddressReading {
    AddressParts parts;                // when it fits
    std::optional<std::string> fault;  // why it does not, never quoting it
};

AddressReading readAddress(const std::string& address, const AddressForm& form);
// Why the address does not fit the form, never quoting it; none when it fits.
std::optional<std::string> addressFault(const std::string& address, const AddressForm& form);
// A broker address the rule took, as the broker library must be given it:
// the library compares the scheme as written ("TCP://" would be no address
// to it), the rule in any case.
std::string brokerLibraryUrl(const std::string& url);

struct Rule {
    std::string key;  // '/'-separated path; a "*" piece stands for any name
    Kind kind = Kind::Text;
    double min = -std::numeric_limits<double>::infinity();
    double max = std::numeric_limits<double>::infinity();
    std::vector<std::string> choices{};
    bool secret = false;
    bool nullable = false;  // null also taken: a member that does not apply
    // A further check of a value of the right kind (a code page the
    // converter knows): the reason it is refused, or none.
    std::function<std::optional<std::string>(const nlohmann::json&)> check{};
    AddressForm address{};  // of a Kind::Url
    // What a number counts where its key does not say ("milliseconds" for
    // a period): for a reader of the settings (tools/doc-tables).
    std::string unit{};
};

// The rules with prefix and '/' put before every key: a block's own table
// placed in a service's table.
std::vector<Rule> under(const std::string& prefix, std::vector<Rule> rules);

// Why a document was refused: the setting's path and a reason that never
// quotes the value.
// The reason given for a member no rule knows; a settings file's section
// no rule knows at all is kept as it is, and named with the second.
inline constexpr const char* UnknownSetting = "unknown setting";
inline constexpr const char* UnknownKept = "unknown setting, kept as it is";

struct Refusal {
    std::string key;
    std::string reason;
    // The key may be a set's own (an unknown one): a bounded part of it.
    std::string text() const { return String::excerpt(key) + ": " + reason; }
};

class Schema {
public:
    explicit Schema(std::vector<Rule> rules) : m_rules(std::move(rules)) {}

    // Every member of the document (an object) below prefix must be known
    // and valid. The first refusal, in document order, or none.
    std::optional<Refusal> check(const nlohmann::json& document, const std::string& prefix = "") const;
    // A copy with every secret of the table and every secret by name masked.
    nlohmann::json masked(const nlohmann::json& document, const std::string& prefix = "") const;
    const Rule* find(const std::string& key) const;
    const std::vector<Rule>& rules() const { return m_rules; }
    // Why the table refuses the value at key (a '/'-separated path), or none.
    std::optional<std::string> refusal(const std::string& key, const nlohmann::json& value) const;
    // What kept does with a member the table knows nothing of (no rule for
    // it or below it).
    enum class Unknown {
        Refuse,
        Keep  // a top-level member no rule knows, as it is (without names
              // holding '/' or NUL): a settings file may carry what no reader
              // uses. Unknown members of a known section are still refused.
    };
    // The document without the members check would refuse, each named in
    // refused: a settings file's bad values give way to the defaults.
    nlohmann::json kept(const nlohmann::json& document, std::vector<Refusal>& refused,
                        const std::string& prefix = "", Unknown unknown = Unknown::Refuse) const;
    // The same, each refusal logged as a warning.
    nlohmann::json accepted(const nlohmann::json& document, const std::string& prefix = "") const;

private:
    bool hasRulesBelow(const std::string& key) const;
    nlohmann::json maskedWalk(const nlohmann::json& document, const std::string& prefix) const;
    std::vector<Rule> m_rules;
};

// A settings file read through a service's table, as every service reads
// its own at start: the values the table refuses give way to the ones in
// force (the defaults at start), and members a known section does not have
// (a misspelt key) and names holding '/' or NUL are left out; top-level
// members no rule knows are kept as they are (Unknown::Keep). Each is logged
// as a warning that names the key and never the value; every other value is
// taken. Only a file that cannot be used at all (empty, larger than
// MaxSettingsFileBytes, not JSON, nested too deeply, not an object) is left
// whole to the service.
struct SettingsFile {
    enum class State {
        Missing,   // no file, it cannot be opened, or it is no regular file (a FIFO)
        Empty,     // no bytes at all
        Unusable,  // see problem
        Read       // settings holds what the table takes
    };
    State state = State::Missing;
    nlohmann::json settings = nlohmann::json::object();
    std::vector<Refusal> refused;
    std::string problem;  // never quotes the file
};

// Far above any service's settings, well below what the device's memory holds.
inline constexpr size_t MaxSettingsFileBytes = 1 << 20;

SettingsFile readSettingsFile(const std::string& path, const Schema& table);
// The table that takes every member as it is: a service's file before the
// service has named its own.
const Schema& anySettings();

// A value of a settings file that keeps only texts (an INI file) as the
// rule's kind reads it: "true" or "false" for a Boolean, a whole number for
// an Integer, a finite number for a Number; any other text stays a text, for
// the rule to refuse.
nlohmann::json valueFromText(const Rule& rule, const std::string& text);

inline constexpr const char* SecretMask = "********";

// Whether a setting's name (last piece of its path) names a secret or key
// material, in any case and with or without '_', '-' or '.': passwords,
// PINs, pre-shared keys, tokens, keys and key data ("password", "pin",
// "psk", "token", "key", "keys", "keyData", and names ending in "password",
// "secret", "token", "key" or "keys" such as "samUnlockKeys").
bool isSecretName(const std::string& key);
// A host name or a numeric IPv4 or IPv6 address (Kind::Host). Dotted
// digits are an IPv4 address or nothing.
bool usableHost(const std::string& host);
// The URL with the password of its user part masked ("ftp://u:********@h"),
// with or without a scheme ("u:********@h:1883"); the password may hold any
// character.
std::string maskedUrl(const std::string& url);
// The document with every secret by name masked (numbers too; inside a
// secret's object everything but the numbers that say which key it is) and
// every URL's password masked, at any depth. A document nested deeper than
// any payload may be is replaced whole by a mark.
nlohmann::json maskSecrets(const nlohmann::json& document);
// maskSecrets as compact JSON text, for a log line or a published message.
std::string maskedText(const nlohmann::json& document);
// maskedText within about maxBytes of text, for a log record of a document
// of any size: the walk stops once that much is shown (members and items
// past it are left out, a longer string is shown by its size, a deeper
// nesting by a mark), so it costs no more than the part shown. Ends in
// " ... (shown in part)" when something was left out.
std::string maskedText(const nlohmann::json& document, std::size_t maxBytes);
// A document as a log record shows it: maskedText within a record
// (Log::MaxMessage, less room for the record's own words).
// Build it only when the record's level is on (Log::enabled).
std::string loggableDocument(const nlohmann::json& document);
// Settings sent back as they were published: every value that is the mask
// of the stored value at the same path (the mask itself, or the stored URL
// with its password masked) becomes the stored value again.
nlohmann::json keepMaskedSecrets(const nlohmann::json& sent, const nlohmann::json& stored);
// A payload as the log may show it: JSON with its secrets masked; anything
// else (not JSON, too large, too deep) only by its size, never quoted.
std::string loggablePayload(const std::string& payload);
// A failure's text as it may be logged or published: the JSON library's
// parse errors, which quote the input, become "Invalid JSON (byte N)".
std::string failureText(const std::exception& error);

} // namespace MQTT
