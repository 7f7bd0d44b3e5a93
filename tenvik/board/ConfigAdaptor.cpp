#include "board/ConfigAdaptor.h"

#include "MQTT/Schema.h"

namespace ulvo::Board {

ConfigAdaptor::ConfigAdaptor(std::shared_ptr<ulvo::Config::Config> config, std::shared_ptr<Manager> manager)
    : Logger("ManagerConfigAdaptor"), m_config(std::move(config)), m_manager(std::move(manager))
{
}

void ConfigAdaptor::onConfigSet(const nlohmann::json& document)
{
    if (Log::enabled(Log::Debug))  // masking walks the document: only when shown
        log(Log::Debug, "Setting config... %s", MQTT::loggableDocument(document).c_str());
    // A bad member (from the file; a set is checked whole before) keeps the
    // value in force.
    if (document.is_object() && document.contains("device"))
        m_manager->setConfig(Config::schema().accepted(document["device"], ""));
}

nlohmann::json ConfigAdaptor::onConfigGet() const
{
    log(Log::Debug, "Getting config...");
    return {{"device", m_manager->getConfig()}};
}

} // namespace ulvo::Board
