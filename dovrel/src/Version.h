#pragma once
// Build facts of the printer service.
#include <cstdint>
#include <string>

namespace ulvo::Dovrel {

std::string getProjectVersion();
std::string getProjectDescription();
std::string getDefaultConfigFile();
std::string getDefaultDevicePath();
uint32_t getDefaultPort();

} // namespace ulvo::Dovrel
