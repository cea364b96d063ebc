// Network namespaces: the initial namespace, the copy an environment's
// creation makes, the per-namespace subsystems attached through pernet
// operations (subsystems first, then devices), and the teardown that runs
// every exit from the shared work queue once the last reference is gone.
// net_mutex serialises creation, teardown and registration.
#include <net/net_namespace.h>
#include <kavix/rtnetlink.h>
#include <kavix/proc_fs.h>
#include <kavix/slab.h>
#include <kavix/completion.h>
#include <kavix/rcupdate.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/nsproxy.h>
#include <kavix/kernel.h>

static struct kmem_cache *net_cachep;

LIST_HEAD(net_namespace_list);
DEFINE_MUTEX(net_mutex);
struct net init_net;

static LIST_HEAD(pernet_list);
static struct list_head *first_device = &pernet_list;

KAPI struct net *current_net(void)
{
	struct nsproxy *ns = current->nsproxy;
	return ns && ns->net_ns ? ns->net_ns : &init_net;
}

// Runs every init in list order; a failure undoes the ones before it.
static int setup_net(struct net *net)
{
	atomic_set(&net->count, 1);
	atomic_set(&net->use_count, 0);
	struct pernet_operations *ops;
	list_for_each_entry(ops, &pernet_list, list) {
		if (!ops->init)
			continue;
		int error = ops->init(net);
		if (error >= 0)
			continue;
		while (ops->list.prev != &pernet_list) {
			ops = list_entry(ops->list.prev, struct pernet_operations, list);
			if (ops->exit)
				ops->exit(net);
		}
		rcu_barrier();
		return error;
	}
	return 0;
}

static void net_free(struct net *net)
{
	if (unlikely(atomic_read(&net->use_count) != 0)) {
		printk(KERN_EMERG "network namespace not free! Usage: %d\n", atomic_read(&net->use_count));
		return;
	}
	struct completion *done = net->free_completion;
	kmem_cache_free(net_cachep, net);
	if (done)
		complete(done);
}

KAPI struct net *copy_net_ns(unsigned long flags, struct net *old_net)
{
	get_net(old_net);
	if (!(flags & CLONE_NEWNET))
		return old_net;

	struct net *new_net = (struct net *)kmem_cache_zalloc(net_cachep, GFP_KERNEL);
	int err = -ENOMEM;
	if (new_net) {
		struct ve_struct *env = get_exec_env();
		new_net->owner_env = env;
		new_net->proc_net = env->_proc_net;
		new_net->proc_net_stat = env->_proc_net_stat;
		if (new_net->proc_net)
			new_net->proc_net->data = new_net;
		if (new_net->proc_net_stat)
			new_net->proc_net_stat->data = new_net;
		{
			MutexGuard guard(&net_mutex);
			err = setup_net(new_net);
			if (!err) {
				rtnl_lock();
				list_add_tail(&new_net->list, &net_namespace_list);
				rtnl_unlock();
			}
		}
		if (err)
			kmem_cache_free(net_cachep, new_net);
	}
	put_net(old_net);
	return err ? (struct net *)ERR_PTR(err) : new_net;
}

static void cleanup_net(struct work_struct *work)
{
	struct net *net = container_of(work, struct net, work);
	{
		MutexGuard guard(&net_mutex);
		rtnl_lock();
		list_del(&net->list);
		rtnl_unlock();
		struct ve_struct *old_env = get_exec_env();
		set_exec_env(net->owner_env);
		struct pernet_operations *ops;
		list_for_each_entry_reverse(ops, &pernet_list, list)
			if (ops->exit)
				ops->exit(net);
		set_exec_env(old_env);
	}
	// Whatever the exits queued for a grace period still reaches the record.
	rcu_barrier();
	net_free(net);
}

KAPI void __put_net(struct net *net)
{
	INIT_WORK(&net->work, cleanup_net);
	schedule_work(&net->work);
}

// ---- pernet operations ----

static int register_pernet_operations(struct list_head *where, struct pernet_operations *ops)
{
	list_add_tail(&ops->list, where);
	if (!ops->init)
		return 0;
	struct net *net;
	list_for_each_entry(net, &net_namespace_list, list) {
		int error = ops->init(net);
		if (error >= 0)
			continue;
		list_del(&ops->list);
		if (ops->exit)
			while (net->list.prev != &net_namespace_list) {
				net = list_entry(net->list.prev, struct net, list);
				ops->exit(net);
			}
		return error;
	}
	return 0;
}

static void unregister_pernet_operations(struct pernet_operations *ops)
{
	list_del(&ops->list);
	if (!ops->exit)
		return;
	struct net *net;
	list_for_each_entry(net, &net_namespace_list, list)
		ops->exit(net);
}

KAPI int register_pernet_subsys(struct pernet_operations *ops)
{
	MutexGuard guard(&net_mutex);
	return register_pernet_operations(first_device, ops);
}

KAPI void unregister_pernet_subsys(struct pernet_operations *ops)
{
	MutexGuard guard(&net_mutex);
	unregister_pernet_operations(ops);
}

KAPI int register_pernet_device(struct pernet_operations *ops)
{
	MutexGuard guard(&net_mutex);
	int error = register_pernet_operations(&pernet_list, ops);
	if (!error && first_device == &pernet_list)
		first_device = &ops->list;
	return error;
}

KAPI void unregister_pernet_device(struct pernet_operations *ops)
{
	MutexGuard guard(&net_mutex);
	if (&ops->list == first_device)
		first_device = first_device->next;
	unregister_pernet_operations(ops);
}

static int __init net_ns_init(void)
{
	net_cachep = kmem_cache_create("net_namespace", sizeof(struct net), 128, SLAB_PANIC, nullptr);
	printk(KERN_INFO "net_namespace: %zd bytes\n", sizeof(struct net));
	{
		MutexGuard guard(&net_mutex);
		if (setup_net(&init_net))
			panic("Could not setup the initial network namespace");
		rtnl_lock();
		list_add_tail(&init_net.list, &net_namespace_list);
		rtnl_unlock();
	}
	init_net.owner_env = get_ve0();
	get_ve0()->ve_netns = &init_net;
	return 0;
}
pure_initcall(net_ns_init);
