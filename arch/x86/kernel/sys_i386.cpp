// The i386 legacy system calls whose arguments do not fit the register
// convention or keep old layouts: mmap2, the old mmap with its argument
// record, and kernel_execve for starting programs from kernel code.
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

static long do_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		     unsigned long fd, unsigned long pgoff)
{
	flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
	// The executable loader's charge against the limit is not for user
	// requests: every mapping a program asks for is held to the barrier.
	flags &= ~MAP_SOFTCHARGE;
	struct file *file = nullptr;
	if (!(flags & MAP_ANONYMOUS)) {
		file = fget(fd);
		if (!file)
			return -EBADF;
	}
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long ret = do_mmap_pgoff(file, addr, len, prot, flags, pgoff);
	up_write(&mm->mmap_sem);
	if (file)
		fput(file);
	return (long)ret;
}

KAPI long sys_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff)
{
	return do_mmap2(addr, len, prot, flags, fd, pgoff);
}

KAPI long old_mmap(struct mmap_arg_struct *arg)
{
	struct mmap_arg_struct a;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	if (a.offset & ~PAGE_MASK)
		return -EINVAL;
	return do_mmap2(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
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
		sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
	}
	__asm__ __volatile__("movl %0, %%esp\n\t"
			     "jmp ret_from_exception"
			     :
			     : "r"(regs)
			     : "memory");
	__builtin_unreachable();
}
