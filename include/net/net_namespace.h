// Network namespaces: the unit in which devices, routes, sockets and
// /proc/net are separate. Every environment has its own, made by the
// namespace copy when the environment is created and torn down from the
// shared work queue after its last reference. Subsystems attach their
// per-namespace state through pernet operations. net/core/net_namespace.cpp.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/mutex.h>
#include <kavix/workqueue.h>
#include <asm/atomic.h>
#include <kavix/sched.h>

struct proc_dir_entry;
struct completion;
struct ve_struct;
struct net_device;
struct sock;
struct netns_ipv4;

struct net {
	atomic_t count;	    // references that keep it alive; 1 at creation
	atomic_t use_count; // objects still using it during teardown; 0 when freed
	struct list_head list; // in net_namespace_list
	struct work_struct work; // runs cleanup_net
	struct proc_dir_entry *proc_net;
	struct proc_dir_entry *proc_net_stat;
	struct proc_dir_entry *proc_net_root;
	struct completion *free_completion; // completed once the record is freed
	struct ve_struct *owner_env;
	// The device registry (net/core/dev.cpp): devices in registration
	// order, the name and index hashes (256 chains each), the last index
	// given, and the namespace's loopback device.
	struct list_head dev_base_head;
	struct hlist_head *dev_name_head;
	struct hlist_head *dev_index_head;
	int ifindex;
	struct net_device *loopback_dev;
	struct sock *rtnl; // the routing-netlink kernel socket
	struct netns_ipv4 *ipv4; // IPv4's tables and switches (net/ipv4)
};

struct pernet_operations {
	struct list_head list;
	int (*init)(struct net *net);
	void (*exit)(struct net *net);
};

KAPI struct net init_net;
#define for_each_net(var) list_for_each_entry(var, &net_namespace_list, list)
KAPI struct list_head net_namespace_list;
KAPI struct mutex net_mutex;

KAPI struct net *copy_net_ns(unsigned long flags, struct net *old_net);
KAPI void __put_net(struct net *net);

static inline struct net *get_net(struct net *net)
{
	atomic_inc(&net->count);
	return net;
}
// A reference only while the namespace is not dying.
static inline struct net *maybe_get_net(struct net *net)
{
	int c = atomic_read(&net->count);
	while (c) {
		int old = atomic_cmpxchg(&net->count, c, c + 1);
		if (old == c)
			return net;
		c = old;
	}
	return nullptr;
}
static inline void put_net(struct net *net)
{
	if (atomic_dec_and_test(&net->count))
		__put_net(net);
}
static inline struct net *hold_net(struct net *net)
{
	atomic_inc(&net->use_count);
	return net;
}
static inline void release_net(struct net *net) { atomic_dec(&net->use_count); }

KAPI [[nodiscard]] int register_pernet_subsys(struct pernet_operations *ops);
KAPI void unregister_pernet_subsys(struct pernet_operations *ops);
KAPI [[nodiscard]] int register_pernet_device(struct pernet_operations *ops);
KAPI void unregister_pernet_device(struct pernet_operations *ops);

// The calling task's network namespace (the initial one before the first
// task has one).
KAPI struct net *current_net(void);

// Files of a namespace's /proc/net (fs/proc/proc_net.cpp).
struct file_operations;
struct inode;
KAPI struct proc_dir_entry *proc_net_fops_create(struct net *net, const char *name, umode_t mode,
						 const struct file_operations *fops);
KAPI void proc_net_remove(struct net *net, const char *name);
KAPI struct net *get_proc_net(const struct inode *inode);

// The private record of a namespace's /proc/net seq file begins with the
// namespace it lists (derive the record from this): seq_open_net takes a
// reference on it, seq_release_net drops it.
struct seq_net_private {
	struct net *net;
};
struct seq_file;
struct seq_operations;
KAPI int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size);
KAPI int seq_release_net(struct inode *inode, struct file *file);
KAPI struct net *seq_file_net(struct seq_file *seq);
