// Secure computing: a task in mode 1 may make only the four system calls
// read, write, exit and sigreturn; any other call kills it.
#pragma once

#include <kavix/compiler.h>

KAPI long prctl_get_seccomp(void);
// -EPERM once a mode is set, -EINVAL for a mode other than 1.
KAPI long prctl_set_seccomp(unsigned long seccomp_mode);
// The system-call entry's check, while TIF_SECCOMP is set.
KAPI void __secure_computing(int this_syscall);
