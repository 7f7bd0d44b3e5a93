/*
 * Writes one shell script per tool name into a temporary folder and puts that folder at the front
 * of PATH. Each run of a stub appends a line to its tool's .calls file, which calls() splits back
 * into argument vectors. The destructor puts back the PATH saved at construction.
 */
#include "ToolStubs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport {

ToolStubs::ToolStubs(const std::vector<std::string>& tools)
{
    for (const std::string& tool : tools) {
        // One line per run: the arguments separated by the unit separator.
        m_dir.write(tool, "#!/bin/sh\n"
                          "{ printf '%s' \"" + tool + "\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; "
                          "printf '\\n'; } >> '" + m_dir.file(tool + ".calls") + "'\n");
        // The file is created without an execute bit, which starting it by name needs.
        chmod(m_dir.file(tool).c_str(), 0755);
    }
    if (const char* path = std::getenv("PATH")) {
        m_hadPath = true;
        m_savedPath = path;
    }
    const std::string path = m_dir.path() + (m_hadPath ? ":" + m_savedPath : "");
    setenv("PATH", path.c_str(), 1);
}

ToolStubs::~ToolStubs()
{
    // A PATH that was unset at the start is unset again, not left empty.
    if (m_hadPath)
        setenv("PATH", m_savedPath.c_str(), 1);
    else
        unsetenv("PATH");
}

std::vector<std::vector<std::string>> ToolStubs::calls(const std::string& tool) const
{
    std::vector<std::vector<std::string>> result;
    std::ifstream in(m_dir.file(tool + ".calls"));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> argv;
        std::stringstream fields(line);
        // A line of shutdown, -h and now joined by \037 gives three fields.
        for (std::string field; std::getline(fields, field, '\037');)
            argv.push_back(field);
        result.push_back(argv);
    }
    return result;
}

void ToolStubs::removeFromPath(const std::string& tool)
{
    unlink(m_dir.file(tool).c_str());
    setenv("PATH", m_dir.path().c_str(), 1);
}

} // namespace testsupport
