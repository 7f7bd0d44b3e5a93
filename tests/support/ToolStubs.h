#pragma once
// A folder of recording stand-ins for system tools (shutdown, ...), put first
// on PATH while alive, so that code starting a tool by name reaches the stub
// and never the real one. Each stub logs its argument vector and does
// nothing else.
#include "TempDir.h"

#include <string>
#include <vector>

namespace testsupport {

class ToolStubs {
public:
    explicit ToolStubs(const std::vector<std::string>& tools = {"shutdown"});
    ~ToolStubs();
    ToolStubs(const ToolStubs&) = delete;
    ToolStubs& operator=(const ToolStubs&) = delete;

    // The argument vectors of every run of `tool`, argv[0] first.
    std::vector<std::vector<std::string>> calls(const std::string& tool) const;
    // Removes a stub and leaves only the stub folder on PATH, so that the
    // tool is not found at all.
    void removeFromPath(const std::string& tool);
    const std::string& folder() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::string m_savedPath;
    bool m_hadPath = false;
};

} // namespace testsupport
