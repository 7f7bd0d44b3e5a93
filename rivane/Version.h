#pragma once
// Rivane's version, shown at start-up and in the TCP protocol's version reply.
namespace rivane {

inline constexpr const char* Version = "1.2.10";

} // namespace rivane
