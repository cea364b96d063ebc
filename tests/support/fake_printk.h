// A printk for unit tests: formats with the C library and keeps everything it
// was given, so a test can assert on the messages. Include before hosted.h.
#pragma once
#include <string>

// The text printed so far; tests may clear it.
std::string &printk_log();
