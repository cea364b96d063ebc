// The i386 legacy system calls whose arguments do not fit the register
// convention or keep old layouts: the old mmap and select with their
// argument records, the System V IPC multiplexer, the old uname layouts, and
// kernel_execve for starting programs from kernel code.
#include <kavix/start_kernel.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/binfmts.h>
#include <kavix/signal.h>
#include <asm/siginfo.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <kavix/fs.h>
#include <kavix/errno.h>
#include <kavix/ipc.h>
#include <kavix/utsname.h>
#include <kavix/rwsem.h>
#include <kavix/string.h>
#include <asm/uaccess.h>

// The record the old mmap takes.
struct mmap_arg_struct {
	unsigned long addr;
	unsigned long len;
	unsigned long prot;
	unsigned long flags;
	unsigned long fd;
	unsigned long offset;
};
static_assert(sizeof(struct mmap_arg_struct) == 24);

KAPI long old_mmap(struct mmap_arg_struct *arg)
{
	struct mmap_arg_struct a;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	if (a.offset & ~PAGE_MASK)
		return -EINVAL;
	return sys_mmap2(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
}

// The record the old select takes.
struct sel_arg_struct {
	unsigned long n;
	void *inp, *outp, *exp;
	struct timeval *tvp;
};
static_assert(sizeof(struct sel_arg_struct) == 20);

KAPI long old_select(struct sel_arg_struct *arg)
{
	struct sel_arg_struct a;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	return sys_select((int)a.n, a.inp, a.outp, a.exp, a.tvp);
}

// One entry for every System V IPC call: the operation picks the handler,
// the version the layout of the arguments.
KAPI long sys_ipc(unsigned int call, int first, int second, int third, void *ptr, long fifth)
{
	const unsigned version = call >> 16;
	call &= 0xffff;

	switch (call) {
	case SEMOP:
		return sys_semop(first, (struct sembuf *)ptr, (unsigned)second);
	case SEMTIMEDOP:
		return sys_semtimedop(first, (struct sembuf *)ptr, (unsigned)second, (const struct timespec *)fifth);
	case SEMGET:
		return sys_semget(first, second, third);
	case SEMCTL: {
		if (!ptr)
			return -EINVAL;
		union semun fourth;
		if (get_user(fourth.__pad, (void **)ptr))
			return -EFAULT;
		return sys_semctl(first, second, third, fourth);
	}
	case MSGSND:
		return sys_msgsnd(first, (struct msgbuf *)ptr, (size_t)second, third);
	case MSGRCV:
		if (version == 0) {
			if (!ptr)
				return -EINVAL;
			struct ipc_kludge tmp;
			if (copy_from_user(&tmp, ptr, sizeof(tmp)))
				return -EFAULT;
			return sys_msgrcv(first, tmp.msgp, (size_t)second, tmp.msgtyp, third);
		}
		return sys_msgrcv(first, (struct msgbuf *)ptr, (size_t)second, fifth, third);
	case MSGGET:
		return sys_msgget((key_t)first, second);
	case MSGCTL:
		return sys_msgctl(first, second, (struct msqid_ds *)ptr);
	case SHMAT:
		if (version == 1) {
			// The result address is a kernel pointer: kernel callers only.
			if (!segment_eq(get_fs(), get_ds()))
				return -EINVAL;
			return do_shmat(first, (char *)ptr, second, (unsigned long *)third);
		} else {
			unsigned long raddr;
			long ret = do_shmat(first, (char *)ptr, second, &raddr);
			if (ret)
				return ret;
			return put_user(raddr, (unsigned long *)third) ? -EFAULT : 0;
		}
	case SHMDT:
		return sys_shmdt((char *)ptr);
	case SHMGET:
		return sys_shmget(first, (size_t)second, third);
	case SHMCTL:
		return sys_shmctl(first, second, (struct shmid_ds *)ptr);
	default:
		return -ENOSYS;
	}
}

KAPI long sys_uname(struct old_utsname *name)
{
	if (!name)
		return -EFAULT;
	down_read(&uts_sem);
	long err = copy_to_user(name, utsname(), sizeof(*name)) ? -EFAULT : 0;
	up_read(&uts_sem);
	return err;
}

// Each name cut to its first 8 characters and always terminated.
KAPI long sys_olduname(struct oldold_utsname *name)
{
	if (!name || !access_ok(VERIFY_WRITE, name, sizeof(*name)))
		return -EFAULT;
	down_read(&uts_sem);
	const struct new_utsname *u = utsname();
	const char *from[] = {u->sysname, u->nodename, u->release, u->version, u->machine};
	char *to[] = {name->sysname, name->nodename, name->release, name->version, name->machine};
	long err = 0;
	for (unsigned i = 0; i < 5 && !err; i++) {
		if (copy_to_user(to[i], from[i], __OLD_UTS_LEN) || put_user((char)0, to[i] + __OLD_UTS_LEN))
			err = -EFAULT;
	}
	up_read(&uts_sem);
	return err;
}

// A kernel thread becomes a user process: the exec builds the user frame
// at the top of its stack, and the thread leaves through it for good. The
// name and the vectors are kernel memory.
KAPI int kernel_execve(const char *filename, const char *const argv[], const char *const envp[])
{
	struct pt_regs *regs = task_pt_regs(current);
	set_fs(KERNEL_DS);
	int ret = do_execve(filename, argv, envp, regs);
	if (ret < 0)
		return ret;
	// Kernel threads ignore SIGCHLD so that their children go away by
	// themselves; a program waits for its children.
	{
		struct sighand_struct *sighand = current->sighand;
		SpinIrqSaveGuard guard(&sighand->siglock);
		set_sighandler(sighand, SIGCHLD, SIG_DFL);
	}
	__asm__ __volatile__("movl %0, %%esp\n\t"
			     "jmp ret_from_exception"
			     :
			     : "r"(regs)
			     : "memory");
	__builtin_unreachable();
}
