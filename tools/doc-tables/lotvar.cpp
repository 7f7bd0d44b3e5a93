#include <QMetaType>

#include "Engine.h"
#include "Rules.h"

// Lotvar's keys are its defaults' keys; each takes the kind of its default.
nlohmann::json doctables::lotvar()
{
    nlohmann::json defaults = nlohmann::json::object();
    nlohmann::json kinds = nlohmann::json::object();
    for (auto it = Engine::Defaults.constBegin(); it != Engine::Defaults.constEnd(); ++it) {
        const std::string key = it.key().toStdString();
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
        default:
            defaults[key] = it->toString().toStdString();
            kinds[key] = "text";
        }
    }
    return {{"kinds", kinds}, {"defaults", defaults}};
}
