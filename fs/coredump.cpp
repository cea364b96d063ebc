// Core dumps: the core_pattern expanded into a file name (or the words of
// a helper command), the target opened safely, and the running format's
// writer handed the file.
#include <kavix/binfmts.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/dcache.h>
#include <kavix/mm.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/resource.h>
#include <kavix/smp_lock.h>
#include <kavix/argv_split.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/time.h>
#include <kavix/slab.h>
#include <kavix/utsname.h>
#include <kavix/rwsem.h>
#include <kavix/attr.h>
#include <kavix/kmod.h>
#include <kavix/completion.h>
#include <kavix/pid.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/processor.h>

#define CORENAME_MAX_SIZE 128

namespace {

// Appends to a bounded buffer; false once something did not fit.
struct out_buf {
	char *p;
	char *end;
	bool put(char c)
	{
		if (p >= end)
			return false;
		*p++ = c;
		return true;
	}
	bool printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		va_list args;
		va_start(args, fmt);
		int n = vsnprintf(p, (size_t)(end - p), fmt, args);
		va_end(args);
		if (n < 0 || n >= end - p)
			return false;
		p += n;
		return true;
	}
	// A name the task chose: in a file name its slashes would name
	// directories, so they become '!'.
	bool name(const char *s, bool in_path)
	{
		for (; *s; s++)
			if (!put(in_path && *s == '/' ? '!' : *s))
				return false;
		return true;
	}
};

// Expands one piece of pattern (up to its end) into out; whether the pid
// was used comes back through pid_in_pattern. False when the output was
// too small.
bool expand(out_buf &out, const char *pat, const char *pat_end, long signr, bool in_path, bool *pid_in_pattern)
{
	struct task_struct *tsk = current;
	while (pat < pat_end) {
		if (*pat != '%') {
			if (!out.put(*pat++))
				return false;
			continue;
		}
		pat++;
		if (pat >= pat_end)
			break;
		bool ok = true;
		switch (*pat) {
		case '%':
			ok = out.put('%');
			break;
		case 'p':
			*pid_in_pattern = true;
			ok = out.printf("%d", tsk->tgid);
			break;
		case 'u':
			ok = out.printf("%d", tsk->uid);
			break;
		case 'g':
			ok = out.printf("%d", tsk->gid);
			break;
		case 's':
			ok = out.printf("%ld", signr);
			break;
		case 't':
			ok = out.printf("%lu", (unsigned long)get_seconds());
			break;
		case 'h':
			down_read(&uts_sem);
			ok = out.name(utsname()->nodename, in_path);
			up_read(&uts_sem);
			break;
		case 'e':
			ok = out.name(tsk->comm, in_path);
			break;
		case 'c':
			ok = out.printf("%lu", rlimit_cur(RLIMIT_CORE));
			break;
		default:
			break;
		}
		if (!ok)
			return false;
		pat++;
	}
	return true;
}

} // namespace

KAPI int format_corename(char *corename, const char *pattern, long signr)
{
	bool ispipe = *pattern == '|';
	bool pid_in_pattern = false;
	out_buf out = {corename, corename + CORENAME_MAX_SIZE};
	(void)expand(out, pattern, pattern + strlen(pattern), signr, !ispipe, &pid_in_pattern);
	// Several users of the address space would overwrite each other's core.
	if (!ispipe && !pid_in_pattern && (core_uses_pid || atomic_read(&current->mm->mm_users) != 1))
		(void)out.printf(".%d", current->tgid);
	if (out.p >= corename + CORENAME_MAX_SIZE)
		out.p = corename + CORENAME_MAX_SIZE - 1;
	*out.p = '\0';
	return ispipe;
}

// The helper command of a pipe pattern: the text after the bar is split
// into words first and each word expanded on its own, so that no expansion
// (a task name chosen by the user, say) can add words of its own; in the
// first word, the program's path, such a name cannot name directories
// either. The words come back in one allocation (kfree frees it); null on
// failure.
KAPI char **core_pipe_argv(const char *pattern, long signr, int *argcp)
{
	int argc;
	char **words = argv_split(GFP_KERNEL, pattern + 1, &argc);
	if (!words)
		return nullptr;
	size_t room = (size_t)(argc + 1) * sizeof(char *) + (size_t)argc * CORENAME_MAX_SIZE;
	char **argv = (char **)kmalloc(room, GFP_KERNEL);
	if (argv) {
		char *text = (char *)(argv + argc + 1);
		for (int i = 0; i < argc; i++, text += CORENAME_MAX_SIZE) {
			bool pid_used;
			out_buf out = {text, text + CORENAME_MAX_SIZE - 1};
			(void)expand(out, words[i], words[i] + strlen(words[i]), signr, i == 0, &pid_used);
			*out.p = '\0';
			argv[i] = text;
		}
		argv[argc] = nullptr;
		*argcp = argc;
	}
	argv_free(words);
	return argv;
}

namespace {

// Kills the thread group of start (its siglock held) and counts, in their
// address spaces, the threads other than the dumper that hold one: each
// will stop on its way out until the dump is written.
void zap_process(struct task_struct *start)
{
	start->signal->flags = SIGNAL_GROUP_EXIT;
	start->signal->group_stop_count = 0;
	struct task_struct *t = start;
	do {
		if (t != current && t->mm) {
			t->mm->core_waiters++;
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_up(t, 1);
		}
	} while ((t = next_thread(t)) != start);
}

// Called with mm's semaphore held for writing: kills every user of the
// dumper's address space, its own threads and any other process sharing
// it (a vfork parent, a CLONE_VM child). The number of users to wait for,
// or -EAGAIN when the group is already on its way out.
int zap_threads(struct task_struct *tsk, struct mm_struct *mm, int exit_code)
{
	{
		SpinIrqSaveGuard guard(&tsk->sighand->siglock);
		if (tsk->signal->flags & SIGNAL_GROUP_EXIT)
			return -EAGAIN;
		tsk->signal->group_exit_code = exit_code;
		zap_process(tsk);
	}
	if (atomic_read(&mm->mm_users) == mm->core_waiters + 1)
		return mm->core_waiters;
	// Under the task list lock no process can start sharing the space
	// unseen: a clone finishes before the walk or sees the kill.
	ReadGuard tasks(&tasklist_lock);
	for (struct task_struct *g = first_task_ve(); g; g = next_task_ve(g)) {
		if (g == tsk->group_leader)
			continue;
		struct task_struct *p = g;
		do {
			// The first thread with an address space speaks for its group.
			if (p->mm) {
				if (p->mm == mm) {
					unsigned long flags;
					if (lock_task_sighand(p, &flags)) {
						zap_process(p);
						unlock_task_sighand(p, &flags);
					}
				}
				break;
			}
		} while ((p = next_thread(p)) != g);
	}
	return mm->core_waiters;
}

// Stops every other user of the address space before the dump reads it:
// they are killed and each stops in exit_mm, its registers and memory as
// they were, until do_coredump releases mm->core_done. Entered with the
// semaphore held for writing; returns with it released.
int coredump_wait(int exit_code)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	struct completion startup_done;
	init_completion(&mm->core_done);
	init_completion(&startup_done);
	mm->core_startup_done = &startup_done;
	int core_waiters = zap_threads(tsk, mm, exit_code);
	up_write(&mm->mmap_sem);
	if (core_waiters < 0)
		return core_waiters;
	// A vfork parent waits for this memory: let it go (it is one of the
	// users killed) rather than wait on each other.
	if (struct completion *vfork_done = tsk->vfork_done) {
		tsk->vfork_done = nullptr;
		complete(vfork_done);
	}
	if (core_waiters)
		wait_for_completion(&startup_done);
	return core_waiters;
}

} // namespace

KAPI int do_coredump(long signr, int exit_code, struct pt_regs *regs)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	struct linux_binfmt *binfmt = tsk->binfmt;
	int retval = 0;
	uid_t fsuid = tsk->fsuid;
	unsigned long core_limit = rlimit_cur(RLIMIT_CORE);
	bool exclusive = false;
	char corename[CORENAME_MAX_SIZE + 1];
	struct file *file = nullptr;
	char **helper_argv = nullptr;
	struct inode *inode;
	bool ispipe;

	if (!binfmt || !binfmt->core_dump || !mm)
		return 0;
	down_write(&mm->mmap_sem);
	if (mm->core_waiters || !get_dumpable(mm) || mm->dumpable != 1) {
		up_write(&mm->mmap_sem);
		return 0;
	}
	if (get_dumpable(mm) == SUID_DUMP_ROOT) {
		tsk->fsuid = 0;
		exclusive = true;
	}
	retval = coredump_wait(exit_code);
	if (retval < 0)
		goto fail;
	retval = 0;

	// File-system code must not take the fatal signal for a new one.
	clear_thread_flag(TIF_SIGPENDING);
	lock_kernel();
	ispipe = format_corename(corename, core_pattern, signr);
	unlock_kernel();

	if (ispipe) {
		int argc = 0;
		helper_argv = core_pipe_argv(core_pattern, signr, &argc);
		if (!helper_argv || !argc)
			goto fail_unlock;
		if (char *space = strchr(corename, ' '))
			*space = '\0';
		const char *prog = strrchr(helper_argv[0], '/');
		prog = prog ? prog + 1 : helper_argv[0];
		if (!strcmp(prog, tsk->comm)) {
			printk(KERN_NOTICE "Recursive core dump detected, aborting\n");
			goto fail_unlock;
		}
		core_limit = RLIM_INFINITY;
		if (call_usermodehelper_pipe(helper_argv[0], helper_argv, nullptr, &file)) {
			file = nullptr;
			printk(KERN_INFO "Core dump to %s pipe failed\n", corename);
			goto fail_unlock;
		}
	} else {
		if (core_limit < binfmt->min_coredump)
			goto fail_unlock;
		file = filp_open(corename, O_CREAT | 2 | O_NOFOLLOW | O_LARGEFILE | (exclusive ? O_EXCL : 0), 0600);
		if (IS_ERR(file)) {
			file = nullptr;
			goto fail_unlock;
		}
	}
	inode = file->f_path.dentry->d_inode;
	if (inode->i_nlink > 1)
		goto close_fail;
	if (!ispipe && (d_unhashed(file->f_path.dentry) || !S_ISREG(inode->i_mode)))
		goto close_fail;
	if (inode->i_uid != tsk->fsuid || !file->f_op || !file->f_op->write)
		goto close_fail;
	if (!ispipe && do_truncate(file->f_path.dentry, 0, 0, file))
		goto close_fail;
	retval = binfmt->core_dump(signr, regs, file, core_limit);
	if (retval)
		tsk->signal->group_exit_code |= 0x80;
close_fail:
	filp_close(file, nullptr);
fail_unlock:
	kfree(helper_argv);
	complete_all(&mm->core_done);
fail:
	tsk->fsuid = fsuid;
	return retval;
}
