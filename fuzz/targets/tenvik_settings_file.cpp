// The IO-board service's settings file as read at start through its file
// table, handed to the sections and written back, then read again.
#include "FuzzSettingsFile.h"

#include "config/Config.h"
#include "mqtt/ConfigMqttAdaptor.h"

#include <memory>

namespace {

// A section holder that keeps the whole document it is handed.
class Keeper : public ulvo::Config::Observer {
public:
    void onConfigSet(const nlohmann::json& document) override { m_document = document; }
    nlohmann::json onConfigGet() const override { return m_document; }

private:
    nlohmann::json m_document;
};

// The settings the service starts with from the file at `path`; the file is
// written back as at every start.
nlohmann::json start(const std::string& path)
{
    ulvo::Config::Config config(path);
    config.setTable(ulvo::Config::MqttAdaptor::fileSchema());
    const auto keeper = std::make_shared<Keeper>();
    config.observerAttach(keeper);
    config.update();
    return keeper->onConfigGet();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::settingsFile("tenvik.json", data, size);
    const nlohmann::json first = start(path);
    fuzz::expectSameSettings(first, start(path));
    return 0;
}
