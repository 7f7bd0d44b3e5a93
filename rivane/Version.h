#pragma once
// The program's version, shown in its banner and its info message.
namespace Rivane {
inline constexpr const char* Version = "1.2.10";
}
