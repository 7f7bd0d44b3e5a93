#pragma once
// The settings file's own sections while others are in force. A fallback at
// start puts the kept broker settings in force only and leaves the
// operator's edit in the file; a later write of the file (a set of another
// key) writes what is in force, which would drop that edit. The owner keeps
// the file's sections here before such a put back and composes every write
// through compose(): a section the file keeps stays as the file had it until
// a set names it or a put back saves what is in force. Called under the
// owner's settings lock.
#include <nlohmann/json.hpp>

namespace MQTT {

class FileSections {
public:
    // Before putBack's sections go in force only; inForce: the settings in
    // force now, which are the file's (read from it at start).
    void keep(const nlohmann::json& inForce, const nlohmann::json& putBack)
    {
        if (!putBack.is_object() || !inForce.is_object())
            return;
        for (const auto& [section, value] : putBack.items())
            if (!m_sections.contains(section) && inForce.contains(section))
                m_sections[section] = inForce[section];
    }
    // What is in force goes to the file again (a put back saved).
    void forget() { m_sections = nlohmann::json::object(); }

    // The settings to write: wanted, with the sections the file keeps that
    // set does not name.
    nlohmann::json compose(nlohmann::json wanted, const nlohmann::json& set = nlohmann::json::object()) const
    {
        if (wanted.is_object())
            for (const auto& [section, value] : m_sections.items())
                if (!set.is_object() || !set.contains(section))
                    wanted[section] = value;
        return wanted;
    }
    // The set was saved: a section it names is the file's as in force.
    void saved(const nlohmann::json& set)
    {
        if (set.is_object())
            for (const auto& [section, value] : set.items())
                m_sections.erase(section);
    }

private:
    nlohmann::json m_sections = nlohmann::json::object();
};

} // namespace MQTT
