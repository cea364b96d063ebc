// What the shared stand-ins in tests/support/stubs/ let a test observe.
// Include after hosted.h.
#pragma once

namespace stubs {
// dump_stack calls so far; a test may reset it.
extern int dump_stack_calls;
} // namespace stubs
