// Opening files. Scaffolding until the VFS is built: there are no files.
#include <kavix/start_kernel.h>
#include <kavix/errno.h>

KAPI long sys_open(const char *filename, int flags, int mode) { return -ENOENT; }
KAPI long sys_access(const char *filename, int mode) { return -ENOENT; }
