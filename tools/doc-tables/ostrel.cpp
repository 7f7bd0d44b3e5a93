/*
 * Collects Ostrel's rules, defaults and device documents into one JSON object. The file table
 * serves twice: it is printed as the rules, and its kinds turn the text found in a freshly written
 * settings file into typed defaults.
 */
#include <QSettings>
#include <QTemporaryDir>

#include <stdexcept>

#include "Config.h"
#include "Engine.h"
#include "MQTT/Schema.h"
#include "Rules.h"

// Ostrel's defaults are what it writes into a settings file it does not
// find, read back by each key's kind.
nlohmann::json doctables::ostrel()
{
    const ::MQTT::Schema& table = Ostrel::Config::fileTable();
    nlohmann::json defaults = nlohmann::json::object();
    QTemporaryDir folder;
    if (!folder.isValid())
        throw std::runtime_error("no temporary folder for Ostrel's defaults: " + folder.errorString().toStdString());
    {
        const QString path = folder.filePath("ostrel.conf");
        { const Ostrel::Config written(path); }
        // Opened after the block above has destroyed the Config, so anything it writes up to the
        // end of its destructor is there to be read.
        const QSettings file(path, QSettings::IniFormat);
        for (const QString& key : file.allKeys()) {
            const std::string name = key.toStdString();
            const ::MQTT::Rule* rule = table.find(name);
            // QSettings gives a grouped key as "group/name", so the JSON pointer nests it:
            // mqtt/port lands in {"mqtt": {"port": ...}}. A key without a rule has no kind to
            // convert by and is left out.
            if (rule)
                defaults[nlohmann::json::json_pointer("/" + name)] =
                    ::MQTT::valueFromText(*rule, file.value(key).toString().toStdString());
        }
    }
    // The members each device's config/set takes, as a document's members.
    nlohmann::json documents = nlohmann::json::object();
    for (const auto& [command, type] : {std::pair{"ethernet/config/set", NetworkManager::Device::Ethernet},
                                        std::pair{"wifi/config/set", NetworkManager::Device::Wifi},
                                        std::pair{"modem/config/set", NetworkManager::Device::Modem}}) {
        nlohmann::json members = rulesJson(Ostrel::settingsSchema(type).rules());
        for (nlohmann::json& member : members) {
            // rulesJson names an entry by "key", while membersJson uses "path"; the rename gives
            // both the same shape.
            member["path"] = member["key"];
            member.erase("key");
        }
        documents[command] = members;
    }
    return {{"rules", rulesJson(table.rules())}, {"defaults", defaults}, {"documents", documents}};
}
