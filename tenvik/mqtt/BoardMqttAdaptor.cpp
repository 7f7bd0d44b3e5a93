/*
 * Connects the board's Manager with the MQTT client in both directions. The constructor registers
 * a tree of nodes and a list of remote calls with the client; a set or call arrives as JSON, is
 * checked against a static Schema and becomes Manager calls, whose ErrorCode goes back as a Result
 * or an RPC reply. The other way, connection, status and event callbacks publish nodes and
 * messages. Checks have to come before typed reads, which rely on kinds and ranges already being
 * settled. The handlers share the Manager, the client and the mService flag.
 */
#include "mqtt/BoardMqttAdaptor.h"

#include "MQTT/Payload.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <optional>
#include <vector>

#include "MQTT/Schema.h"

#include "Version.h"

namespace ulvo::Board {

namespace {

using Result = MqttAdaptor::Result;

// A failed Result carries the error text in the place where a successful one carries the value, so
// look at the flag before using the second part.
Result failed(ErrorCode code)
{
    return {false, Helpers::errorCodeToString(code)};
}

// Success without a value: the setters return it, with null where a getter puts its reading.
const Result OK{true, nullptr};

// A value read by one facade call: the value, or null when the read failed.
template <typename T, typename Read>
nlohmann::json readOrNull(Read read)
{
    // Starts zeroed, and is dropped when the code is not Ok, so a failed read shows as null and
    // cannot be mistaken for a real 0 or false.
    T value{};
    return read(value) == Ok ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// A leaf read by one facade call: the value, or the failure text.
template <typename T, typename Read>
Result readLeaf(Read read)
{
    // Here the error reaches the client, unlike in readOrNull: the node is a single value, so
    // there are no sibling members worth showing without it.
    T value{};
    const ErrorCode result = read(value);
    return result == Ok ? Result{true, value} : failed(result);
}

// Looks a member up without throwing or inserting: a value that is not an object gives nullptr,
// just as an absent name does. The pointer reaches into the document, so it holds only while that
// document lives unchanged. A member that is present but null gives a valid pointer, which is why
// the setters test nullable members once more.
const nlohmann::json* member(const nlohmann::json& object, const char* name)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// --- member tables: the settings tables' checker for what goes to the board

using MQTT::Kind;
using MQTT::Rule;

// Zero is the lower bound, so a negative number is refused before it can meet an unsigned
// conversion. The limit is a double, which holds the largest one used here, UINT32_MAX
// (4294967295), exactly.
Rule whole(const std::string& key, double max)
{
    return {.key = key, .kind = Kind::Integer, .min = 0, .max = max};
}

Rule flag(const std::string& key)
{
    return {.key = key, .kind = Kind::Boolean};
}

Rule text(const std::string& key)
{
    return {.key = key, .kind = Kind::Text};
}

// nullable: null as the getter shows a member that does not apply; not sent.
Rule choice(const std::string& key, std::vector<std::string> choices, bool nullable = false)
{
    return {.key = key, .kind = Kind::Choice, .choices = std::move(choices), .nullable = nullable};
}

// The general error text comes first and the checker's own text after the colon, so the client
// gets both the class of error and the member concerned.
std::string invalid(const MQTT::Refusal& refusal)
{
    return Helpers::errorCodeToString(InvalidArgument) + ": " + refusal.text();
}

// Why a value may not go to the board, or none: a value that is not an
// object is malformed; a member the table does not know, or of the wrong
// kind, sign or range, is an invalid argument named in the text.
std::optional<std::string> refusal(const MQTT::Schema& table, const nlohmann::json& value)
{
    if (!value.is_object())
        return Helpers::errorCodeToString(MalformedRequest);
    if (const auto refused = table.check(value))
        return invalid(*refused);
    return std::nullopt;
}

// The members of a node of ports or pins: each named by an index below
// count in decimal, each an object, before the table checks their members.
std::optional<std::string> indexedRefusal(const MQTT::Schema& table, const nlohmann::json& value, unsigned count)
{
    if (!value.is_object())
        return Helpers::errorCodeToString(MalformedRequest);
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& name = it.key();
        // At most three digits, so stoul cannot overflow, and no leading zero, so one port has one
        // name. With a count of 4, "0" and "3" pass while "4", "03", "-1" and an empty name are
        // refused. The length and digit tests must stay ahead of stoul, which throws on text
        // without digits.
        const bool index = !name.empty() && name.size() <= 3 && name.find_first_not_of("0123456789") == std::string::npos &&
                           (name == "0" || name[0] != '0') && std::stoul(name) < count;
        if (!index)
            return invalid({name, "no such index (0 to " + std::to_string(count) + " - 1)"});
        if (!it->is_object())
            return invalid({name, "expected an object"});
    }
    return refusal(table, value);
}

Result refused(const std::string& text)
{
    return {false, text};
}

// The jack members that audioGet shows have no rule, so a set naming jack1 or jack2 is refused.
// Like the other tables, this one is built at the first call and kept for the life of the program.
const MQTT::Schema& audioTable()
{
    static const MQTT::Schema table({whole("channel", 255), flag("amplifier"), flag("mute")});
    return table;
}

// Both members may be null because serialGet itself writes null, as for the duplex of an rs232
// port, so such an entry can be sent back as it was read.
const MQTT::Schema& serialTable()
{
    static const MQTT::Schema table({choice("*/protocol", {"rs232", "rs485"}, true),
                                     choice("*/duplex", {"full", "half"}, true)});
    return table;
}

// The bound 65535 fits the unsigned short that gpioSet reads the value as. Whether a resistor or a
// value suits the pin is not judged here, since that depends on the mode the pin has at the time
// of the set.
const MQTT::Schema& gpioTable()
{
    static const MQTT::Schema table({choice("*/mode", {"digitalIn", "digitalOut", "analogIn"}),
                                     choice("*/resistor", {"", "floating", "pullUp", "pullDown"}, true),
                                     {.key = "*/value", .kind = Kind::Integer, .min = 0, .max = 65535, .nullable = true}});
    return table;
}

// The brightness is a percentage, which displaySet scales to the raw value of the board. The
// sensor reading that displayGet adds has no rule, so a set containing it is refused.
const MQTT::Schema& displayTable()
{
    static const MQTT::Schema table({whole("brightness", 100), choice("mode", {"manual", "auto"})});
    return table;
}

// A key such as "color/r" names r inside color. The rules bound the parts but do not demand them;
// lcdSet looks for a missing part itself. Width, height and idle can be read but not set.
const MQTT::Schema& lcdTable()
{
    static const MQTT::Schema table({flag("enabled"), flag("backlight"), whole("color/r", 255), whole("color/g", 255),
                                     whole("color/b", 255)});
    return table;
}

const MQTT::Schema& powerTable()
{
    // One rule for each entry of stringToPeripherals, so a name that passes is sure to be found by
    // at() in powerSet. Building the table at first use also keeps it clear of the order in which
    // globals are initialised.
    static const MQTT::Schema table([] {
        std::vector<Rule> rules;
        for (const auto& [name, peripheral] : stringToPeripherals)
            rules.push_back(flag(name));
        return rules;
    }());
    return table;
}

} // namespace

MqttAdaptor::MqttAdaptor(std::shared_ptr<Manager> manager, std::shared_ptr<MQTT::Client> client)
    : Logger("ManagerMqttAdaptor"), mManager(std::move(manager)), mClient(std::move(client))
{
    // Registers the tree at the root; publishNode later names its nodes by their path in this same
    // tree, such as "status".
    mClient->subscribeLambdaTree(buildTree(), "");
    subscribeCalls();
    // Whatever ends the connection, the status left says the service is
    // gone. The board's state needs the board, which a connection attempt
    // does not wait for: the will tells the service alone.
    mClient->setWill(MQTT::Message("status", R"({"service":false})", MQTT::Retained::Yes, MQTT::QoS::AtLeastOnce));
}

// All handlers share one signature, so a name and a member pointer describe a call, and a new call
// needs one more row. The string a handler returns is its reply.
void MqttAdaptor::subscribeCalls()
{
    using Call = std::string (MqttAdaptor::*)(const std::string&, const std::string&, const std::string&);
    // In the order the calls are registered.
    static const std::pair<const char*, Call> CALLS[] = {
        {"lcd/clear", &MqttAdaptor::lcdClear},   {"lcd/disable", &MqttAdaptor::lcdDisable},
        {"lcd/draw", &MqttAdaptor::lcdDraw},     {"lcd/draw/bitmap", &MqttAdaptor::lcdDrawBitmap},
        {"lcd/draw/text", &MqttAdaptor::lcdDrawText}, {"lcd/enable", &MqttAdaptor::lcdEnable},
        {"lcd/store", &MqttAdaptor::lcdStore},   {"lcd/store/buffer", &MqttAdaptor::lcdStoreBuffer},
        {"lcd/store/file", &MqttAdaptor::lcdStoreFile}, {"led/color/set", &MqttAdaptor::ledColorSet},
        {"led/off", &MqttAdaptor::ledOff},       {"led/play", &MqttAdaptor::ledPlay},
        {"buzzer/play", &MqttAdaptor::buzzerPlay}, {"ota", &MqttAdaptor::ota},
        {"power/reset", &MqttAdaptor::powerReset},
    };
    // The member pointer is copied into the closure, which runs long after the loop variable is
    // gone. The closure also holds a bare this, so the adaptor must still exist whenever the
    // client runs a call.
    for (const auto& [name, call] : CALLS)
        mClient->subscribeRpc(name, [this, call = call](const std::string& n, const std::string& payload, const std::string& id) {
            return (this->*call)(n, payload, id);
        });
}

// Nodes that can be set go through leaf, which pairs a getter with a setter of this class; the
// nodes under status and info are given a getter alone. The tree is put together from the inside
// out, with device nested in status, and status and info in root.
LambdaTree MqttAdaptor::buildTree()
{
    // A copy of the shared pointer, so the reading lambdas keep the Manager alive by themselves
    // and do not need this.
    auto m = mManager;
    // The inner lambdas capture by value because leaf and its parameters are gone by the time the
    // client calls a node.
    const auto leaf = [this](Result (MqttAdaptor::*get)(), Result (MqttAdaptor::*set)(const nlohmann::json&)) {
        return LambdaTree([this, get] { return (this->*get)(); },
                          [this, set](const nlohmann::json& v) { return (this->*set)(v); });
    };
    LambdaTree::Children device = {
        {"active", LambdaTree([m] { return Result{true, m->getIsActive()}; })},
        {"hardwareStatus", LambdaTree([m] {
             // Two board reads make one node. If either fails, the whole node fails, so a hardware
             // status is never shown without its lastBootStatus.
             Hardware::Status status;
             if (const ErrorCode e = m->hardwareStatusGet(status); e != Ok)
                 return failed(e);
             BootloaderStatus boot;
             if (const ErrorCode e = m->bootloaderStatusGet(boot); e != Ok)
                 return failed(e);
             nlohmann::json j = status.toJson();
             j["lastBootStatus"] = boot.toJson();
             return Result{true, j};
         })},
        {"heater", LambdaTree([m] { return readLeaf<bool>([&](bool& v) { return m->caseHeaterEnabledGet(v); }); })},
        {"ignition", LambdaTree([m] { return readLeaf<bool>([&](bool& v) { return m->gpioDigitalInputIgnitionGet(v); }); })},
        {"poleId", LambdaTree([m] { return readLeaf<std::string>([&](std::string& v) { return m->poleIDGet(v); }); })},
        {"temperature", LambdaTree([m] { return readLeaf<double>([&](double& v) { return m->caseTemperatureGet(v); }); })},
        {"uptime", LambdaTree([m] { return readLeaf<unsigned>([&](unsigned& v) { return m->systemUptimeGet(v); }); })},
        {"voltage", LambdaTree([m] { return readLeaf<double>([&](double& v) { return m->systemVoltageGet(v); }); })},
    };
    LambdaTree::Children status = {
        {"device", LambdaTree(device)},
        {"service", LambdaTree([this] { return Result{true, mService.load()}; })},
    };
    LambdaTree::Children info = {
        {"device", LambdaTree([m] {
             std::string firmware, id, hardware;
             m->firmwareVersionGet(firmware);
             m->hardwareIDGet(id);
             m->hardwareVersionGet(hardware);
             return Result{true, {{"firmwareVersion", firmware}, {"hardwareId", id}, {"hardwareVersion", hardware}}};
         })},
        {"service", LambdaTree([] { return Result{true, {{"type", "tenvik"}, {"version", getProjectVersion()}}}; })},
    };
    LambdaTree::Children root = {
        {"audio", leaf(&MqttAdaptor::audioGet, &MqttAdaptor::audioSet)},
        {"serial", leaf(&MqttAdaptor::serialGet, &MqttAdaptor::serialSet)},
        {"gpio", leaf(&MqttAdaptor::gpioGet, &MqttAdaptor::gpioSet)},
        {"display", leaf(&MqttAdaptor::displayGet, &MqttAdaptor::displaySet)},
        {"lcd", leaf(&MqttAdaptor::lcdGet, &MqttAdaptor::lcdSet)},
        {"power", leaf(&MqttAdaptor::powerGet, &MqttAdaptor::powerSet)},
        {"info", LambdaTree(info)},
        {"status", LambdaTree(status)},
    };
    return LambdaTree(root);
}

// Retained, so the broker hands the last state to a subscriber that comes later instead of leaving
// it to wait for the next change.
void MqttAdaptor::publishNode(const std::string& path)
{
    mClient->publishLambdaTreeNode(path, MQTT::Retained::Yes, MQTT::QoS::AtMostOnce);
}

// Publishing the status here also replaces the retained will, {"service":false}, that an earlier
// broken connection may have left behind.
void MqttAdaptor::onConnected()
{
    publishNode("status");
    publishNode("info");
}

// Sets the flag without publishing; the status that carries it goes out in onConnected.
void MqttAdaptor::onStarting()
{
    mService = true;
}

// The flag has to fall before the publish, because the status node reads it for its payload. In
// the other order the retained status could go on saying that the service is there.
void MqttAdaptor::onStopping()
{
    mService = false;
    publishNode("status");
}

void MqttAdaptor::onStatusChanged()
{
    publishNode("status");
}

// A static function taking void*, the shape a plain callback needs. The pointer must be the
// MqttAdaptor itself, since static_cast checks nothing.
void MqttAdaptor::refreshStatus(void* adaptor)
{
    static_cast<MqttAdaptor*>(adaptor)->publishNode("status");
}

namespace {

// The events that tell of a change of a member of the status: the ignition
// input, and the case temperature the board found too high.
bool changesStatus(int type)
{
    static constexpr int kinds[] = {LPCEvent::IgnitionChanged, LPCEvent::Overtemperature};
    return std::find(std::begin(kinds), std::end(kinds), type) != std::end(kinds);
}

} // namespace

void MqttAdaptor::onEvent(const LPCEvent& event)
{
    // The message is not retained: an event is a moment, and a late subscriber would take an old
    // one for new. The timestamp runs from year down to second without separators, so the texts
    // sort in order of time.
    const nlohmann::json payload = {
        {"name", event.name}, {"timestamp", event.timestamp.toString("%Y%m%d%H%M%S")}, {"data", event.data}};
    mClient->publish(MQTT::Message("event", payload.dump(), MQTT::Retained::No, MQTT::QoS::AtMostOnce), true);
    // Events that come together make one status (a start while one waits
    // restarts its countdown).
    if (changesStatus(event.type))
        mStatusRefresh.start(0);
}

// --- settable nodes ---------------------------------------------------------------

Result MqttAdaptor::audioGet()
{
    // Members are read one by one, so a failed read leaves its own member null while the others
    // still show, and the node as a whole succeeds.
    nlohmann::json j;
    j["channel"] = readOrNull<int>([&](int& v) { return mManager->audioChannelSelectedGet(v); });
    j["amplifier"] = readOrNull<bool>([&](bool& v) { return mManager->audioAmplifierEnabledGet(v); });
    j["mute"] = readOrNull<bool>([&](bool& v) { return mManager->audioMutedGet(v); });
    // The names jack1 and jack2 count from one, the Manager's index from zero.
    j["jack1"] = readOrNull<bool>([&](bool& v) { return mManager->audioJackConnectedGet(0, v); });
    j["jack2"] = readOrNull<bool>([&](bool& v) { return mManager->audioJackConnectedGet(1, v); });
    return {true, j};
}

Result MqttAdaptor::audioSet(const nlohmann::json& value)
{
    // Every member checked before anything goes to the board.
    if (const auto text = refusal(audioTable(), value))
        return refused(*text);
    // Members go to the board in this fixed order, whatever their order in the payload. The first
    // failure ends the set with its error, and what was sent before it stays in force.
    if (const auto* c = member(value, "channel"))
        if (const ErrorCode e = mManager->audioChannelSelectedSet(c->get<int>()); e != Ok)
            return failed(e);
    if (const auto* a = member(value, "amplifier"))
        if (const ErrorCode e = mManager->audioAmplifierEnabledSet(a->get<bool>()); e != Ok)
            return failed(e);
    if (const auto* mu = member(value, "mute"))
        if (const ErrorCode e = mManager->audioMutedSet(mu->get<bool>()); e != Ok)
            return failed(e);
    return OK;
}

Result MqttAdaptor::serialGet()
{
    // Made an object from the start, so a board without ports gives {} and not null.
    nlohmann::json j = nlohmann::json::object();
    for (unsigned port = 0; port < mManager->serialPortCountGet(); ++port) {
        Serial::Protocol protocol = Serial::rs232;
        Serial::Duplex duplex = Serial::full;
        // A reference into j: the subscript creates the member at once, so a port whose reading
        // fails is still listed, with null as its value.
        nlohmann::json& entry = j[std::to_string(port)];
        if (mManager->serialDuplexGet(port, duplex) != Ok || mManager->serialProtocolGet(port, protocol) != Ok) {
            entry = nullptr;
            continue;
        }
        // Whatever duplex was read is dropped for rs232 and shown as null, the sign for a member
        // that does not apply.
        if (protocol == Serial::rs232) {
            entry = {{"duplex", nullptr}, {"protocol", "rs232"}};
            continue;
        }
        // A value outside the known enumerators becomes null, so no wrong word is shown for it.
        entry["duplex"] = duplex == Serial::full ? nlohmann::json("full")
                          : duplex == Serial::half ? nlohmann::json("half")
                                                   : nlohmann::json(nullptr);
        entry["protocol"] = protocol == Serial::rs485 ? nlohmann::json("rs485") : nlohmann::json(nullptr);
    }
    return {true, j};
}

Result MqttAdaptor::serialSet(const nlohmann::json& value)
{
    if (const auto text = indexedRefusal(serialTable(), value, mManager->serialPortCountGet()))
        return refused(*text);
    // Walks the port numbers and not the payload, so ports are set in ascending order; the keys of
    // a JSON object are sorted as text, with "10" ahead of "2".
    for (unsigned port = 0; port < mManager->serialPortCountGet(); ++port) {
        const auto* entry = member(value, std::to_string(port).c_str());
        if (!entry)
            continue;
        // A null passes the table, and the is_string test leaves it out here. The comparison needs
        // just two outcomes because the table has refused any word but rs232 and rs485.
        if (const auto* p = member(*entry, "protocol"); p && p->is_string()) {
            const Serial::Protocol protocol = *p == "rs485" ? Serial::rs485 : Serial::rs232;
            if (const ErrorCode e = mManager->serialProtocolSet(port, protocol); e != Ok)
                return failed(e);
        }
        // Sent after the protocol, so the duplex is applied to the port as this set leaves it.
        if (const auto* d = member(*entry, "duplex"); d && d->is_string()) {
            if (const ErrorCode e = mManager->serialDuplexSet(port, *d == "half" ? Serial::half : Serial::full); e != Ok)
                return failed(e);
        }
    }
    return OK;
}

Result MqttAdaptor::gpioGet()
{
    nlohmann::json j = nlohmann::json::object();
    for (unsigned pin = 0; pin < mManager->gpioPinCountGet(); ++pin) {
        // Starting values for gpioPinGet to replace; they are not shown when it fails.
        GPIO gpio(GPIO::Input, GPIO::Digital, 0);
        nlohmann::json& entry = j[std::to_string(pin)];
        if (mManager->gpioPinGet(pin, gpio) != Ok) {
            entry = nullptr;
            continue;
        }
        entry = gpio.toJson();
        // For an input the value is read separately and replaces the one from the pin's
        // description; if that read fails, the value alone turns null and the rest of the entry
        // stays. An output keeps what toJson gave.
        if (gpio.mode == GPIO::Input)
            entry["value"] = readOrNull<unsigned short>([&](unsigned short& v) { return mManager->gpioValueGet(pin, v); });
    }
    return {true, j};
}

Result MqttAdaptor::gpioSet(const nlohmann::json& value)
{
    if (const auto text = indexedRefusal(gpioTable(), value, mManager->gpioPinCountGet()))
        return refused(*text);
    for (unsigned pin = 0; pin < mManager->gpioPinCountGet(); ++pin) {
        const auto* entry = member(value, std::to_string(pin).c_str());
        if (!entry)
            continue;
        if (const auto* m = member(*entry, "mode")) {
            // One word holds two settings, so the same text goes through both converters:
            // "analogIn" gives a direction as the Mode and a signal type as the Encoding.
            const GPIO::Mode mode = GPIO::strToMode(m->get<std::string>());
            const GPIO::Encoding encoding = GPIO::strToEncoding(m->get<std::string>());
            if (const ErrorCode e = mManager->gpioModeSet(pin, mode, encoding); e != Ok)
                return failed(e);
        }
        // The mode is asked for even when this set has just written it, because resistor and value
        // are judged by the mode in force. So {"value":1} alone works on a pin that is already an
        // output, and {"mode":"digitalOut","value":1} works in one set.
        GPIO::Mode mode{};
        GPIO::Encoding encoding{};
        if (const ErrorCode e = mManager->gpioModeGet(pin, mode, encoding); e != Ok)
            return failed(e);
        // A resistor is accepted for inputs alone, and null is passed over. This test needs the
        // pin's mode, so it runs after earlier pins were handled; a refusal here leaves their new
        // settings in force.
        if (const auto* r = member(*entry, "resistor"); r && r->is_string()) {
            if (mode != GPIO::Input)
                return failed(InvalidArgument);
            if (const ErrorCode e = mManager->gpioPullResistorSet(pin, GPIO::strToResistor(r->get<std::string>())); e != Ok)
                return failed(e);
        }
        // Only an output can be given a value. The null that gpioGet may show is skipped, and the
        // table's range makes the conversion to unsigned short lossless.
        if (const auto* v = member(*entry, "value"); v && !v->is_null()) {
            if (mode != GPIO::Output)
                return failed(InvalidArgument);
            if (const ErrorCode e = mManager->gpioValueSet(pin, v->get<unsigned short>()); e != Ok)
                return failed(e);
        }
    }
    return OK;
}

Result MqttAdaptor::displayGet()
{
    // If one of the three reads fails, the node fails with that error, where audioGet would show a
    // null member.
    unsigned char raw = 0;
    if (const ErrorCode e = mManager->displayBrightnessGet(raw); e != Ok)
        return failed(e);
    bool automatic = false;
    if (const ErrorCode e = mManager->displayBrightnessModeGet(automatic); e != Ok)
        return failed(e);
    unsigned char sensor = 0;
    if (const ErrorCode e = mManager->displayBrightnessSensorGet(sensor); e != Ok)
        return failed(e);
    // Raw 50 to 255 is spread over 0 to 100 percent. Raw values up to 49 give 0, which also keeps
    // raw - 50 from going negative before the unsigned conversion. The 0.5 rounds to the nearest
    // percent: raw 153 gives 103 * 100 / 205 + 0.5 = 50.74, cut to 50.
    const unsigned brightness = raw <= 49 ? 0 : unsigned((raw - 50) * 100.0 / 205 + 0.5);
    // The sensor is scaled over the full range from 0 to 255 and cut, not rounded: 128 gives 12800
    // / 255 = 50, and 254 gives 99.
    return {true,
            {{"brightness", brightness}, {"mode", automatic ? "auto" : "manual"}, {"sensor", unsigned(sensor) * 100 / 255}}};
}

Result MqttAdaptor::displaySet(const nlohmann::json& value)
{
    if (const auto text = refusal(displayTable(), value))
        return refused(*text);
    // The mode goes first, so a brightness in the same set reaches the board with the new mode in
    // place. The table admits "manual" and "auto", so anything that is not "auto" means manual.
    if (const auto* m = member(value, "mode"))
        if (const ErrorCode e = mManager->displayBrightnessModeSet(*m == "auto"); e != Ok)
            return failed(e);
    if (const auto* b = member(value, "brightness")) {
        const unsigned percent = b->get<unsigned>();
        // The inverse of displayGet: 0 percent becomes raw 50, 50 percent 102.5 + 50.5 = 153, and
        // 100 percent 255.5, cut to 255, the top of an unsigned char. The table's limit of 100 is
        // what keeps the cast from wrapping. One percent spans 2.05 raw steps, so a percentage
        // that was set is read back unchanged.
        const auto raw = static_cast<unsigned char>(unsigned(percent * 205.0 / 100 + 50 + 0.5));
        if (const ErrorCode e = mManager->displayBrightnessSet(raw); e != Ok)
            return failed(e);
    }
    return OK;
}

Result MqttAdaptor::lcdGet()
{
    nlohmann::json j;
    Color color;
    // The color comes from one call, so its parts are shown together or the member is null as a
    // whole; the other members fail one by one.
    j["color"] = mManager->lcdBacklightColorGet(color) == Ok
                     ? nlohmann::json{{"r", color.red}, {"g", color.green}, {"b", color.blue}}
                     : nlohmann::json(nullptr);
    j["width"] = readOrNull<int>([&](int& v) { return mManager->lcdGetWidth(v); });
    j["height"] = readOrNull<int>([&](int& v) { return mManager->lcdGetHeight(v); });
    j["enabled"] = readOrNull<bool>([&](bool& v) { return mManager->lcdEnabledGet(v); });
    j["idle"] = readOrNull<bool>([&](bool& v) { return mManager->lcdIdleGet(v); });
    j["backlight"] = readOrNull<bool>([&](bool& v) { return mManager->lcdBacklightEnabledGet(v); });
    return {true, j};
}

Result MqttAdaptor::lcdSet(const nlohmann::json& value)
{
    if (const auto text = refusal(lcdTable(), value))
        return refused(*text);
    const auto* c = member(value, "color");
    // The board takes the color in one call, so a part left out has no value to send, and
    // {"color":{"r":255}} is malformed. Testing this ahead of the first write means an incomplete
    // color leaves enabled and backlight untouched as well.
    if (c && (!member(*c, "r") || !member(*c, "g") || !member(*c, "b"))) {
        log(Log::Debug, "Missing color part(s)");
        return failed(MalformedRequest);
    }
    if (const auto* e = member(value, "enabled")) {
        log(Log::Debug, "Setting enabled");
        if (const ErrorCode r = mManager->lcdEnabledSet(e->get<bool>()); r != Ok)
            return failed(r);
    }
    if (const auto* b = member(value, "backlight")) {
        log(Log::Debug, "Setting backlight");
        if (const ErrorCode r = mManager->lcdBacklightEnabledSet(b->get<bool>()); r != Ok)
            return failed(r);
    }
    if (c) {
        log(Log::Debug, "Setting color");
        // The checks above have shown that the three parts exist and lie between 0 and 255, so
        // at() finds them and the narrowing to uint8_t loses nothing.
        const auto part = [&](const char* name) { return c->at(name).get<uint8_t>(); };
        if (const ErrorCode e = mManager->lcdBacklightColorSet(Color(part("r"), part("g"), part("b"))); e != Ok)
            return failed(e);
    }
    log(Log::Debug, "Done");
    return OK;
}

Result MqttAdaptor::powerGet()
{
    nlohmann::json j = nlohmann::json::object();
    // Goes through the same map that powerTable is built from, so the names shown here are the
    // ones a set accepts. A peripheral whose read fails shows null.
    for (const auto& [name, peripheral] : stringToPeripherals)
        j[name] = readOrNull<bool>([&, peripheral = peripheral](bool& v) {
            return mManager->peripheralPoweredGet(peripheral, v);
        });
    return {true, j};
}

Result MqttAdaptor::powerSet(const nlohmann::json& value)
{
    if (const auto text = refusal(powerTable(), value))
        return refused(*text);
    // The keys of a JSON object are kept sorted, so peripherals are switched in the order of their
    // names and not in the order sent. A failure ends the walk, and those switched before it stay
    // as set.
    for (auto it = value.begin(); it != value.end(); ++it) {
        log(Log::Debug, "Setting power of: %s", it.key().c_str());
        // at() throws on an unknown name; powerTable has refused such names before the loop.
        const Peripheral peripheral = stringToPeripherals.at(it.key());
        if (const ErrorCode e = mManager->peripheralPoweredSet(peripheral, it->get<bool>()); e != Ok)
            return failed(e);
    }
    return OK;
}

} // namespace ulvo::Board

// --- calls ------------------------------------------------------------------------------

namespace ulvo::Board {

namespace {

// The payload as JSON, as the client read it within its bounds; null with
// `ok` false when it is not a JSON document.
nlohmann::json parsePayload(const std::string& payload, bool& ok)
{
    MQTT::Payload read = MQTT::takeReceived(payload);
    // Asked before the document is moved out of read on the next line.
    ok = read.json();
    return std::move(read.document);
}

// A checked member's value; `fallback` when absent.
template <typename T>
T value(const nlohmann::json& object, const char* name, T fallback = T{})
{
    // get throws on a wrong kind and narrows numbers without a word, 256 to 0 for uint8_t, so the
    // payload must first have passed a table whose limits fit T. Without a fallback an absent
    // member gives 0, false or an empty text.
    const auto* m = member(object, name);
    return m ? m->get<T>() : fallback;
}

// Hex text to bytes: an odd length gets a leading "0".
std::vector<uint8_t> hexBytes(std::string text)
{
    // The loop below takes digits in pairs and reads text[i + 1], so the length must be even.
    // "abc" becomes "0abc" and gives the bytes 0x0a and 0xbc.
    if (text.size() % 2 != 0)
        text.insert(text.begin(), '0');
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        // strtoul needs a terminated string, hence the closing zero. It does not report a
        // character that is no digit but returns a shorter value or 0, so the text must have
        // passed hexFault before.
        const char pair[3] = {text[i], text[i + 1], 0};
        bytes.push_back(uint8_t(std::strtoul(pair, nullptr, 16)));
    }
    return bytes;
}

// The extra check of the "buffer" rule: returns the complaint, or none. A text without characters
// has no wrong digit and passes. get_ref throws on a value that is not a string, so use this with
// text rules alone.
std::optional<std::string> hexFault(const nlohmann::json& value)
{
    const std::string& text = value.get_ref<const std::string&>();
    if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::string("expected hexadecimal digits");
    return std::nullopt;
}

bool completed(const std::string& reply)
{
    // Parsed with exceptions off: text that is not JSON gives a discarded value, which is no
    // object, so it counts as not completed. An object without the member counts the same.
    const auto j = nlohmann::json::parse(reply, nullptr, false);
    return j.is_object() && j.value("completed", false);
}

// For refusals that already have their full text; makeRpcResponse serves the plain error codes.
std::string rpcRefused(const std::string& text)
{
    return MQTT::Client::makeRpcFailed(text, nullptr);
}

// A call's payload checked whole before anything goes to the board: an
// object holding its required members (else malformed), each member known
// and of its kind and range (else an invalid argument naming it). prefix
// names the element of a batch.
std::optional<std::string> callRefusal(const MQTT::Schema& table, const nlohmann::json& j,
                                       std::initializer_list<const char*> required, const std::string& prefix = "")
{
    if (!j.is_object())
        return Helpers::errorCodeToString(MalformedRequest);
    // Presence is tested ahead of the table, so a payload with one member missing and another out
    // of range is called malformed. A member holding null counts as present here and is left to
    // the table.
    for (const char* name : required)
        if (!j.contains(name))
            return Helpers::errorCodeToString(MalformedRequest);
    if (auto refused = table.check(j)) {
        // Puts the element's place in front of the key, so a refused width in the third element of
        // a batch is reported as "2/width".
        if (!prefix.empty())
            refused->key = prefix + "/" + refused->key;
        return invalid(*refused);
    }
    return std::nullopt;
}

// The prefix is joined as it stands, so a nested color has to bring its slash: "color/" gives
// "color/r", an empty prefix plain "r".
std::vector<Rule> colorRules(const std::string& prefix)
{
    return {whole(prefix + "r", 255), whole(prefix + "g", 255), whole(prefix + "b", 255)};
}

const MQTT::Schema& ledColorTable()
{
    static const MQTT::Schema table(colorRules(""));
    return table;
}

const MQTT::Schema& ledPlayTable()
{
    // steps passes with any kind, because ledPlay tests for an array itself and takes the elements
    // through ledStepTable one at a time. repeat ends at INT_MAX since it is read as an int.
    static const MQTT::Schema table({{.key = "steps", .kind = Kind::Any}, whole("repeat", INT_MAX)});
    return table;
}

const MQTT::Schema& ledStepTable()
{
    // The rules for one element of steps. The duration ends at UINT32_MAX, matching the uint32_t
    // that ledPlay reads it as.
    static const MQTT::Schema table([] {
        std::vector<Rule> rules = colorRules("color/");
        rules.push_back(whole("duration", UINT32_MAX));
        return rules;
    }());
    return table;
}

const MQTT::Schema& buzzerTable()
{
    // The limits are those of the types buzzerPlay reads: unsigned short for the two times,
    // unsigned char for repeat. Raising one here without widening the type there would let values
    // wrap silently.
    static const MQTT::Schema table({whole("onMsec", 65535), whole("offMsec", 65535), whole("repeat", 255)});
    return table;
}

const MQTT::Schema& otaTable()
{
    static const MQTT::Schema table({text("path")});
    return table;
}

const MQTT::Schema& powerResetTable()
{
    // The choices come from the map in which powerReset looks the name up, so an accepted id is
    // found there.
    static const MQTT::Schema table([] {
        std::vector<std::string> names;
        for (const auto& [name, peripheral] : stringToPeripherals)
            names.push_back(name);
        return std::vector<Rule>{choice("id", names)};
    }());
    return table;
}

// The bitmap stores: "path" names a file, "buffer" holds hex text.
const MQTT::Schema& storeTable(const std::string& source)
{
    // The two tables differ in their data member alone. Neither knows the member of the other, so
    // a payload with both "path" and "buffer" is refused.
    const auto rules = [](Rule data) {
        return std::vector<Rule>{whole("bank", INT32_MAX), whole("width", INT32_MAX), whole("height", INT32_MAX),
                                 flag("compressed"), std::move(data)};
    };
    static const MQTT::Schema path(rules(text("path")));
    static const MQTT::Schema buffer(rules({.key = "buffer", .kind = Kind::Text, .check = hexFault}));
    return source == "path" ? path : buffer;
}

const MQTT::Schema& drawBitmapTable()
{
    // type may be left out of a single draw; it has a rule so that lcdDraw can pass its elements
    // on unchanged.
    static const MQTT::Schema table({choice("type", {"bitmap"}), whole("bank", INT32_MAX), whole("width", INT32_MAX),
                                     whole("height", INT32_MAX), whole("x", INT32_MAX), whole("y", INT32_MAX)});
    return table;
}

const MQTT::Schema& drawTextTable()
{
    // The alignment members are free text here: lcdDrawText gives a word it does not know the
    // middle position instead of refusing it.
    static const MQTT::Schema table({choice("type", {"text"}), text("text"), whole("font", UINT32_MAX),
                                     whole("spacing", INT32_MAX), whole("x", INT32_MAX), whole("y", INT32_MAX),
                                     whole("width", INT32_MAX), whole("height", INT32_MAX), text("alignH"),
                                     text("alignV")});
    return table;
}

std::optional<std::string> storeRefusal(const nlohmann::json& j, const char* source, const std::string& prefix = "")
{
    // source does two jobs: it picks the table and is itself a required member, so a store without
    // its data is malformed.
    return callRefusal(storeTable(source), j, {"bank", "width", "height", source}, prefix);
}

std::optional<std::string> drawBitmapRefusal(const nlohmann::json& j, const std::string& prefix = "")
{
    return callRefusal(drawBitmapTable(), j, {"bank", "width", "height"}, prefix);
}

std::optional<std::string> drawTextRefusal(const nlohmann::json& j, const std::string& prefix = "")
{
    return callRefusal(drawTextTable(), j, {"text"}, prefix);
}

} // namespace

std::string MqttAdaptor::makeRpcResponse(ErrorCode code, const nlohmann::json& data)
{
    // data is part of the reply on success alone; a failure carries the error text and null.
    if (code == Ok)
        return MQTT::Client::makeRpcCompleted(data);
    return MQTT::Client::makeRpcFailed(Helpers::errorCodeToString(code), nullptr);
}

std::string MqttAdaptor::lcdSwitch(bool on)
{
    // The screen goes first, and when that fails the backlight is left alone and the reply holds
    // the screen's error. If the backlight fails, the screen stays switched.
    const ErrorCode screen = mManager->lcdEnabledSet(on);
    if (screen != Ok)
        return makeRpcResponse(screen);
    return makeRpcResponse(mManager->lcdBacklightEnabledSet(on));
}

std::string MqttAdaptor::lcdEnable(const std::string&, const std::string&, const std::string&) { return lcdSwitch(true); }
std::string MqttAdaptor::lcdDisable(const std::string&, const std::string&, const std::string&) { return lcdSwitch(false); }
std::string MqttAdaptor::lcdClear(const std::string&, const std::string&, const std::string&)
{
    return makeRpcResponse(mManager->lcdClear());
}
std::string MqttAdaptor::ledOff(const std::string&, const std::string&, const std::string&)
{
    return makeRpcResponse(mManager->ledOff());
}

// The call's payload as JSON; false (logged) when it is not JSON.
bool MqttAdaptor::parseObject(const std::string& payload, nlohmann::json& j)
{
    bool ok = false;
    j = parsePayload(payload, ok);
    // JSON that is not an object is logged but still returns true; callRefusal then answers it as
    // malformed. Callers must therefore not touch members of j before that check.
    if (ok && !j.is_object())
        log(Log::Debug, "Not an object");
    return ok;
}

std::string MqttAdaptor::ledColorSet(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (const auto text = callRefusal(ledColorTable(), j, {"r", "g", "b"}))
        return rpcRefused(*text);
    return makeRpcResponse(mManager->ledColorSet(Color(value<uint8_t>(j, "r"), value<uint8_t>(j, "g"), value<uint8_t>(j, "b"))));
}

std::string MqttAdaptor::ledPlay(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (const auto text = callRefusal(ledPlayTable(), j, {"steps"}))
        return rpcRefused(*text);
    // The subscript would insert a null for an absent name; callRefusal has just shown that steps
    // is there.
    const nlohmann::json& steps = j["steps"];
    if (!steps.is_array()) {
        log(Log::Debug, "Steps not an array");
        return makeRpcResponse(MalformedRequest);
    }
    // The whole animation is gathered before the board is called, so a fault in the last step
    // means that none of it is played.
    std::vector<LED::AnimationStep> animation;
    for (size_t i = 0; i < steps.size(); ++i) {
        const nlohmann::json& step = steps[i];
        // callRefusal looks for required members at the top level of a step, so the parts inside
        // color are looked for by hand. A step that is not an object ends here too, as member
        // gives nullptr for it.
        const auto* color = member(step, "color");
        if (!color || !color->is_object() || !color->contains("r") || !color->contains("g") || !color->contains("b")) {
            log(Log::Debug, "Missing argument");
            return makeRpcResponse(MalformedRequest);
        }
        // The prefix names the step, counted from zero: a refused duration in the second one is
        // reported as "steps/1/duration".
        if (const auto text = callRefusal(ledStepTable(), step, {"duration"}, "steps/" + std::to_string(i)))
            return rpcRefused(*text);
        animation.push_back({Color(value<uint8_t>(*color, "r"), value<uint8_t>(*color, "g"), value<uint8_t>(*color, "b")),
                             int64_t(value<uint32_t>(step, "duration"))});
    }
    return makeRpcResponse(mManager->ledPlay(animation, value<int>(j, "repeat")));
}

std::string MqttAdaptor::buzzerPlay(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (const auto text = callRefusal(buzzerTable(), j, {"onMsec"}))
        return rpcRefused(*text);
    // onMsec is required; offMsec and repeat may be left out and are then sent as 0.
    return makeRpcResponse(mManager->buzzerPlay(value<unsigned short>(j, "onMsec"), value<unsigned short>(j, "offMsec"),
                                                value<unsigned char>(j, "repeat")));
}

std::string MqttAdaptor::ota(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (const auto text = callRefusal(otaTable(), j, {"path"}))
        return rpcRefused(*text);
    // path is known to be present and a text by now, so get cannot throw. The reply tells no more
    // than the code firmwareUpdateAsync returns.
    return makeRpcResponse(mManager->firmwareUpdateAsync(j["path"].get<std::string>()));
}

std::string MqttAdaptor::powerReset(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (const auto text = callRefusal(powerResetTable(), j, {"id"}))
        return rpcRefused(*text);
    const std::string name = j["id"].get<std::string>();
    log(Log::Debug, "Resetting: %s", name.c_str());
    const ErrorCode result = mManager->peripheralReset(stringToPeripherals.at(name));
    // The peripheral's node is published whether or not the reset succeeded, and not retained,
    // unlike in publishNode. The reply still carries the code of the reset, which is why that was
    // kept.
    mClient->publishLambdaTreeNode("power/" + name, MQTT::Retained::No, MQTT::QoS::AtMostOnce);
    return makeRpcResponse(result);
}

// --- LCD drawing and bitmap store calls -----------------------------------------------

// One bitmap store: "path" names a file, "buffer" holds hex text.
std::string MqttAdaptor::lcdStoreOne(const std::string& payload, const char* source)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (const auto text = storeRefusal(j, source))
        return rpcRefused(*text);
    const int bank = value<int>(j, "bank"), width = value<int>(j, "width"), height = value<int>(j, "height");
    // compressed may be left out and then counts as false; bank, width and height were required by
    // storeRefusal.
    const bool compressed = value<bool>(j, "compressed");
    const std::string data = j[source].get<std::string>();
    // A std::string is made for the comparison because == between two const char pointers would
    // compare addresses, not text.
    if (std::string(source) == "path")
        return makeRpcResponse(mManager->lcdStoreBitmapFile(bank, width, height, compressed, data));
    // The buffer table has already run hexFault over the data, as hexBytes needs; two digits make
    // one byte.
    return makeRpcResponse(mManager->lcdStoreBitmapBuffer(bank, width, height, compressed, hexBytes(data)));
}

std::string MqttAdaptor::lcdStoreFile(const std::string&, const std::string& payload, const std::string&)
{
    log(Log::Debug, "Storing file to bank");
    return lcdStoreOne(payload, "path");
}

std::string MqttAdaptor::lcdStoreBuffer(const std::string&, const std::string& payload, const std::string&)
{
    log(Log::Debug, "Storing buffer to bank");
    return lcdStoreOne(payload, "buffer");
}

std::string MqttAdaptor::lcdDrawBitmap(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (const auto text = drawBitmapRefusal(j))
        return rpcRefused(*text);
    // Filled by the draw call and passed to the client as objectId on success alone. x and y may
    // be left out and are then 0.
    unsigned id = 0;
    const ErrorCode result = mManager->lcdDrawBitmap(id, value<int>(j, "bank"), value<int>(j, "x"), value<int>(j, "y"),
                                                     value<int>(j, "width"), value<int>(j, "height"));
    return result == Ok ? makeRpcResponse(Ok, {{"objectId", id}}) : makeRpcResponse(result);
}

std::string MqttAdaptor::lcdDrawText(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (const auto text = drawTextRefusal(j))
        return rpcRefused(*text);
    // Gives 0 for the first word, 2 for the last and 1 for anything else, an absent member
    // included. {"alignH":"right"} therefore sends 2 for the horizontal and 1 for the vertical
    // alignment.
    const auto align = [&](const char* name, const char* first, const char* last) {
        const std::string given = value<std::string>(j, name);
        return given == first ? 0 : given == last ? 2 : 1;
    };
    // Alignment, font and spacing stay in force on the board, also when drawing fails.
    ErrorCode result = mManager->lcdTextAlignSet(align("alignH", "left", "right"), align("alignV", "top", "bottom"));
    // Each setting is sent only if the one before succeeded, so result keeps the first error. An
    // absent font or spacing is sent as 0 and does not keep its earlier value.
    if (result == Ok)
        result = mManager->lcdTextFontSet(value<unsigned>(j, "font"));
    if (result == Ok)
        result = mManager->lcdTextSpacingSet(value<int>(j, "spacing"));
    if (result != Ok)
        return makeRpcResponse(result);
    unsigned id = 0;
    result = mManager->lcdDrawText(id, j["text"].get<std::string>(), value<int>(j, "x"), value<int>(j, "y"),
                                   value<int>(j, "width"), value<int>(j, "height"));
    return result == Ok ? makeRpcResponse(Ok, {{"objectId", id}}) : makeRpcResponse(result);
}

// An array payload for the batch calls; false (logged) when it is not one.
bool MqttAdaptor::parseArray(const std::string& payload, nlohmann::json& j)
{
    bool ok = false;
    j = parsePayload(payload, ok);
    if (ok && !j.is_array())
        log(Log::Debug, "Not an array");
    // Here the kind counts in the result, unlike in parseObject, so callers may index j as an
    // array right away. An empty array passes.
    return ok && j.is_array();
}

// One element's reply in a batch: true to go on.
bool MqttAdaptor::batchStep(const std::string& reply)
{
    log(Log::Debug, "r: %s", reply.c_str());
    return completed(reply);
}

std::string MqttAdaptor::lcdStore(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseArray(payload, j))
        return makeRpcResponse(MalformedRequest);
    // Every element checked before the first store: a refused batch changes nothing.
    for (size_t i = 0; i < j.size(); ++i) {
        const nlohmann::json& element = j[i];
        // "path" decides when both members are there. An element that is not an object falls to
        // "buffer" and is turned down by callRefusal. The second loop chooses by the same member,
        // so an element is stored in the way it was checked.
        const char* source = element.is_object() && element.contains("path") ? "path" : "buffer";
        if (const auto text = storeRefusal(element, source, std::to_string(i)))
            return rpcRefused(*text);
    }
    log(Log::Debug, "Iterating array...");
    for (const auto& element : j) {
        // Elements go through the single calls as text, so they are parsed and checked once more
        // there; in return a batch and a single store share one path to the board.
        const std::string reply = element.contains("path") ? lcdStoreFile("", element.dump(), "")
                                                           : lcdStoreBuffer("", element.dump(), "");
        if (!batchStep(reply))
            return reply; // the board's failure: the stores before it stay
    }
    // An empty array gets here without a single store and counts as completed.
    return makeRpcResponse(Ok);
}

std::string MqttAdaptor::lcdDraw(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseArray(payload, j))
        return makeRpcResponse(MalformedRequest);
    // Tested before the elements are looked at, so an array that is too long costs no more than
    // its parsing.
    if (j.size() > MaxDrawItems) {
        log(Log::Warning, "Too many items in array. Max: %u", unsigned(MaxDrawItems));
        return makeRpcResponse(MalformedRequest);
    }
    log(Log::Debug, "Checking arguments");
    // Every element checked before the first is drawn: a refused batch draws nothing.
    for (size_t i = 0; i < j.size(); ++i) {
        // The single calls can do without a type; in a batch it is required, because it picks the
        // call.
        const auto* type = member(j[i], "type");
        if (!type || !type->is_string()) {
            log(Log::Debug, "Missing type");
            return makeRpcResponse(MalformedRequest);
        }
        const std::string prefix = std::to_string(i);
        // No table applies to an unknown type, so its refusal is made on the spot: "circle" in the
        // second element is reported under the key "1/type".
        const auto text = *type == "text"     ? drawTextRefusal(j[i], prefix)
                          : *type == "bitmap" ? drawBitmapRefusal(j[i], prefix)
                                              : invalid({prefix + "/type", "expected \"text\" or \"bitmap\""});
        if (text)
            return rpcRefused(*text);
    }
    for (const auto& element : j) {
        // By now a type that is not "text" can only be "bitmap". lcdDrawText sends alignment, font
        // and spacing for each text, with defaults for absent ones, so a text takes none of them
        // over from the element before it.
        const std::string reply = element["type"] == "text" ? lcdDrawText("", element.dump(), "")
                                                           : lcdDrawBitmap("", element.dump(), "");
        if (!batchStep(reply))
            return reply; // the board's failure: the objects drawn before it stay
    }
    return makeRpcResponse(Ok);
}

} // namespace ulvo::Board
