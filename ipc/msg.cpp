// System V message queues. Placeholders until the IPC subsystem's queues
// are built: every call answers -ENOSYS, as an absent call would.
#include <kavix/syscalls.h>
#include <kavix/ipc.h>
#include <kavix/errno.h>

KAPI long sys_msgsnd(int, struct msgbuf *, size_t, int)
{
	return -ENOSYS;
}

KAPI long sys_msgrcv(int, struct msgbuf *, size_t, long, int)
{
	return -ENOSYS;
}

KAPI long sys_msgget(key_t, int)
{
	return -ENOSYS;
}

KAPI long sys_msgctl(int, int, struct msqid_ds *)
{
	return -ENOSYS;
}
