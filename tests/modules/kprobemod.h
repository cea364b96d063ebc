// What the kernel-probe test module gives the self-test that loads it.
#pragma once

#include <kavix/compiler.h>
#include <kavix/selftest.h>

// A kernel function the module probes by its name: x + 1.
typedef int (*kprobemod_target_t)(int x);
KAPI int kprobes_selftest_target(int x);

// Every probe test on the module's own instructions, then a probe by name
// on kernel_target (whose symbol is kernel_symbol).
KAPI void kprobemod_run(struct selftest_ctx *t, kprobemod_target_t kernel_target, const char *kernel_symbol);
