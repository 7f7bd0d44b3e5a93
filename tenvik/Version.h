/*
 * Inline functions return the program's identity, default settings and build stamp, and being
 * inline they can sit in a header that several source files include.
 */
#pragma once
// Program facts of Tenvik.
#include <string>

namespace ulvo {

inline std::string getProjectVersion() { return "1.0.13"; }
inline std::string getProjectDescription() { return "LPC Tenvik"; }
inline std::string getDefaultConfigFile() { return "./tenvik.json"; }
inline unsigned getDefaultPort() { return 1414; }
inline std::string getDefaultDevice() { return "/dev/lpc"; }
inline std::string getProgramBuildDate() { return __DATE__; }
inline std::string getProgramBuildTime() { return __TIME__; }

} // namespace ulvo
