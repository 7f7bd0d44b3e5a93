#pragma once
// A private temporary directory removed with everything in it on destruction.
#include <string>

namespace testsupport {

// A mkstemp or mkdtemp pattern named name ("ulvo-payload-XXXXXX") in the
// temporary folder: TMPDIR, else /tmp.
std::string tempPattern(const std::string& name);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

private:
    std::string m_path;
};

} // namespace testsupport
