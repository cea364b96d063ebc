// Execution domains: the registered list (the built-in default domain
// first), the lookup from a personality to the domain that serves it, the
// personality call and the "execdomains" listing.
#include <kavix/personality.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/module.h>
#include <kavix/fs_struct.h>
#include <kavix/spinlock.h>
#include <kavix/errno.h>
#include <kavix/sprintf.h>
#include <kavix/syscalls.h>
#include <asm/thread_info.h>

static unsigned long ident_map[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
				      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

struct exec_domain default_exec_domain = {
	.name = "Kavix",
	.handler = default_handler,
	.personality_low = 0,
	.personality_high = 0,
	.signal_in_map = ident_map,
	.signal_out_map = ident_map,
	.errno_map = nullptr,
	.socket_type_map = nullptr,
	.socket_option_map = nullptr,
	.address_family_map = nullptr,
	.owner = nullptr,
	.next = nullptr,
};

static struct exec_domain *exec_domains = &default_exec_domain;
static DEFINE_RWLOCK(exec_domains_lock);

// Module references cannot be counted before the loader exists; a domain
// of a module that is going is passed over all the same.
static bool get_domain_module(struct exec_domain *ep) { return !ep->owner || !module_is_going(ep->owner); }
static void put_domain_module(struct exec_domain *) {}

// A foreign system-call gate: the task falls back to the plain personality
// and its domain's handler, if any, takes the call.
KAPI void default_handler(int segment, struct pt_regs *regs)
{
	if (current->personality != PER_LINUX)
		__set_personality(PER_LINUX);
	struct exec_domain *ep = current_thread_info()->exec_domain;
	if (ep->handler != default_handler)
		ep->handler(segment, regs);
	else
		send_sig(SIGSEGV, current, 1);
}

static struct exec_domain *find_domain(unsigned long pers)
{
	ReadIrqSaveGuard guard(&exec_domains_lock);
	for (struct exec_domain *ep = exec_domains; ep; ep = ep->next)
		if (pers >= ep->personality_low && pers <= ep->personality_high && get_domain_module(ep))
			return ep;
	return nullptr;
}

// A module serving the personality is requested here once modules can be
// loaded; until then the default domain serves what nobody else does.
KAPI struct exec_domain *lookup_exec_domain(unsigned long personality)
{
	struct exec_domain *ep = find_domain(personality & PER_MASK);
	return ep ? ep : &default_exec_domain;
}

KAPI int register_exec_domain(struct exec_domain *ep)
{
	if (!ep)
		return -EINVAL;
	if (ep->next)
		return -EBUSY;
	WriteIrqSaveGuard guard(&exec_domains_lock);
	for (struct exec_domain *tmp = exec_domains; tmp; tmp = tmp->next)
		if (tmp == ep)
			return -EBUSY;
	ep->next = exec_domains;
	exec_domains = ep;
	return 0;
}

KAPI int unregister_exec_domain(struct exec_domain *ep)
{
	WriteIrqSaveGuard guard(&exec_domains_lock);
	for (struct exec_domain **epp = &exec_domains; *epp; epp = &(*epp)->next) {
		if (*epp == ep) {
			*epp = ep->next;
			ep->next = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

// The personality's alternative root is evaluated again here once the
// path layer has one.
KAPI int __set_personality(unsigned long personality)
{
	struct exec_domain *ep = lookup_exec_domain(personality);
	if (ep == current_thread_info()->exec_domain) {
		current->personality = personality;
		put_domain_module(ep);
		return 0;
	}
	// The file-system context may follow the domain: it must be ours alone.
	if (atomic_read(&current->fs->count) != 1) {
		struct fs_struct *fsp = copy_fs_struct(current->fs);
		if (!fsp) {
			put_domain_module(ep);
			return -ENOMEM;
		}
		task_lock(current);
		struct fs_struct *old = current->fs;
		current->fs = fsp;
		task_unlock(current);
		put_fs_struct(old);
	}
	struct exec_domain *oep = current_thread_info()->exec_domain;
	current_thread_info()->exec_domain = ep;
	current->personality = personality;
	put_domain_module(oep);
	return 0;
}

KAPI int get_exec_domain_list(char *page)
{
	int len = 0;
	ReadIrqSaveGuard guard(&exec_domains_lock);
	for (struct exec_domain *ep = exec_domains; ep && len < 4096 - 80; ep = ep->next)
		len += sprintf(page + len, "%d-%d\t%-16s\t[%s]\n", ep->personality_low, ep->personality_high, ep->name,
			       ep->owner ? ep->owner->name : "kernel");
	return len;
}

KAPI long sys_personality(unsigned int personality)
{
	unsigned int old = current->personality;
	if (personality != 0xffffffff) {
		if (personality != old)
			__set_personality(personality);
		if (current->personality != personality)
			return -EINVAL;
	}
	return old;
}
