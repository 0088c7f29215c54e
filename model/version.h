// The program's version, from project(VERSION) in the top CMakeLists.txt
// (the one place the number is written).
#pragma once
namespace plasmosim {
inline constexpr const char* kVersion = PLASMOSIM_VERSION;
}
