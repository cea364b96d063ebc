// dump_stack for unit tests: counts the reports a test may assert on.
#include "hosted.h"
#include "stubs.h"
#include <asm/bug.h>

namespace stubs {
int dump_stack_calls;
}

extern "C" void dump_stack(void) { stubs::dump_stack_calls++; }
