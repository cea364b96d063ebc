// File-descriptor duplication. Scaffolding until the VFS is built.
#include <kavix/start_kernel.h>
#include <kavix/errno.h>

KAPI long sys_dup(unsigned int fildes) { return -EBADF; }
