// The transform framework's extension points: one record of state
// operations per address family with its tables of transform types and
// modes (loaded on demand as modules), and the key managers that hear the
// framework's events and negotiate keys.
#include <net/xfrm.h>
#include <kavix/module.h>
#include <kavix/errno.h>
#include <kavix/list.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <asm/uaccess.h>

// Keeps one operations record per address family and a list of key managers, and serves both to
// the rest of the framework under locks. A family registers its record first; types and modes are
// then hung on that record, and a lookup pins the module of what it returns until the matching
// put. Getting a record leaves its table read-locked, so it is put again before anything that may
// sleep. Events and key requests are passed along the manager list under its read lock, and the
// managers' answers are folded into one result.
DEFINE_SPINLOCK(xfrm_state_lock);
// Senders waiting for keys sleep here in __xfrm_lookup; the hard expiry of a state or a policy
// wakes them to resolve their templates again.
DECLARE_WAIT_QUEUE_HEAD(km_waitq);

namespace {

DEFINE_RWLOCK(xfrm_state_afinfo_lock);
struct xfrm_state_afinfo *xfrm_state_afinfo_table[NPROTO_XFRM];

DEFINE_RWLOCK(xfrm_km_lock);
LIST_HEAD(xfrm_km_list);

// The family's record with the table lock write-held, or null (lock free).
__no_lock_analysis struct xfrm_state_afinfo *xfrm_state_lock_afinfo(unsigned int family)
{
	if (family >= NPROTO_XFRM)
		return nullptr;
	write_lock_bh(&xfrm_state_afinfo_lock);
	struct xfrm_state_afinfo *afinfo = xfrm_state_afinfo_table[family];
	if (!afinfo)
		write_unlock_bh(&xfrm_state_afinfo_lock);
	return afinfo;
}

__no_lock_analysis void xfrm_state_unlock_afinfo(struct xfrm_state_afinfo *) { write_unlock_bh(&xfrm_state_afinfo_lock); }

// Walks the key managers in registration order under the read lock.
template <typename Fn> void for_each_km(Fn fn)
{
	// The list is locked and bottom halves are off while fn runs, so a manager's callback must not
	// sleep, nor register or unregister a manager, which would wait for this same lock.
	ReadBhGuard g(&xfrm_km_lock);
	for (struct xfrm_mgr *km : list_range<xfrm_mgr, &xfrm_mgr::list>(&xfrm_km_list))
		if (!fn(km))
			break;
}

} // namespace

KAPI int xfrm_state_register_afinfo(struct xfrm_state_afinfo *afinfo)
{
	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= NPROTO_XFRM)
		return -EAFNOSUPPORT;
	WriteBhGuard g(&xfrm_state_afinfo_lock);
	// The first record keeps the family's slot; a second one is refused until the first has
	// unregistered.
	if (xfrm_state_afinfo_table[afinfo->family])
		return -ENOBUFS;
	xfrm_state_afinfo_table[afinfo->family] = afinfo;
	return 0;
}

KAPI int xfrm_state_unregister_afinfo(struct xfrm_state_afinfo *afinfo)
{
	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= NPROTO_XFRM)
		return -EAFNOSUPPORT;
	WriteBhGuard g(&xfrm_state_afinfo_lock);
	// Only the record that holds the slot can clear it, so one that failed to register cannot
	// remove its rival.
	if (xfrm_state_afinfo_table[afinfo->family] != afinfo)
		return -EINVAL;
	xfrm_state_afinfo_table[afinfo->family] = nullptr;
	return 0;
}

// The record comes with the table lock read-held until the put.
KAPI __no_lock_analysis struct xfrm_state_afinfo *xfrm_state_get_afinfo(unsigned int family)
{
	if (family >= NPROTO_XFRM)
		return nullptr;
	// Readers may run in a softirq, which is why the writers turn bottom halves off: a softirq
	// could otherwise spin on a lock its own processor holds for writing.
	read_lock(&xfrm_state_afinfo_lock);
	struct xfrm_state_afinfo *afinfo = xfrm_state_afinfo_table[family];
	if (!afinfo)
		read_unlock(&xfrm_state_afinfo_lock);
	return afinfo;
}

KAPI __no_lock_analysis void xfrm_state_put_afinfo(struct xfrm_state_afinfo *) { read_unlock(&xfrm_state_afinfo_lock); }

// ---- types and modes ----

KAPI int xfrm_register_type(struct xfrm_type *type, unsigned short family)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_lock_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = 0;
	// The slot is chosen by protocol number. An occupied one is left as it is, even when the same
	// type is registered twice.
	if (afinfo->type_map[type->proto])
		err = -EEXIST;
	else
		afinfo->type_map[type->proto] = type;
	xfrm_state_unlock_afinfo(afinfo);
	return err;
}

KAPI int xfrm_unregister_type(struct xfrm_type *type, unsigned short family)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_lock_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = 0;
	if (afinfo->type_map[type->proto] != type)
		err = -ENOENT;
	else
		afinfo->type_map[type->proto] = nullptr;
	xfrm_state_unlock_afinfo(afinfo);
	return err;
}

// Asks the module loader once when nothing is registered, then looks
// again.
KAPI struct xfrm_type *xfrm_get_type(u8 proto, unsigned short family)
{
	// request_module may sleep, so it runs only after the record is put. For IPv4 ESP, family 2
	// and protocol 50, it asks for xfrm-type-2-50. The second pass returns whatever is there, null
	// included, so a module that does not load ends the loop.
	for (bool retried = false;; retried = true) {
		struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
		if (!afinfo)
			return nullptr;
		struct xfrm_type *type = afinfo->type_map[proto];
		// A type whose module is going counts as absent.
		if (type && !try_module_get(type->owner))
			type = nullptr;
		// The type's module is pinned before the table lock goes, so it cannot be unloaded between
		// the lookup and the use; xfrm_put_type gives the pin back.
		xfrm_state_put_afinfo(afinfo);
		if (type || retried)
			return type;
		(void)request_module("xfrm-type-%d-%d", family, proto);
	}
}

KAPI void xfrm_put_type(struct xfrm_type *type) { module_put(type->owner); }

KAPI int xfrm_register_mode(struct xfrm_mode *mode, int family)
{
	if (mode->encap >= XFRM_MODE_MAX)
		return -EINVAL;
	struct xfrm_state_afinfo *afinfo = xfrm_state_lock_afinfo((unsigned)family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = -EEXIST;
	struct xfrm_mode **modemap = afinfo->mode_map;
	if (!modemap[mode->encap]) {
		// The mode calls into the family's operations: their module
		// stays while it is registered.
		err = -ENOENT;
		if (try_module_get(afinfo->owner)) {
			// Unregistration finds the module to release through this pointer, so it is set before
			// the mode enters the map.
			mode->afinfo = afinfo;
			modemap[mode->encap] = mode;
			err = 0;
		}
	}
	xfrm_state_unlock_afinfo(afinfo);
	return err;
}

KAPI int xfrm_unregister_mode(struct xfrm_mode *mode, int family)
{
	if (mode->encap >= XFRM_MODE_MAX)
		return -EINVAL;
	struct xfrm_state_afinfo *afinfo = xfrm_state_lock_afinfo((unsigned)family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = -ENOENT;
	struct xfrm_mode **modemap = afinfo->mode_map;
	// The pin on the family's module is returned just when this very mode held the slot, which
	// keeps it in balance with registration.
	if (modemap[mode->encap] == mode) {
		modemap[mode->encap] = nullptr;
		module_put(mode->afinfo->owner);
		err = 0;
	}
	xfrm_state_unlock_afinfo(afinfo);
	return err;
}

KAPI struct xfrm_mode *xfrm_get_mode(unsigned int encap, int family)
{
	if (encap >= XFRM_MODE_MAX)
		return nullptr;
	for (bool retried = false;; retried = true) {
		struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo((unsigned)family);
		if (!afinfo)
			return nullptr;
		struct xfrm_mode *mode = afinfo->mode_map[encap];
		// This pins the mode's own module for the caller, apart from the pin on the family's
		// module that registration took.
		if (mode && !try_module_get(mode->owner))
			mode = nullptr;
		xfrm_state_put_afinfo(afinfo);
		if (mode || retried)
			return mode;
		(void)request_module("xfrm-mode-%d-%d", family, encap);
	}
}

KAPI void xfrm_put_mode(struct xfrm_mode *mode) { module_put(mode->owner); }

// ---- the family's operations ----

KAPI int xfrm_init_tempsel(struct xfrm_state *x, struct flowi *fl, struct xfrm_tmpl *tmpl, xfrm_address_t *daddr,
			   xfrm_address_t *saddr, unsigned short family)
{
	// A family without a record gives a plain -1 here, not an errno as in the calls below.
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	if (!afinfo)
		return -1;
	afinfo->init_tempsel(x, fl, tmpl, daddr, saddr);
	xfrm_state_put_afinfo(afinfo);
	return 0;
}

KAPI int xfrm_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n, unsigned short family)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = 0;
	// Sorting is optional for a family: without the operation the result is still 0 and dst is not
	// written.
	if (afinfo->tmpl_sort) {
		// The state lock is taken inside the family table's read lock, here and in
		// xfrm_state_sort; keep that order.
		SpinGuard g(&xfrm_state_lock);
		err = afinfo->tmpl_sort(dst, src, n);
	}
	xfrm_state_put_afinfo(afinfo);
	return err;
}

KAPI int xfrm_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n, unsigned short family)
{
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = 0;
	if (afinfo->state_sort) {
		SpinGuard g(&xfrm_state_lock);
		err = afinfo->state_sort(dst, src, n);
	}
	xfrm_state_put_afinfo(afinfo);
	return err;
}

// ---- key managers ----

KAPI int xfrm_register_km(struct xfrm_mgr *km)
{
	WriteBhGuard g(&xfrm_km_lock);
	// Added at the tail, so managers are asked in the order they registered, which matters where
	// the walk stops at the first answer.
	list_add_tail(&km->list, &xfrm_km_list);
	return 0;
}

KAPI int xfrm_unregister_km(struct xfrm_mgr *km)
{
	WriteBhGuard g(&xfrm_km_lock);
	list_del(&km->list);
	return 0;
}

KAPI void km_policy_notify(struct xfrm_policy *xp, int dir, struct km_event *c)
{
	for_each_km([&](struct xfrm_mgr *km) {
		if (km->notify_policy)
			km->notify_policy(xp, dir, c);
		return true;
	});
}

KAPI void km_state_notify(struct xfrm_state *x, struct km_event *c)
{
	for_each_km([&](struct xfrm_mgr *km) {
		if (km->notify)
			km->notify(x, c);
		return true;
	});
}

KAPI void km_state_expired(struct xfrm_state *x, int hard, u32 pid)
{
	struct km_event c;
	c.data.hard = (u32)hard;
	c.seq = 0;
	c.pid = pid;
	c.event = XFRM_MSG_EXPIRE;
	km_state_notify(x, &c);
	// A soft expiry is only a notice; a hard one also wakes the sleeping senders.
	if (hard)
		wake_up(&km_waitq);
}

KAPI void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 pid)
{
	struct km_event c;
	c.data.hard = (u32)hard;
	c.seq = 0;
	c.pid = pid;
	c.event = XFRM_MSG_POLEXPIRE;
	km_policy_notify(pol, dir, &c);
	if (hard)
		wake_up(&km_waitq);
}

// Every manager is asked to acquire keys for the outgoing direction; one
// that takes the job is enough.
KAPI int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol)
{
	int err = -EINVAL;
	for_each_km([&](struct xfrm_mgr *km) {
		if (km->acquire && km->acquire(x, t, pol, XFRM_POLICY_OUT) >= 0)
			err = 0;
		return true;
	});
	return err;
}

KAPI int km_new_mapping(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport)
{
	int err = -EINVAL;
	for_each_km([&](struct xfrm_mgr *km) {
		if (km->new_mapping && !km->new_mapping(x, ipaddr, sport))
			err = 0;
		// Stops at the first manager that accepts the mapping, whereas km_query, km_migrate and
		// km_report go on to the end of the list.
		return err != 0;
	});
	return err;
}

KAPI int km_migrate(struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m, int num_migrate)
{
	int err = -EINVAL;
	for_each_km([&](struct xfrm_mgr *km) {
		if (km->migrate && !km->migrate(sel, dir, type, m, num_migrate))
			err = 0;
		return true;
	});
	return err;
}

KAPI int km_report(u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr)
{
	int err = -EINVAL;
	for_each_km([&](struct xfrm_mgr *km) {
		if (km->report && !km->report(proto, sel, addr))
			err = 0;
		return true;
	});
	return err;
}

KAPI int xfrm_user_policy(struct sock *sk, int optname, u8 *optval, int optlen)
{
	if (optlen <= 0 || optlen > (int)PAGE_SIZE)
		return -EMSGSIZE;
	auto *data = (u8 *)kmalloc((size_t)optlen, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	// Copied before the manager list is locked, since reading user memory may fault and sleep.
	if (copy_from_user(data, optval, (unsigned long)optlen)) {
		kfree(data);
		return -EFAULT;
	}
	int err = -EINVAL;
	struct xfrm_policy *pol = nullptr;
	for_each_km([&](struct xfrm_mgr *km) {
		if (!km->compile_policy)
			return true;
		// err has two uses: a negative value is an error and sends the walk on to the next
		// manager, while any other is the policy's direction. A stored 1 ends the walk and becomes
		// the socket's slot 1 in the insert below. With no manager to compile, it stays -EINVAL.
		pol = km->compile_policy(sk, optname, data, optlen, &err);
		return err < 0;
	});
	kfree(data);
	if (err < 0)
		return err;
	// The compiling manager's count goes with the install.
	int ret = xfrm_sk_policy_insert(sk, err, pol);
	xfrm_pol_put(pol);
	return ret;
}
