// System V shared memory. Placeholders until the IPC subsystem's segments
// are built: every call answers -ENOSYS, as an absent call would.
#include <kavix/syscalls.h>
#include <kavix/ipc.h>
#include <kavix/errno.h>

KAPI long do_shmat(int, char *, int, unsigned long *)
{
	return -ENOSYS;
}

KAPI long sys_shmdt(char *)
{
	return -ENOSYS;
}

KAPI long sys_shmget(key_t, size_t, int)
{
	return -ENOSYS;
}

KAPI long sys_shmctl(int, int, struct shmid_ds *)
{
	return -ENOSYS;
}
