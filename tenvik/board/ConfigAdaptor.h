#pragma once
// Binds the "device" section of the configuration file to the board facade.
#include "board/Manager.h"
#include "config/Config.h"

#include <memory>

namespace ulvo::Board {

class ConfigAdaptor : public ulvo::Config::Observer, public Board::Observer, public Logger {
public:
    ConfigAdaptor(std::shared_ptr<ulvo::Config::Config> config, std::shared_ptr<Manager> manager);

    void onConfigSet(const nlohmann::json& document) override;
    nlohmann::json onConfigGet() const override;
    using Board::Observer::onConfigSet;

private:
    std::shared_ptr<ulvo::Config::Config> m_config;
    std::shared_ptr<Manager> m_manager;
};

} // namespace ulvo::Board
