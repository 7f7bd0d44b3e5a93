#pragma once
// Terminal rig scenarios the server tests start from: an RC663 board with an
// empty field, and one with a DESFire card in it.
namespace servertest {

inline constexpr const char* RC663_EMPTY = R"({"boardType": 1, "chipKind": 1})";
inline constexpr const char* RC663_DESFIRE = R"({"boardType": 1, "chipKind": 1, "cards": [{"kind": "desfire"}]})";

} // namespace servertest
