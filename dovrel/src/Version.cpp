/*
 * Returns compiled-in constants; the relative settings path resolves against the working directory
 * of the process using it.
 */
#include "Version.h"

namespace ulvo::Dovrel {

std::string getProjectVersion() { return "1.0.23"; }
std::string getProjectDescription() { return "Dovrel"; }
std::string getDefaultConfigFile() { return "./dovrel.json"; }
std::string getDefaultDevicePath() { return "/dev/printer"; }
uint32_t getDefaultPort() { return 1413; }

} // namespace ulvo::Dovrel
