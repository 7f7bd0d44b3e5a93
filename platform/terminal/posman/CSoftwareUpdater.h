#pragma once
// Installs a software package (a tar archive with a manifest and its Ed25519
// signature, see platform/README.md) into the staging folder of the platform
// settings ("stagingDir"). With a public key in the setting "packageKey",
// only packages whose manifest it signed are installed. The manifest and its
// signature are checked before anything is unpacked, and only the files the
// manifest lists are unpacked, each within the size it gives.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace posman {

class CSoftwareUpdater {
public:
    enum RestartDecision { RESTART_NONE = 0, RESTART_PREFERRED = 1, RESTART_REQUIRED = 2 };

    explicit CSoftwareUpdater(const std::string& packagePath) : m_package(packagePath) {}

    void setStdoutCallback(std::function<void(const std::string&)> callback) { m_output = std::move(callback); }
    bool updateSoftware();
    int getSignedFilesCount() const { return m_signed; }
    int getUnsignedFilesCount() const { return m_unsigned; }
    int getRestartDecision() const { return m_restart; }

    // The largest package, in bytes, both as received and as unpacked: the
    // platform setting "packageMaxBytes" (256 MiB by default). None when the
    // setting is unreadable or not from 1 to the largest long.
    static std::optional<int64_t> maxPackageBytes();

private:
    void say(const std::string& line) const;
    bool fail(const std::string& line) const;

    std::string m_package;
    std::function<void(const std::string&)> m_output;
    int m_signed = 0;
    int m_unsigned = 0;
    int m_restart = RESTART_NONE;
};

} // namespace posman
