// Crash kernels loaded by kexec.
#pragma once
#include <kavix/compiler.h>
struct pt_regs;
KAPI void crash_kexec(struct pt_regs *regs);
