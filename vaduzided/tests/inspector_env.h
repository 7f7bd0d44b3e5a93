#pragma once
// Test environment of the inspector's in-process tests: the tool stand-ins
// first on PATH (so no test can reach the real systemctl or a mutating
// journalctl), the call log in a private folder and the system files pointed
// at fixture copies.
#include <string>
#include <vector>

#include "TempDir.h"

namespace inspector_test {

// The folder holding the call log and the fixture system files.
const testsupport::TempDir& sandboxDir();
// Lines of the stand-ins' call log, each split at tabs; the log is emptied.
std::vector<std::vector<std::string>> takeCalls();
// Creates a journal file from export text (systemd-journal-remote).
void makeJournal(const std::string& file, const std::string& exportText);
// Fresh fixture files: journald.conf (stock commented lines), empty rule file.
void resetSystemFiles();

} // namespace inspector_test
