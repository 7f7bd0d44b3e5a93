#pragma once
// Settings of the service-side MQTT client: broker, login, base topic,
// keep-alive and what the client logs. Defaults are filled at construction; a
// service lays its own settings over them.
#include <string>

#include "Log.h"
#include "Settings.h"

namespace MQTT {

class Config : public SettingStore {
public:
    Config(const std::string& defaultBase, const std::string& name);
    Config(const Config&) = default;
    Config& operator=(const Config&) = default;
    ~Config() override = default;

    // Writes every default over its key; other settings stay.
    void loadDefaults();

    // Whether a connection made with other's settings is the one made with
    // these: same broker, login, base and keep-alive (what the client logs
    // and the rest apply without a new connection).
    bool sameConnection(const Config& other) const;

    std::string getUrl() const;
    std::string getUsername() const;
    std::string getPassword() const;
    std::string getBase() const;
    unsigned int getKeepAlive() const;
    bool getLogPayload() const;
    bool getLogSubscriptions() const;
    bool getLogPublished() const;
    bool getLogReceived() const;

    void setUrl(const std::string& url);
    void setUsername(const std::string& username);
    void setPassword(const std::string& password);
    void setBase(const std::string& base);
    void setLogPayload(bool on);
    void setLogSubscriptions(bool on);

    // Logs "[<name>::Config] " followed by the formatted text.
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    std::string m_defaultBase;
    std::string m_name;
};

} // namespace MQTT
