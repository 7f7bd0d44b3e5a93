/*
 * Builds one JSON description of a service's settings by walking its table of defaults once. The
 * type of each default value decides the key's kind, and that kind then decides whether a range
 * and a unit are looked up for it. Facts kept elsewhere, namely the route documents' members and
 * the published units and values, are added at the end.
 */
#include <QMetaType>

#include <cmath>

#include "BackendFactory.h"
#include "Engine.h"
#include "MQTT/Schema.h"
#include "Rules.h"
#include "location/FixUnits.h"
#include "manager/RemoteSettings.h"

// Lotvar's keys are its defaults' keys; each takes the kind of its default,
// and a number the range a set holds it to; a key whose name is a secret's
// is masked whole wherever it is shown.
nlohmann::json doctables::lotvar()
{
    // Created as an object or array so that an empty one comes out as {} or [], not null.
    nlohmann::json defaults = nlohmann::json::object();
    nlohmann::json kinds = nlohmann::json::object();
    nlohmann::json ranges = nlohmann::json::object();
    nlohmann::json units = nlohmann::json::object();
    nlohmann::json secrets = nlohmann::json::array();
    for (auto it = Engine::Defaults.constBegin(); it != Engine::Defaults.constEnd(); ++it) {
        const std::string key = it.key().toStdString();
        // Only the part after the last slash is tested: for a key "a/b/c" that is "c".
        if (::MQTT::isSecretName(it.key().section('/', -1).toStdString()))
            secrets.push_back(key);
        switch (static_cast<QMetaType::Type>(it->userType())) {
        case QMetaType::Bool:
            defaults[key] = it->toBool();
            kinds[key] = "boolean";
            break;
        case QMetaType::Int:
            defaults[key] = it->toInt();
            kinds[key] = "integer";
            break;
        case QMetaType::Double:
            defaults[key] = it->toDouble();
            kinds[key] = "number";
            break;
        // Any other type lands here too, so a default stored as a 64-bit integer would be listed
        // as text.
        default:
            defaults[key] = it->toString().toStdString();
            kinds[key] = "text";
        }
        if (kinds[key] == "integer" || kinds[key] == "number") {
            const manager::Range range = manager::rangeOf(it.key());
            nlohmann::json bounds = nlohmann::json::object();
            // JSON has no infinity, so an open end is left out: 0 to infinity gives only "min",
            // and a number without limits gets an empty object.
            if (std::isfinite(range.min))
                bounds["min"] = range.min;
            if (std::isfinite(range.max))
                bounds["max"] = range.max;
            ranges[key] = bounds;
            if (*range.unit != '\0')
                units[key] = range.unit;
        }
    }
    // The route document route/set takes, in each dialect.
    const nlohmann::json documents = {{"route/set:Qiro", membersJson(BackendFactory::members(Backend::Qiro))},
                                      {"route/set:Tram", membersJson(BackendFactory::members(Backend::Tram))}};
    return {{"kinds", kinds},
            {"ranges", ranges},
            {"units", units},
            {"secrets", secrets},
            {"defaults", defaults},
            {"documents", documents},
            {"published units", fixUnits()},
            {"published values", publishedValues()}};
}
