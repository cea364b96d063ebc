// Legacy i386 system-call helpers. Scaffolding: executing a program from the
// kernel needs the VFS and exec, which are not built yet.
#include <kavix/start_kernel.h>
#include <kavix/errno.h>

KAPI int kernel_execve(const char *filename, const char *const argv[], const char *const envp[])
{
	return -ENOEXEC;
}
