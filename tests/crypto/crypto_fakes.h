// The machine under the cryptographic framework as its unit tests see it
// (crypto_fakes.cpp): pages that are the direct mapping of their address,
// a registry semaphore nobody contends, a notifier chain walked in order,
// completions that never sleep, and a module loader that records what it
// was asked for and finds nothing. Include after hosted.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>
#include <kavix/types.h>

namespace cryptofake {
// Module names the framework asked the loader for.
extern std::vector<std::string> module_requests;
// Waits for a completion not yet done: each would have slept its timeout.
extern int waits_not_done;
// Bytes as lower-case hexadecimal digits.
std::string hex(const u8 *p, size_t n);
} // namespace cryptofake
