// See tcp_fakes.cpp.
#pragma once
#include <string>

namespace tcpfake {
// What capable() answers.
extern bool privileged;
// The module names requested so far, each followed by ';'.
extern std::string module_requests;
} // namespace tcpfake
