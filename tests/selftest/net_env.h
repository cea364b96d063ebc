// The sysfs side of an environment's network, as a container's control
// code sets it up (here without a sysfs instance of its own): class and
// device sets of its own and a "net" class with the read-only attribute
// table, so its devices (its "lo" first) never meet the host's names.
#pragma once

#include <kavix/device.h>
#include <kavix/kobject.h>
#include <kavix/netdevice.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/ve.h>
#include <kavix/nsproxy.h>
#include <kavix/pid_namespace.h>
#include <kavix/proc_fs.h>
#include <kavix/syscalls.h>
#include <kavix/err.h>
#include <kavix/completion.h>
#include <kavix/jiffies.h>
#include <net/tcp_conn.h>
#include "kfile.h"

struct env_net_sysfs {
	struct kset classes, class_objs, devs;
	struct dev_class net;
};

// Gives ve its own sets and net class; false when the class did not register.
static inline bool env_net_sysfs_start(struct ve_struct *ve, struct env_net_sysfs *s)
{
	memset(s, 0, sizeof(*s));
	struct {
		struct kset *mine;
		const struct kset *host;
		const char *name;
	} sets[] = {{&s->classes, &class_subsys, "class"},
		    {&s->class_objs, &class_obj_subsys, "class_obj"},
		    {&s->devs, &devices_subsys, "devices"}};
	for (auto &set : sets) {
		set.mine->ktype = set.host->ktype;
		set.mine->uevent_ops = set.host->uevent_ops;
		kset_init(set.mine);
		if (kobject_set_name(&set.mine->kobj, "%s", set.name))
			return false;
	}
	ve->sysfs_sb = nullptr;
	ve->_sysfs_root = nullptr;
	ve->class_subsys = &s->classes;
	ve->class_obj_subsys = &s->class_objs;
	ve->devices_subsys = &s->devs;
	const struct dev_class *host = get_ve0()->net_class;
	s->net.name = host->name;
	s->net.dev_attrs = ve_net_class_attributes;
	s->net.dev_uevent = host->dev_uevent;
	s->net.dev_release = host->dev_release;
	ExecEnvGuard as(ve);
	if (class_register(&s->net))
		return false;
	ve->net_class = &s->net;
	return true;
}

// After the environment's namespace is gone.
static inline void env_net_sysfs_stop(struct ve_struct *ve, struct env_net_sysfs *s)
{
	ExecEnvGuard as(ve);
	class_unregister(&s->net);
	ve->net_class = nullptr;
}

// ---- test environments ----

struct test_env {
	struct ve_struct ve;
	struct proc_dir_entry root;
	struct nsproxy *ns;
	const char *mnt;
	struct env_net_sysfs sysfs;
};

// An environment with its own /proc tree and network directories, and a
// task namespace set with a new network and pid namespace made in it.
static inline bool start_env(struct test_env *e, envid_t id, const char *mnt)
{
	e->ve = ve0;
	e->ve.veid = id;
	e->ve._nf_hooks = nullptr; // no hooks until it is given a table of its own
	atomic_set(&e->ve.counter, 1);
	INIT_LIST_HEAD(&e->ve.sysctl_lh); // its tables are its own, not the copied host list
	e->root = ve0_proc_root;
	e->root.subdir = nullptr;
	e->root.parent = &e->root;
	e->root.nlink = 2;
	atomic_set(&e->root.count, 1);
	e->ve.proc_root = &e->root;
	e->mnt = mnt;
	if (!env_net_sysfs_start(&e->ve, &e->sysfs))
		return false;
	struct ve_struct *host = get_exec_env();
	set_exec_env(&e->ve);
	e->ve._proc_net = proc_mkdir("net", nullptr);
	e->ve._proc_net_stat = e->ve._proc_net ? proc_mkdir("stat", e->ve._proc_net) : nullptr;
	e->ns = create_new_namespaces(CLONE_NEWNET | CLONE_NEWPID, current, current->fs);
	if (IS_ERR(e->ns)) {
		set_exec_env(host);
		e->ns = nullptr;
		return false;
	}
	int err = pid_ns_prepare_proc(e->ns->pid_ns);
	set_exec_env(host);
	if (err)
		return false;
	e->ve.ve_netns = e->ns->net_ns;
	return e->ve._proc_net_stat != nullptr;
}

// Runs fn as a task of the environment: its execution environment and
// its namespaces.
template <typename Fn> static inline void in_env(struct test_env *e, Fn fn)
{
	struct ve_struct *host = get_exec_env();
	struct nsproxy *own = current->nsproxy;
	get_nsproxy(own);
	get_nsproxy(e->ns);
	switch_task_namespaces(current, e->ns);
	set_exec_env(&e->ve);
	fn();
	set_exec_env(host);
	switch_task_namespaces(current, own);
}

// The environment's /proc: the super block its pid namespace got when the
// environment was made, mounted by the host (the environment sees no
// proc type of its own here); read(path) runs in a task of the
// environment with the file's path below that mount.
template <typename Read> static inline long with_env_net(struct test_env *e, const char *file, Read read)
{
	long n = -1;
	(void)sys_mkdir(e->mnt, 0555);
	struct nsproxy *own = current->nsproxy;
	get_nsproxy(own);
	get_nsproxy(e->ns);
	switch_task_namespaces(current, e->ns);
	long m = sys_mount((char *)"proc", (char *)e->mnt, (char *)"proc", 0, nullptr);
	switch_task_namespaces(current, own);
	if (m)
		return m;
	char path[64];
	strcpy(path, e->mnt);
	strcat(path, "/net/");
	strcat(path, file);
	in_env(e, [&] { n = read(path); });
	(void)sys_umount((char *)e->mnt, 0);
	return n;
}

// One read of the file.
static inline long read_env_net(struct test_env *e, const char *file, char *out, size_t size)
{
	return with_env_net(e, file, [&](const char *path) { return kt_read_file(path, out, size); });
}

// The whole file in reads of chunk bytes; once at bytes are in, between()
// runs with the file still open. The length read or the error.
template <typename Fn>
static inline long read_env_net_chunks(struct test_env *e, const char *file, char *out, size_t size, size_t chunk,
				       size_t at, Fn between)
{
	return with_env_net(e, file, [&](const char *path) {
		long fd = sys_open(path, O_RDONLY, 0);
		if (fd < 0)
			return fd;
		size_t got = 0;
		bool ran = false;
		long r = 0;
		while (got < size - 1) {
			if (!ran && got >= at) {
				between();
				ran = true;
			}
			size_t want = size - 1 - got < chunk ? size - 1 - got : chunk;
			r = sys_read(fd, out + got, want);
			if (r <= 0)
				break;
			got += (size_t)r;
		}
		sys_close(fd);
		out[got] = 0;
		return r < 0 ? r : (long)got;
	});
}

// Stops the namespaces of a started environment and waits until its
// network namespace is freed; false when it is not within ten seconds.
static inline bool stop_env(struct test_env *e)
{
	// Orphaned connections hold the namespace for their retransmissions.
	tcp_v4_kill_ve_sockets(&e->ve);
	DECLARE_COMPLETION_ONSTACK(freed);
	e->ns->net_ns->free_completion = &freed;
	pid_ns_release_proc(e->ns->pid_ns);
	put_nsproxy(e->ns);
	e->ns = nullptr;
	return wait_for_completion_timeout(&freed, 10 * HZ) != 0;
}

// After the namespaces: the environment's directories and net class.
static inline void finish_env(struct test_env *e)
{
	struct ve_struct *host = get_exec_env();
	set_exec_env(&e->ve);
	remove_proc_entry("stat", e->ve._proc_net);
	remove_proc_entry("net", nullptr);
	set_exec_env(host);
	env_net_sysfs_stop(&e->ve, &e->sysfs);
	(void)sys_rmdir(e->mnt);
}
