// What the loader fuzzer (tests/user/elffuzz.cpp) mutates and runs: a small
// static program that exits with 42 when it starts as built, so a mutated
// copy that still loads is told apart from one the loader refused.
#include "runtime/ulib.h"

int test_main(int, char **) { uexit(42); }
