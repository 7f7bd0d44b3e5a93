// Prints, as one JSON document, the settings tables the broker services check
// their settings against (keys, kinds, ranges, secrets) and the built-in
// defaults that one place of a program holds. The README's settings tables
// are compared with it (tests/check_settings.py).
#include <cmath>
#include <iostream>

#include "Rules.h"

namespace doctables {

namespace {

const char* kindName(::MQTT::Kind kind)
{
    using ::MQTT::Kind;
    switch (kind) {
    case Kind::Text: return "text";
    case Kind::Topic: return "topic";
    case Kind::Host: return "host";
    case Kind::Url: return "url";
    case Kind::Integer: return "integer";
    case Kind::Number: return "number";
    case Kind::Boolean: return "boolean";
    case Kind::Choice: return "choice";
    case Kind::Any: return "any";
    }
    return "?";
}

// An open bound is left out; JSON has no infinity.
void bound(nlohmann::json& out, const char* name, double value)
{
    if (std::isfinite(value))
        out[name] = value;
}

const char* memberKindName(::MQTT::MemberKind kind)
{
    using ::MQTT::MemberKind;
    switch (kind) {
    case MemberKind::Text: return "text";
    case MemberKind::Number: return "number";
    case MemberKind::Integer: return "integer";
    case MemberKind::Boolean: return "boolean";
    case MemberKind::Object: return "object";
    case MemberKind::List: return "list";
    }
    return "?";
}

} // namespace

nlohmann::json membersJson(const ::MQTT::Members& members)
{
    nlohmann::json out = nlohmann::json::array();
    for (const ::MQTT::Member& member : members.list()) {
        nlohmann::json m = {{"path", member.path}, {"kind", memberKindName(member.kind)}};
        bound(m, "min", member.min);
        bound(m, "max", member.max);
        if (!member.unit.empty())
            m["unit"] = member.unit;
        if (member.required)
            m["required"] = true;
        out.push_back(std::move(m));
    }
    return out;
}

nlohmann::json rulesJson(const std::vector<::MQTT::Rule>& rules)
{
    nlohmann::json out = nlohmann::json::array();
    for (const ::MQTT::Rule& rule : rules) {
        nlohmann::json r = {{"key", rule.key}, {"kind", kindName(rule.kind)}};
        bound(r, "min", rule.min);
        bound(r, "max", rule.max);
        if (!rule.choices.empty())
            r["choices"] = rule.choices;
        if (rule.secret)
            r["secret"] = true;
        if (rule.nullable)
            r["nullable"] = true;
        if (!rule.unit.empty())
            r["unit"] = rule.unit;
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace doctables

int main()
try {
    const nlohmann::json all = {
        {"tenvik", doctables::tenvik()},       {"dovrel", doctables::dovrel()}, {"savren", doctables::savren()},
        {"vaduzided", doctables::vaduzided()}, {"rivane", doctables::rivane()}, {"lotvar", doctables::lotvar()},
        {"ostrel", doctables::ostrel()},
    };
    std::cout << all.dump(1) << '\n';
    return 0;
} catch (const std::exception& e) {
    // A table that cannot be read is a failed check, never an empty one.
    std::cerr << "doc_tables: " << e.what() << '\n';
    return 1;
}
