// The die chain: the atomic notifier chain that trap handlers and the oops
// report call before acting on a kernel fault.
#include <kavix/kdebug.h>

ATOMIC_NOTIFIER_HEAD(die_chain);

KAPI int __kprobes notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
	struct die_args args = {regs, str, err, trap, sig};

	return atomic_notifier_call_chain(&die_chain, val, &args);
}

KAPI int register_die_notifier(struct notifier_block *nb)
{
	vmalloc_sync_all();
	return atomic_notifier_chain_register(&die_chain, nb);
}

KAPI int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}
