// A printk for unit tests: formats with the C library and keeps everything it
// was given, so a test can assert on the messages. Include before hosted.h.
#pragma once
#include <string>

// The text printed so far; tests may clear it.
std::string &printk_log();

// The same text with the line numbers of "WARNING: at FILE:LINE" reports
// replaced by N, so a test can name the reporting file without pinning lines.
std::string printk_log_masked();
