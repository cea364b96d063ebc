// /proc/net: one directory per network namespace. The host's is the
// initial namespace's; an environment's namespace uses the environment's
// own. The shared entry's shadow gives each reader the directory of its
// own namespace, and a file there finds its namespace through its parent.
#include <kavix/proc_fs.h>
#include <kavix/sched.h>
#include <kavix/nsproxy.h>
#include <kavix/ve.h>
#include <kavix/seq_file.h>
#include <kavix/errno.h>
#include <net/net_namespace.h>

static struct proc_dir_entry *proc_net_shadow(struct task_struct *task, struct proc_dir_entry *de)
{
	struct nsproxy *ns = task->nsproxy;
	if (!ns || !ns->net_ns || !ns->net_ns->proc_net)
		return de;
	return ns->net_ns->proc_net;
}

KAPI void proc_net_init(void)
{
	struct proc_dir_entry *net = proc_mkdir("net", nullptr);
	if (!net)
		return;
	net->shadow_proc = proc_net_shadow;
	net->data = &init_net;
	struct proc_dir_entry *stat = proc_mkdir("stat", net);
	if (stat)
		stat->data = &init_net;
	init_net.proc_net = net;
	init_net.proc_net_stat = stat;
	ve0._proc_net = net;
	ve0._proc_net_stat = stat;
}

// The namespace's own directory whoever asks: a listing registered while
// environments run reaches each of theirs, not the caller's N times.
static struct proc_dir_entry *proc_net_dir(struct net *net)
{
	return net && net->proc_net ? net->proc_net : get_exec_env()->_proc_net;
}

KAPI struct proc_dir_entry *proc_net_fops_create(struct net *net, const char *name, umode_t mode,
						 const struct file_operations *fops)
{
	struct proc_dir_entry *res = create_proc_entry(name, mode, proc_net_dir(net));
	if (res)
		res->proc_fops = fops;
	return res;
}

KAPI void proc_net_remove(struct net *net, const char *name) { remove_proc_entry(name, proc_net_dir(net)); }

KAPI struct net *get_proc_net(const struct inode *inode)
{
	struct proc_dir_entry *de = PDE(inode);
	if (!de || !de->parent || !de->parent->data)
		return nullptr;
	return maybe_get_net((struct net *)de->parent->data);
}

KAPI int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size)
{
	struct net *net = get_proc_net(inode);
	if (!net)
		return -ENXIO;
	auto *p = (struct seq_net_private *)__seq_open_private(file, ops, size);
	if (!p) {
		put_net(net);
		return -ENOMEM;
	}
	p->net = net;
	return 0;
}

KAPI struct net *seq_file_net(struct seq_file *seq) { return ((struct seq_net_private *)seq->private_)->net; }

KAPI int seq_release_net(struct inode *inode, struct file *file)
{
	put_net(seq_file_net((struct seq_file *)file->private_data));
	return seq_release_private(inode, file);
}
