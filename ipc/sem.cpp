// System V semaphores. Placeholders until the IPC subsystem's semaphore
// sets are built: every call answers -ENOSYS, as an absent call would.
#include <kavix/syscalls.h>
#include <kavix/ipc.h>
#include <kavix/errno.h>

KAPI long sys_semtimedop(int, struct sembuf *, unsigned, const struct timespec *)
{
	return -ENOSYS;
}

KAPI long sys_semget(key_t, int, int)
{
	return -ENOSYS;
}

KAPI long sys_semctl(int, int, int, union semun)
{
	return -ENOSYS;
}
