// Crash kernels. Scaffolding: no crash kernel can be loaded yet, so a crash
// never hands over.
#include <kavix/kexec.h>

KAPI void crash_kexec(struct pt_regs *regs) {}
