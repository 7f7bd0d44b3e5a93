#pragma once
// The "tcp" section of Rivane's configuration: whether the TCP card protocol
// is served, on which port, and on the loopback address only or on all.
#include "ConfigSection.h"

#include <cstdint>

namespace IPC::TCP {

class Config : public ConfigSection {
public:
    Config();
    // The defaults with the value merged over them (it must be an object).
    explicit Config(const nlohmann::json& value);

    void defaults();

    bool enabled() const;
    int32_t listenPort() const;
    bool localonly() const;

    void setListenPort(int32_t port);
    void setLocalonly(bool localonly);

protected:
    const nlohmann::json& defaultValues() const override;
};

} // namespace IPC::TCP
