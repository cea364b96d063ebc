// User-mode helpers: every request is started from the one "khelper"
// thread, so the program descends from a clean kernel thread and not from
// whatever task asked for it. Helpers run for the host only.
#include <kavix/kmod.h>
#include <kavix/module.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/start_kernel.h>
#include <kavix/sched.h>
#include <kavix/key.h>
#include <kavix/signal.h>
#include <kavix/syscalls.h>
#include <kavix/completion.h>
#include <kavix/wait.h>
#include <kavix/notifier.h>
#include <kavix/fs_struct.h>
#include <kavix/ve.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/jiffies.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/pipe_fs_i.h>
#include <kavix/resource.h>
#include <kavix/err.h>
#include <asm/bug.h>
#include <asm/siginfo.h>

char modprobe_path[256] = "/sbin/modprobe";
int usermodehelper_disabled;
atomic_t kmod_concurrent = ATOMIC_INIT(0);
int kmod_loop_msg;

namespace {

struct workqueue_struct *khelper_wq;
atomic_t running_helpers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

// The thread that becomes the program.
int ____call_usermodehelper(void *data)
{
	auto *sub_info = (struct subprocess_info *)data;
	spin_lock_irq(&current->sighand->siglock);
	// The program starts with default dispositions, whatever the kernel
	// thread it came from had set.
	for (auto &ka : current->sighand->action) {
		ka.sa.sa_handler = SIG_DFL;
		ka.sa.sa_flags = 0;
		sigemptyset(&ka.sa.sa_mask);
	}
	sigemptyset(&current->blocked);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	if (sub_info->stdin_file) {
		// The pipe's reading end is the program's standard input; the
		// table owns it from here.
		struct files_struct *files = current->files;
		(void)sys_close(0);
		spin_lock(&files->file_lock);
		struct fdtable *fdt = files_fdtable(files);
		__set_bit(0, fdt->open_fds);
		__clear_bit(0, fdt->close_on_exec);
		spin_unlock(&files->file_lock);
		fd_install(0, sub_info->stdin_file);
		sub_info->stdin_file = nullptr;
		// A helper that crashes while reading a core must not feed
		// another helper.
		current->signal->rlim[RLIMIT_CORE].rlim_cur = 0;
		current->signal->rlim[RLIMIT_CORE].rlim_max = 0;
	}
	// An upcall program starts in the session keyring it was given.
	int retval = sub_info->ring ? install_session_keyring(current, sub_info->ring) : 0;
	if (retval) {
		sub_info->retval = retval;
		do_exit(0);
	}
	set_cpus_allowed(current, CPU_MASK_ALL);
	set_user_nice(current, 0);
	retval = -EPERM;
	if (current->fs && current->fs->root)
		retval = kernel_execve(sub_info->path, (const char *const *)sub_info->argv,
				       (const char *const *)sub_info->envp);
	sub_info->retval = retval;
	do_exit(0);
}

// Waits for the program in a thread of its own, so khelper never blocks on
// a program that itself needs a helper.
int wait_for_helper(void *data)
{
	auto *sub_info = (struct subprocess_info *)data;
	allow_signal(SIGCHLD);
	pid_t pid = kernel_thread(____call_usermodehelper, sub_info, SIGCHLD);
	if (pid < 0) {
		sub_info->retval = pid;
	} else {
		// A signal ends the wait, and the program's own SIGCHLD can come
		// between the wait's look at it and its check for signals: the
		// program would be left unreaped (a zombie for good once it goes
		// to a reaper that ignores it), or still running on a request
		// freed under it. Only its reaping ends the wait.
		int status = 0;
		long r;
		while ((r = do_wait(pid, WEXITED | __WALL, nullptr, &status, nullptr)) == -ERESTARTSYS)
			flush_signals(current);
		// A program that ran has its wait status as the result; an exec
		// failure leaves its error in retval and exits with 0.
		if (r >= 0 && status)
			sub_info->retval = status;
	}
	if (sub_info->wait == UMH_NO_WAIT)
		call_usermodehelper_freeinfo(sub_info);
	else
		complete(sub_info->complete);
	return 0;
}

void __call_usermodehelper(struct work_struct *work)
{
	auto *sub_info = container_of(work, struct subprocess_info, work);
	int wait = sub_info->wait;
	pid_t pid;
	if (wait == UMH_WAIT_EXEC)
		pid = kernel_thread(____call_usermodehelper, sub_info, CLONE_VFORK | SIGCHLD);
	else
		pid = kernel_thread(wait_for_helper, sub_info, CLONE_FS | CLONE_FILES | SIGCHLD);
	switch (wait) {
	case UMH_NO_WAIT:
		if (pid < 0)
			call_usermodehelper_freeinfo(sub_info);
		break;
	case UMH_WAIT_PROC:
		if (pid > 0)
			break;
		sub_info->retval = pid;
		complete(sub_info->complete);
		break;
	default:
		if (pid < 0)
			sub_info->retval = pid;
		complete(sub_info->complete);
		break;
	}
}

void helper_lock() { atomic_inc(&running_helpers); }

void helper_unlock()
{
	if (atomic_dec_and_test(&running_helpers))
		wake_up(&running_helpers_waitq);
}

} // namespace

KAPI struct subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp)
{
	auto *sub_info = (struct subprocess_info *)kzalloc(sizeof(struct subprocess_info), GFP_ATOMIC);
	if (!sub_info)
		return nullptr;
	INIT_WORK(&sub_info->work, __call_usermodehelper);
	sub_info->path = path;
	sub_info->argv = argv;
	sub_info->envp = envp;
	return sub_info;
}

KAPI void call_usermodehelper_setkeys(struct subprocess_info *info, struct key *session_keyring)
{
	info->ring = session_keyring;
}

KAPI void call_usermodehelper_setcleanup(struct subprocess_info *info, void (*cleanup)(char **argv, char **envp))
{
	info->cleanup = cleanup;
}

KAPI int call_usermodehelper_stdinpipe(struct subprocess_info *sub_info, struct file **filp)
{
	struct file *wr = create_write_pipe();
	if (IS_ERR(wr))
		return (int)PTR_ERR(wr);
	struct file *rd = create_read_pipe(wr);
	if (IS_ERR(rd)) {
		free_write_pipe(wr);
		return (int)PTR_ERR(rd);
	}
	sub_info->stdin_file = rd;
	*filp = wr;
	return 0;
}

KAPI void call_usermodehelper_freeinfo(struct subprocess_info *info)
{
	// A reading end the program never took (it could not be started).
	if (info->stdin_file)
		fput(info->stdin_file);
	if (info->cleanup)
		info->cleanup(info->argv, info->envp);
	kfree(info);
}

KAPI int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait)
{
	if (!ve_is_super(get_exec_env())) {
		call_usermodehelper_freeinfo(sub_info);
		return -EPERM;
	}
	DECLARE_COMPLETION_ONSTACK(done);
	int retval = 0;
	helper_lock();
	if (sub_info->path[0] == '\0')
		goto out;
	if (!khelper_wq || usermodehelper_disabled) {
		retval = -EBUSY;
		goto out;
	}
	sub_info->complete = &done;
	sub_info->wait = wait;
	queue_work(khelper_wq, &sub_info->work);
	if (wait == UMH_NO_WAIT) {
		helper_unlock();
		return 0;
	}
	wait_for_completion(&done);
	retval = sub_info->retval;
out:
	call_usermodehelper_freeinfo(sub_info);
	helper_unlock();
	return retval;
}

KAPI int call_usermodehelper_pipe(char *path, char **argv, char **envp, struct file **filp)
{
	struct subprocess_info *sub_info = call_usermodehelper_setup(path, argv, envp);
	if (!sub_info)
		return -ENOMEM;
	int ret = call_usermodehelper_stdinpipe(sub_info, filp);
	if (ret < 0) {
		call_usermodehelper_freeinfo(sub_info);
		return ret;
	}
	ret = call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);
	// Nobody reads a pipe whose program never ran: the caller, told it
	// failed, is left holding nothing.
	if (ret) {
		fput(*filp);
		*filp = nullptr;
	}
	return ret;
}

KAPI int usermodehelper_pm_callback(struct notifier_block *, unsigned long action, void *)
{
	switch (action) {
	case 1: // hibernation prepare
	case 3: // suspend prepare
		usermodehelper_disabled = 1;
		smp_mb();
		if (!atomic_read(&running_helpers))
			return NOTIFY_OK;
		if (wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0, 5000))
			return NOTIFY_OK;
		usermodehelper_disabled = 0;
		return NOTIFY_BAD;
	case 2:
	case 4:
		usermodehelper_disabled = 0;
		return NOTIFY_OK;
	}
	return NOTIFY_DONE;
}

KAPI void usermodehelper_init(void)
{
	khelper_wq = create_singlethread_workqueue("khelper");
	BUG_ON(!khelper_wq);
	// The power-management notifier chain registers the callback once
	// suspend and hibernation exist.
}

// A module loader that itself asks for modules could recurse for ever: the
// number of requests in flight is bounded by the task limit.
KAPI int request_module(const char *fmt, ...)
{
	if (!ve_is_super(get_exec_env()))
		return -EPERM;

	char module_name[MODULE_NAME_LEN];
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(module_name, sizeof(module_name), fmt, args);
	va_end(args);
	if (len >= MODULE_NAME_LEN)
		return -ENAMETOOLONG;

	int max_modprobes = max_threads / 2 < 50 ? max_threads / 2 : 50;
	if (atomic_inc_return(&kmod_concurrent) > max_modprobes) {
		atomic_dec(&kmod_concurrent);
		if (kmod_loop_msg < 5) {
			kmod_loop_msg++;
			printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
		}
		return -ENOMEM;
	}

	char q[] = "-q", dashes[] = "--";
	char home[] = "HOME=/", term[] = "TERM=kavix", path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
	char *argv[] = { modprobe_path, q, dashes, module_name, nullptr };
	char *envp[] = { home, term, path, nullptr };
	int ret = call_usermodehelper(modprobe_path, argv, envp, UMH_WAIT_PROC);
	atomic_dec(&kmod_concurrent);
	return ret;
}
