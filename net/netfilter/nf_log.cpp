// The logger registry: one backend per family, and the logging entry
// point hook modules call.
#include "nf_internals.h"
#include <kavix/mutex.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <kavix/net_ratelimit.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/fs.h>
#include <kavix/rcupdate.h>

static struct nf_logger *nf_loggers[NPROTO_NF];
static DEFINE_MUTEX(nf_log_mutex);

KAPI int nf_log_register(int pf, struct nf_logger *logger)
{
	if (pf < 0 || pf >= NPROTO_NF)
		return -EINVAL;
	int err = mutex_lock_interruptible(&nf_log_mutex);
	if (err)
		return err;
	if (nf_loggers[pf] == logger)
		err = -EEXIST;
	else if (nf_loggers[pf])
		err = -EBUSY;
	else
		rcu_assign_pointer(nf_loggers[pf], logger);
	mutex_unlock(&nf_log_mutex);
	return err;
}

KAPI void nf_log_unregister_pf(int pf)
{
	if (pf < 0 || pf >= NPROTO_NF)
		return;
	{
		MutexGuard g(&nf_log_mutex);
		rcu_assign_pointer(nf_loggers[pf], nullptr);
	}
	synchronize_rcu();
}

KAPI void nf_log_unregister(struct nf_logger *logger)
{
	{
		MutexGuard g(&nf_log_mutex);
		for (auto &l : nf_loggers)
			if (l == logger)
				rcu_assign_pointer(l, nullptr);
	}
	synchronize_rcu();
}

KAPI void nf_log_packet(int pf, unsigned int hooknum, const struct sk_buff *skb, const struct net_device *in,
			const struct net_device *out, const struct nf_loginfo *loginfo, const char *fmt, ...)
{
	rcu_read_lock();
	struct nf_logger *logger = pf >= 0 && pf < NPROTO_NF ? rcu_dereference(nf_loggers[pf]) : nullptr;
	if (logger) {
		char prefix[128];
		va_list args;
		va_start(args, fmt);
		vsnprintf(prefix, sizeof(prefix), fmt, args);
		va_end(args);
		logger->logfn((unsigned)pf, hooknum, skb, in, out, loginfo, prefix);
	} else if (net_ratelimit()) {
		printk(KERN_WARNING "nf_log_packet: can't log since no backend logging module loaded in! Please either "
				    "load one, or disable logging explicitly\n");
	}
	rcu_read_unlock();
}

static int seq_show(struct seq_file *s, void *)
{
	for (long long pf = 0; pf < NPROTO_NF; pf++) {
		struct nf_logger *logger = rcu_dereference(nf_loggers[pf]);
		if (logger)
			seq_printf(s, "%2lld %s\n", pf, logger->name);
		else
			seq_printf(s, "%2lld NONE\n", pf);
	}
	return 0;
}

static int nflog_open(struct inode *, struct file *file) { return single_open(file, seq_show, nullptr); }

static const struct file_operations nflog_file_ops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = nflog_open,
	.release = single_release,
};

int netfilter_log_init(void)
{
	struct proc_dir_entry *pde = create_proc_entry("nf_log", 0444, proc_net_netfilter);
	if (!pde)
		return -1;
	pde->proc_fops = &nflog_file_ops;
	return 0;
}
