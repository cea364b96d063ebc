// The handler of every empty slot of the system-call table.
#include <kavix/syscalls.h>
#include <kavix/errno.h>

KAPI long sys_ni_syscall(void) { return -ENOSYS; }
