#pragma once
// Lotvar's application identity: set on the application object at start and
// read back by the banner, the command line and the settings file's name.
namespace lotvar {

inline constexpr const char* OrganizationName = "ULVO";
inline constexpr const char* OrganizationDomain = "ulvo.example";
inline constexpr const char* ApplicationName = "Lotvar";
inline constexpr const char* ApplicationVersion = "1.3.10";

// Sets the four values above on the application object.
void setIdentity();

} // namespace lotvar
