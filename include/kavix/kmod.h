// User-mode helpers: programs the kernel starts on its own behalf (the
// hotplug agent, the module loader, ...), from the "khelper" workqueue.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/gfp.h>
#include <kavix/workqueue.h>
#include <kavix/errno.h>
#include <asm/atomic.h>

struct completion;
struct file;
struct key;
struct notifier_block;

enum umh_wait {
	UMH_NO_WAIT = -1,     // don't wait at all
	UMH_WAIT_EXEC = 0,    // until the program has been executed
	UMH_WAIT_PROC = 1,    // until it has exited
};

struct subprocess_info {
	struct work_struct work;
	struct completion *complete;
	char *path;
	char **argv;
	char **envp;
	struct key *ring;
	int wait;
	int retval;
	struct file *stdin_file;
	void (*cleanup)(char **argv, char **envp);
};

KAPI struct subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp);
KAPI void call_usermodehelper_setkeys(struct subprocess_info *info, struct key *session_keyring);
KAPI void call_usermodehelper_setcleanup(struct subprocess_info *info, void (*cleanup)(char **argv, char **envp));
KAPI int call_usermodehelper_stdinpipe(struct subprocess_info *sub_info, struct file **filp);
KAPI int call_usermodehelper_exec(struct subprocess_info *info, int wait);
KAPI void call_usermodehelper_freeinfo(struct subprocess_info *info);
KAPI int call_usermodehelper_pipe(char *path, char **argv, char **envp, struct file **filp);
KAPI int usermodehelper_pm_callback(struct notifier_block *nfb, unsigned long action, void *ignored);

static inline int call_usermodehelper(char *path, char **argv, char **envp, int wait)
{
	struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}

KAPI char modprobe_path[256];
KAPI int usermodehelper_disabled;
// Module requests in flight, and the runaway-loop messages printed so far.
KAPI atomic_t kmod_concurrent;
KAPI int kmod_loop_msg;

