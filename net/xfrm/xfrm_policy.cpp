// The security policy database: every xfrm_policy, hashed by host-to-host
// selector (the rest on a per-direction inexact list) and by index, looked
// up for a flow through the flow cache, per-socket policies in the three
// slots after the directions, and policy expiry. Also where policy meets
// traffic: the output lookup and the input check. One database for the
// system, environments included.
#include <net/xfrm.h>
#include "internal.h"
#include <net/flow.h>
#include <net/sock.h>
#include <net/dst.h>
#include <kavix/netdevice.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/string.h>
#include <kavix/time.h>
#include <kavix/jiffies.h>
#include <kavix/workqueue.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/sched.h>
#include <kavix/rcupdate.h>
#include <asm/byteorder.h>

// Finds the policy for a flow and turns its templates into states and a cached bundle for output,
// or checks a received packet's security path against them. Chains change under xfrm_policy_lock,
// while a policy's own lock guards its dead mark and bundles; where both are held, the table lock
// comes first. Removal goes in stages: unlink, mark dead, then a work item frees the bundles,
// stops the timer and drops the table's count. Inserting or removing a direction's policy bumps
// flow_cache_genid, which makes the answers kept for flows stale.
DEFINE_MUTEX(xfrm_cfg_mutex);
// Policies per slot: the directions first, then the per-socket slots from XFRM_POLICY_MAX on. The
// counts drive table growth, and an outgoing count of 0 lets __xfrm_lookup return without a flow
// lookup.
u32 xfrm_policy_count[XFRM_POLICY_MAX * 2];
// Nonzero makes an output lookup whose states are not ready fail at once with -EREMOTE instead of
// waiting for keys.
int sysctl_xfrm_larval_drop;

namespace {

constexpr unsigned xfrm_policy_hashmax = 1024 * 1024;
constexpr int SLOTS = XFRM_POLICY_MAX * 2;

DEFINE_RWLOCK(xfrm_policy_lock);

// hmask is the number of buckets less one, and that number is a power of two, so a hash is masked
// to give its bucket. Table and mask have to be replaced together.
struct bydst_table {
	struct hlist_head *table;
	unsigned hmask;
} xfrm_policy_bydst[SLOTS];
// Policies not between two single hosts: a hash of a flow's full addresses could not find them, so
// a lookup walks this list besides its one bucket.
struct hlist_head xfrm_policy_inexact[SLOTS];
struct hlist_head *xfrm_policy_byidx;
unsigned xfrm_idx_hmask;

// Writers only: a family's operations are read without a lock, from an
// RCU read-side section (nothing sleeps with them in hand), and
// unregistration waits out every such reader.
DEFINE_RWLOCK(xfrm_policy_afinfo_lock);
struct xfrm_policy_afinfo *xfrm_policy_afinfo_table[NPROTO_XFRM];

DEFINE_SPINLOCK(xfrm_policy_gc_lock);
struct xfrm_policy *xfrm_policy_gc_list;

#define policy_warn() printk("WARNING: at %s:%d %s()\n", __FILE__, __LINE__, __func__)

struct xfrm_policy *of_bydst(struct hlist_node *n) { return container_of(n, struct xfrm_policy, bydst); }
struct xfrm_policy *of_byidx(struct hlist_node *n) { return container_of(n, struct xfrm_policy, byidx); }

// fn returns false to stop, and may unlink the policy it is given, as the next node is read
// beforehand. The stop ends this one chain only, so a caller that goes over all buckets needs a
// test of its own.
template <typename Fn> void for_each_bydst(struct hlist_head *head, Fn fn)
{
	struct hlist_node *n, *next;
	hlist_for_each_safe(n, next, head) if (!fn(of_bydst(n))) return;
}

// ---- hashing ----

unsigned pair_hash(const xfrm_address_t *d, const xfrm_address_t *s, unsigned short family, unsigned mask)
{
	unsigned h;
	if (family == AF_INET)
		h = ntohl(d->a4 ^ s->a4);
	else
		h = ntohl(d->a6[2] ^ d->a6[3] ^ s->a6[2] ^ s->a6[3]);
	return (h ^ (h >> 16)) & mask;
}

// The low three bits of an index are its slot, and the shift mixes in higher bits. Index 0x109
// gives 0x109 ^ 0x001 = 0x108: bucket 0 with mask 7, bucket 8 with mask 15.
unsigned idx_hash(u32 index, unsigned mask) { return (index ^ (index >> 8)) & mask; }

// Only the addresses are hashed, so ports and protocol do not matter here. A policy of any other
// family goes to the inexact list.
bool selector_is_exact(const struct xfrm_selector *sel, unsigned short family)
{
	if (family == AF_INET)
		return sel->prefixlen_d == 32 && sel->prefixlen_s == 32;
	if (family == AF_INET6)
		return sel->prefixlen_d == 128 && sel->prefixlen_s == 128;
	return false;
}

struct hlist_head *policy_hash_bysel(const struct xfrm_selector *sel, unsigned short family, int dir)
{
	if (!selector_is_exact(sel, family))
		return &xfrm_policy_inexact[dir];
	return &xfrm_policy_bydst[dir].table[pair_hash(&sel->daddr, &sel->saddr, family, xfrm_policy_bydst[dir].hmask)];
}

struct hlist_head *policy_hash_direct(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
				      unsigned short family, int dir)
{
	return &xfrm_policy_bydst[dir].table[pair_hash(daddr, saddr, family, xfrm_policy_bydst[dir].hmask)];
}

// ---- flow keys ----

__be16 flow_sport(const struct flowi *fl)
{
	// For ICMP the type stands in the source port's place and, in flow_dport, the code in the
	// destination port's, so selectors filter on them with the same masks. A protocol not listed
	// gives 0, which matches only a selector whose masked port is 0.
	switch (fl->proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case 132:
	case 136:
		return fl->fl_ip_sport;
	case IPPROTO_ICMP:
	case 58:
		return htons(fl->fl_icmp_type);
	case 135:
		return htons(fl->uli_u.icmpt.type);
	}
	return 0;
}

__be16 flow_dport(const struct flowi *fl)
{
	switch (fl->proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case 132:
	case 136:
		return fl->fl_ip_dport;
	case IPPROTO_ICMP:
	case 58:
		return htons(fl->fl_icmp_code);
	}
	return 0;
}

bool addr_match(const __be32 *a1, const __be32 *a2, int prefixlen)
{
	// The prefix splits into whole 32-bit words and left-over bits: /24 gives no word and 24 bits
	// under mask 0xffffff00, /64 gives two words and no bits. /0 compares nothing and matches.
	int pdw = prefixlen >> 5, pbi = prefixlen & 31;
	if (pdw && memcmp(a1, a2, (size_t)pdw << 2))
		return false;
	// With no bits left the shift would be by 32, which is undefined, and for a full-length prefix
	// the word read would lie past the address.
	if (pbi) {
		__be32 mask = htonl((0xffffffffU) << (32 - pbi));
		if ((a1[pdw] ^ a2[pdw]) & mask)
			return false;
	}
	return true;
}

// ---- bundles (under the policy's write lock) ----

// The list's reference goes; the entry is destroyed once unused.
void bundle_free(struct dst_entry *dst)
{
	dst_release(dst);
	__dst_free(dst);
}

void free_bundles(struct xfrm_policy *pol)
{
	while (struct dst_entry *dst = pol->bundles) {
		pol->bundles = dst->next;
		bundle_free(dst);
	}
}

bool same_origin(const struct flowi *a, const struct flowi *b)
{
	return a->daddr == b->daddr && a->saddr == b->saddr && a->out_ifindex == b->out_ifindex && a->tos == b->tos &&
	       a->proto == b->proto && a->uli_u.spi == b->uli_u.spi;
}

// A cached bundle for the flow with a reference; stale ones are pruned.
struct dst_entry *find_bundle(struct flowi *fl, struct xfrm_policy *pol)
{
	// A write lock even for a search, since stale bundles are unlinked on the way.
	WriteBhGuard g(&pol->lock);
	for (struct dst_entry **pp = &pol->bundles; *pp;) {
		auto *xdst = (struct xfrm_dst *)*pp;
		if (!xfrm_bundle_ok(xdst, nullptr)) {
			*pp = (*pp)->next;
			bundle_free(&xdst->u.dst);
			continue;
		}
		// The test above, without the flow, finds bundles that are stale for everyone. This one
		// also asks whether the states' selectors admit the flow; a bundle that fails only here
		// stays on the list for other flows.
		if (same_origin(&xdst->origin, fl) && xfrm_bundle_ok(xdst, fl)) {
			// Counted before the lock goes, so that a prune cannot free the bundle under the
			// caller.
			dst_hold(&xdst->u.dst);
			return &xdst->u.dst;
		}
		pp = &(*pp)->next;
	}
	return nullptr;
}

// Takes every bundle the test picks off its policy and frees them once
// the policy table is let go; entries still in use wait in the route
// collector.
template <typename Test> void xfrm_prune_bundles(Test test)
{
	struct dst_entry *gone = nullptr;
	{
		// The table's read lock keeps the policies linked while each one's own lock is taken for
		// writing: table first, then policy.
		ReadBhGuard g(&xfrm_policy_lock);
		auto prune = [&](struct xfrm_policy *pol) {
			WriteBhGuard pg(&pol->lock);
			for (struct dst_entry **pp = &pol->bundles; *pp;) {
				struct dst_entry *dst = *pp;
				if (!test(dst)) {
					pp = &dst->next;
					continue;
				}
				*pp = dst->next;
				// The entry's next pointer now chains it on the private list, so collecting needs
				// no memory.
				dst->next = gone;
				gone = dst;
			}
			return true;
		};
		for (int dir = 0; dir < SLOTS; dir++) {
			for_each_bydst(&xfrm_policy_inexact[dir], prune);
			for (unsigned i = 0; i <= xfrm_policy_bydst[dir].hmask; i++)
				for_each_bydst(&xfrm_policy_bydst[dir].table[i], prune);
		}
	}
	while (gone) {
		struct dst_entry *next = gone->next;
		bundle_free(gone);
		gone = next;
	}
}

// Bundles whose device went down fail their check: out with them now, so
// that they hold the device no longer than their users do.
int xfrm_dev_event(struct notifier_block *, unsigned long event, void *)
{
	if (event == NETDEV_DOWN)
		xfrm_flush_bundles();
	return NOTIFY_DONE;
}

struct notifier_block xfrm_dev_notifier = {
	.notifier_call = xfrm_dev_event,
	.next = nullptr,
	.priority = 0,
};

// ---- garbage ----

void xfrm_policy_gc_kill(struct xfrm_policy *policy)
{
	// The policy is off both chains and marked dead by now. __xfrm_lookup tests the mark under
	// this same lock, so no bundle can be added after these are freed.
	write_lock_bh(&policy->lock);
	free_bundles(policy);
	write_unlock_bh(&policy->lock);
	// A pending timer owns a count, which is returned here when it is cancelled; a handler already
	// running is waited for and drops its own. The plain decrement cannot reach zero, since the
	// table's count is still held.
	if (del_timer_sync(&policy->timer))
		atomic_dec(&policy->refcnt);
	// Cached flows hold counts of their own: push them out first.
	if (atomic_read(&policy->refcnt) > 1)
		flow_cache_flush();
	xfrm_pol_put(policy);
}

void xfrm_policy_gc_task(struct work_struct *)
{
	spin_lock_bh(&xfrm_policy_gc_lock);
	// The whole list is detached in one step, so the slow work runs without the spinlock and
	// policies killed meanwhile start a new list.
	struct xfrm_policy *list = xfrm_policy_gc_list;
	xfrm_policy_gc_list = nullptr;
	spin_unlock_bh(&xfrm_policy_gc_lock);
	while (list) {
		struct xfrm_policy *next = list->gclist;
		xfrm_policy_gc_kill(list);
		list = next;
	}
}
DECLARE_WORK(xfrm_policy_gc_work, xfrm_policy_gc_task);

// Takes over the table's count from a caller that has unlinked the policy. The rest is left to a
// work item because the caller may be the policy's own timer handler, which cannot wait for itself
// in del_timer_sync.
void xfrm_policy_kill(struct xfrm_policy *policy)
{
	write_lock_bh(&policy->lock);
	int dead = policy->dead;
	policy->dead = 1;
	write_unlock_bh(&policy->lock);
	// Killed twice, a policy would be queued twice through its one gclist pointer and lose the
	// table's count twice, so the second call stops here.
	if (unlikely(dead)) {
		policy_warn();
		return;
	}
	spin_lock_bh(&xfrm_policy_gc_lock);
	policy->gclist = xfrm_policy_gc_list;
	xfrm_policy_gc_list = policy;
	spin_unlock_bh(&xfrm_policy_gc_lock);
	schedule_work(&xfrm_policy_gc_work);
}

// ---- growth ----

DEFINE_MUTEX(hash_resize_mutex);

// Doubles one slot's table: mask 7 becomes 15, for 16 heads. The new table is allocated before the
// lock is taken, and when that fails the old one stays in use with longer chains.
void resize_bydst(int dir)
{
	unsigned hmask = xfrm_policy_bydst[dir].hmask, nhmask = hmask * 2 + 1;
	unsigned nsize = (nhmask + 1) * (unsigned)sizeof(struct hlist_head);
	struct hlist_head *ndst = xfrm_hash_alloc(nsize);
	if (!ndst)
		return;
	write_lock_bh(&xfrm_policy_lock);
	struct hlist_head *odst = xfrm_policy_bydst[dir].table;
	for (unsigned i = hmask + 1; i-- > 0;)
		for_each_bydst(&odst[i], [&](struct xfrm_policy *pol) {
			// The bucket is worked out again with the wider mask, which adds one bit: a policy
			// from old bucket 3 lands in 3 or 11.
			hlist_del(&pol->bydst);
			hlist_add_head(&pol->bydst, &ndst[pair_hash(&pol->selector.daddr, &pol->selector.saddr,
								    pol->family, nhmask)]);
			return true;
		});
	// Table and mask both change before the lock is released, so whoever holds it sees the two
	// agree.
	xfrm_policy_bydst[dir].table = ndst;
	xfrm_policy_bydst[dir].hmask = nhmask;
	write_unlock_bh(&xfrm_policy_lock);
	xfrm_hash_free(odst, (hmask + 1) * (unsigned)sizeof(struct hlist_head));
}

// Works like resize_bydst, but the index chains hold the policies of all slots, inexact ones
// included.
void resize_byidx()
{
	unsigned hmask = xfrm_idx_hmask, nhmask = hmask * 2 + 1;
	unsigned nsize = (nhmask + 1) * (unsigned)sizeof(struct hlist_head);
	struct hlist_head *nidx = xfrm_hash_alloc(nsize);
	if (!nidx)
		return;
	write_lock_bh(&xfrm_policy_lock);
	struct hlist_head *oidx = xfrm_policy_byidx;
	for (unsigned i = hmask + 1; i-- > 0;) {
		struct hlist_node *n, *next;
		hlist_for_each_safe(n, next, &oidx[i]) {
			struct xfrm_policy *pol = of_byidx(n);
			hlist_del(&pol->byidx);
			hlist_add_head(&pol->byidx, &nidx[idx_hash(pol->index, nhmask)]);
		}
	}
	xfrm_policy_byidx = nidx;
	xfrm_idx_hmask = nhmask;
	write_unlock_bh(&xfrm_policy_lock);
	xfrm_hash_free(oidx, (hmask + 1) * (unsigned)sizeof(struct hlist_head));
}

bool bydst_should_resize(int dir)
{
	unsigned hmask = xfrm_policy_bydst[dir].hmask;
	// Growth is due once the count exceeds the mask, that is at 8 policies for 8 buckets, and ends
	// at 1048576 buckets. The count includes the slot's inexact policies, though they are not in
	// the table.
	return hmask + 1 < xfrm_policy_hashmax && xfrm_policy_count[dir] > hmask;
}

bool byidx_should_resize(unsigned total)
{
	return xfrm_idx_hmask + 1 < xfrm_policy_hashmax && total > xfrm_idx_hmask;
}

void xfrm_hash_resize(struct work_struct *)
{
	// After boot only this work changes the masks, and the mutex keeps two runs apart, so the old
	// sizes can be read before the policy lock is taken.
	MutexGuard guard(&hash_resize_mutex);
	unsigned total = 0;
	for (int dir = 0; dir < SLOTS; dir++) {
		if (bydst_should_resize(dir))
			resize_bydst(dir);
		total += xfrm_policy_count[dir];
	}
	if (byidx_should_resize(total))
		resize_byidx();
}
DECLARE_WORK(xfrm_hash_work, xfrm_hash_resize);

// ---- linking (policy lock write-held) ----

bool index_in_use(u32 index)
{
	struct hlist_node *n;
	hlist_for_each(n, &xfrm_policy_byidx[idx_hash(index, xfrm_idx_hmask)]) if (of_byidx(n)->index == index) return true;
	return false;
}

// Joins a counter that moves in steps of 8 with the slot in the low three bits, where
// xfrm_policy_timer and xfrm_policy_byid read it back: counter 16 and slot 1 give 17. The static
// counter relies on the policy lock being write-held.
u32 xfrm_gen_index(int dir)
{
	static u32 idx_generator;
	for (;;) {
		u32 idx = (idx_generator | (u32)dir);
		idx_generator += 8;
		// Index 0 is not given out: slot 0 with the counter at 0, on first use or after it wraps,
		// gets 8.
		if (idx == 0)
			idx = 8;
		// Once the counter has wrapped, a number may still belong to a linked policy, so it is
		// looked up before use.
		if (!index_in_use(idx))
			return idx;
	}
}

// The policy's index must be set before this, since it picks the bucket of the second chain. The
// one count taken stands for both chains.
void __xfrm_policy_link(struct xfrm_policy *pol, int dir)
{
	hlist_add_head(&pol->bydst, policy_hash_bysel(&pol->selector, pol->family, dir));
	hlist_add_head(&pol->byidx, &xfrm_policy_byidx[idx_hash(pol->index, xfrm_idx_hmask)]);
	xfrm_pol_hold(pol);
	xfrm_policy_count[dir]++;
}

// Null means that the policy was not linked, so the caller has nothing to clean up. Otherwise the
// table's count is not dropped but passes to the caller, who hands it on to xfrm_policy_kill.
struct xfrm_policy *__xfrm_policy_unlink(struct xfrm_policy *pol, int dir)
{
	if (hlist_unhashed(&pol->bydst))
		return nullptr;
	// The init form leaves the node marked as unhashed, which is what the test above relies on
	// when a second caller comes.
	hlist_del_init(&pol->bydst);
	hlist_del_init(&pol->byidx);
	xfrm_policy_count[dir]--;
	return pol;
}

void arm_timer(struct xfrm_policy *pol, unsigned long when)
{
	// mod_timer returns 0 when the timer was idle, and only then is a count taken; moving a
	// pending timer keeps the count it has.
	if (!mod_timer(&pol->timer, when))
		xfrm_pol_hold(pol);
}

// ---- expiry ----

constexpr long MAX_SECS = 2147483;

// Works out the nearest limit and sets the timer for it, or expires the policy. The handler owns
// the count arm_timer took and drops it on each way out; setting the timer again takes a fresh
// one.
void xfrm_policy_timer(unsigned long data)
{
	auto *xp = (struct xfrm_policy *)data;
	unsigned long now = get_seconds();
	long next = LONG_MAX;
	int warn = 0;
	read_lock(&xp->lock);
	if (xp->dead) {
		read_unlock(&xp->lock);
		xfrm_pol_put(xp);
		return;
	}
	int dir = (int)(xp->index & 7);
	if (xfrm_time_limit(xp->lft.hard_add_expires_seconds)) {
		// For a limit of 3600 seconds on a policy added at 1000, 600 seconds are left at 4000, and
		// at 4600 tmo is 0 and the policy expires.
		long tmo = (long)(xp->lft.hard_add_expires_seconds + xp->curlft.add_time - now);
		if (tmo <= 0)
			goto expired;
		next = min(next, tmo);
	}
	if (xfrm_time_limit(xp->lft.hard_use_expires_seconds)) {
		// A policy not used yet has use_time 0, so its use limit runs from the time it was added.
		long tmo = (long)(xp->lft.hard_use_expires_seconds +
				  (xp->curlft.use_time ? xp->curlft.use_time : xp->curlft.add_time) - now);
		if (tmo <= 0)
			goto expired;
		next = min(next, tmo);
	}
	if (xfrm_time_limit(xp->lft.soft_add_expires_seconds)) {
		long tmo = (long)(xp->lft.soft_add_expires_seconds + xp->curlft.add_time - now);
		// A passed soft limit does not remove the policy. The managers are warned, and warned
		// again at each later run of the timer, the next one due within XFRM_KM_TIMEOUT seconds.
		if (tmo <= 0) {
			warn = 1;
			tmo = XFRM_KM_TIMEOUT;
		}
		next = min(next, tmo);
	}
	if (xfrm_time_limit(xp->lft.soft_use_expires_seconds)) {
		long tmo = (long)(xp->lft.soft_use_expires_seconds +
				  (xp->curlft.use_time ? xp->curlft.use_time : xp->curlft.add_time) - now);
		if (tmo <= 0) {
			warn = 1;
			tmo = XFRM_KM_TIMEOUT;
		}
		next = min(next, tmo);
	}
	if (warn)
		km_policy_expired(xp, dir, 0, 0);
	// Seconds become ticks only below MAX_SECS. A longer wait is cut to a fixed number of ticks,
	// and the run it leads to works out what is left. Without any limit the timer stays idle.
	if (next != LONG_MAX)
		arm_timer(xp, next >= MAX_SECS ? jiffies + 2147483646UL : jiffies + (unsigned long)next * HZ);
	read_unlock(&xp->lock);
	xfrm_pol_put(xp);
	return;
expired:
	// The policy's lock has to go first: xfrm_policy_delete takes the table lock and then, in
	// xfrm_policy_kill, this lock for writing.
	read_unlock(&xp->lock);
	// Managers hear of the hard expiry only if this call did the unlinking, so a policy removed by
	// someone else at the same moment is not reported as expired.
	if (!xfrm_policy_delete(xp, dir))
		km_policy_expired(xp, dir, 1, 0);
	xfrm_pol_put(xp);
}

// ---- lookup ----

// The best policy of one type for the flow, with a reference; null; or an
// error pointer.
// The first match in the exact bucket, unless the direction's inexact
// list has a match of strictly lower priority; with a reference.
template <typename Match> struct xfrm_policy *best_policy(struct hlist_head *exact, int dir, Match match)
{
	ReadBhGuard g(&xfrm_policy_lock);
	struct xfrm_policy *ret = nullptr;
	u32 priority = ~0U;
	for_each_bydst(exact, [&](struct xfrm_policy *pol) {
		if (!match(pol))
			return true;
		ret = pol;
		priority = pol->priority;
		return false;
	});
	// xfrm_policy_insert keeps the list in ascending priority, so its first match is its best.
	// Against an exact match of priority 100 an inexact one of 50 wins, while one of 100 does not.
	for_each_bydst(&xfrm_policy_inexact[dir], [&](struct xfrm_policy *pol) {
		if (!match(pol))
			return true;
		if (!ret || pol->priority < priority)
			ret = pol;
		return false;
	});
	// Counted while the table is still locked; after that the policy could be unlinked and freed.
	if (ret)
		xfrm_pol_hold(ret);
	return ret;
}

struct xfrm_policy *xfrm_policy_lookup_bytype(u8 type, struct flowi *fl, u16 family, u8 dir)
{
	if (family != AF_INET)
		return nullptr; // the IPv4 glue is the only one that decodes flows
	xfrm_address_t daddr = {}, saddr = {};
	daddr.a4 = fl->daddr;
	saddr.a4 = fl->saddr;
	return best_policy(policy_hash_direct(&daddr, &saddr, family, dir), dir, [&](const struct xfrm_policy *pol) {
		return pol->type == type && pol->family == family && xfrm_selector_match(&pol->selector, fl, family);
	});
}

// Given to flow_cache_lookup as its resolver. A main policy is sought only when no sub-type one
// matches; the callers that act on a sub-type policy look up the main one beside it themselves.
int xfrm_policy_lookup(struct flowi *fl, u16 family, u8 dir, void **objp, atomic_t **obj_refp)
{
	struct xfrm_policy *pol = xfrm_policy_lookup_bytype(XFRM_POLICY_TYPE_SUB, fl, family, dir);
	if (!pol)
		pol = xfrm_policy_lookup_bytype(XFRM_POLICY_TYPE_MAIN, fl, family, dir);
	if (IS_ERR(pol))
		return (int)PTR_ERR(pol);
	*objp = pol;
	if (pol)
		*obj_refp = &pol->refcnt;
	return 0;
}

struct xfrm_policy *xfrm_sk_policy_lookup(struct sock *sk, int dir, struct flowi *fl)
{
	// The table lock keeps xfrm_sk_policy_insert from replacing and killing the policy between
	// reading the pointer and counting it.
	ReadBhGuard g(&xfrm_policy_lock);
	struct xfrm_policy *pol = sk->sk_ipsec_policy[dir];
	if (!pol)
		return nullptr;
	if (!xfrm_selector_match(&pol->selector, fl, sk->sk_family))
		return nullptr;
	xfrm_pol_hold(pol);
	return pol;
}

// The family's operations or none; only inside rcu_read_lock.
__always_inline struct xfrm_policy_afinfo *policy_afinfo(unsigned short family)
{
	return family < NPROTO_XFRM ? rcu_dereference(xfrm_policy_afinfo_table[family]) : nullptr;
}

int xfrm_get_saddr(xfrm_address_t *local, xfrm_address_t *remote, unsigned short family)
{
	rcu_read_lock();
	struct xfrm_policy_afinfo *afinfo = policy_afinfo(family);
	int err = afinfo && afinfo->get_saddr ? afinfo->get_saddr(local, remote) : -EINVAL;
	rcu_read_unlock();
	return err;
}

// The states for one policy's templates, from the flow's addresses
// outward; the count found or a negated error (references dropped).
int xfrm_tmpl_resolve_one(struct xfrm_policy *policy, struct flowi *fl, struct xfrm_state **xfrm,
			  unsigned short family)
{
	int nx = 0, error = 0;
	xfrm_address_t daddr_flow = {}, saddr_flow = {};
	daddr_flow.a4 = fl->daddr;
	saddr_flow.a4 = fl->saddr;
	xfrm_address_t *daddr = &daddr_flow, *local = &saddr_flow;
	xfrm_address_t tmp;
	for (int i = 0; i < policy->xfrm_nr; i++) {
		struct xfrm_tmpl *tmpl = &policy->xfrm_vec[i];
		xfrm_address_t *remote = daddr, *src = local;
		// Tunnel and BEET templates bring outer addresses of their own, while the others keep
		// those of the step before. Each state found sets the addresses for the next template, so
		// a transport step after a tunnel works between the tunnel's endpoints.
		if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
			remote = &tmpl->id.daddr;
			src = &tmpl->saddr;
			family = tmpl->encap_family;
			// A template may leave its source open, and the family then picks one to suit the
			// remote end.
			if (xfrm_addr_any(src, family)) {
				error = xfrm_get_saddr(&tmp, remote, family);
				if (error)
					goto fail;
				src = &tmp;
			}
		}
		int err = 0;
		struct xfrm_state *x = xfrm_state_find(remote, src, fl, tmpl, policy, &err, family);
		if (x && x->km.state == XFRM_STATE_VALID) {
			xfrm[nx++] = x;
			daddr = remote;
			local = src;
			continue;
		}
		if (x) {
			// A state that exists but is not yet valid gives -EAGAIN, on which __xfrm_lookup may
			// wait; one in the error state gives -EINVAL.
			error = x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
			xfrm_state_put(x);
		} else {
			error = err;
		}
		// An optional template without a usable state is passed over, so the count returned may be
		// below the number of templates, even 0.
		if (!tmpl->optional)
			goto fail;
		error = 0;
	}
	return nx;
fail:
	while (nx > 0)
		xfrm_state_put(xfrm[--nx]);
	return error;
}

int xfrm_tmpl_resolve(struct xfrm_policy **pols, int npols, struct flowi *fl, struct xfrm_state **xfrm,
		      unsigned short family)
{
	int cnx = 0;
	for (int i = 0; i < npols; i++) {
		// Tested on the number of templates before any state is stored, so the caller's array of
		// XFRM_MAX_DEPTH cannot overflow. A total equal to XFRM_MAX_DEPTH is refused too.
		if (cnx + pols[i]->xfrm_nr >= XFRM_MAX_DEPTH) {
			while (cnx > 0)
				xfrm_state_put(xfrm[--cnx]);
			return -ENOBUFS;
		}
		int ret = xfrm_tmpl_resolve_one(pols[i], fl, &xfrm[cnx], family);
		if (ret < 0) {
			// The failing policy's states were already put by xfrm_tmpl_resolve_one; these belong
			// to the policies before it.
			while (cnx > 0)
				xfrm_state_put(xfrm[--cnx]);
			return ret;
		}
		cnx += ret;
	}
	return cnx;
}

// The template names a source the state does not have.
bool xfrm_state_addr_cmp(const struct xfrm_tmpl *tmpl, const struct xfrm_state *x, unsigned short family)
{
	return !xfrm_addr_any(&tmpl->saddr, family) && xfrm_addr_cmp(&tmpl->saddr, &x->props.saddr, family);
}

// A security-path state satisfies a template on input.
bool xfrm_state_ok(const struct xfrm_tmpl *tmpl, const struct xfrm_state *x, unsigned short family)
{
	if (atomic_read(&x->tunnel_users))
		return tmpl->optional && !xfrm_state_addr_cmp(tmpl, x, family);
	// SPI 0 and request id 0 in the template match any. aalgos is a set of bits by algorithm
	// number, so algorithm 3 needs bit 0x8; it is tested for AH, ESP and IPComp only.
	return x->id.proto == tmpl->id.proto && (x->id.spi == tmpl->id.spi || !tmpl->id.spi) &&
	       (x->props.reqid == tmpl->reqid || !tmpl->reqid) && x->props.mode == tmpl->mode &&
	       ((tmpl->aalgos & (1U << x->props.aalgo)) ||
		!(x->id.proto == IPPROTO_AH || x->id.proto == IPPROTO_ESP || x->id.proto == IPPROTO_COMP)) &&
	       !(x->props.mode != XFRM_MODE_TRANSPORT && xfrm_state_addr_cmp(tmpl, x, family));
}

// The position after the entry that satisfies the template, -1 when a
// tunnel entry stops the search, or start when none does.
int xfrm_policy_ok(const struct xfrm_tmpl *tmpl, const struct sec_path *sp, int start, unsigned short family,
		   int *reject)
{
	int idx = start;
	// An optional transport template uses up no entry. For a required one start becomes -1, so
	// reaching the end of the path without a match fails as well.
	if (tmpl->optional) {
		if (tmpl->mode == XFRM_MODE_TRANSPORT)
			return start;
	} else {
		start = -1;
	}
	for (; idx < sp->len; idx++) {
		if (xfrm_state_ok(tmpl, sp->xvec[idx], family))
			return ++idx;
		// An entry in transport mode that does not match is passed over, but one in another mode
		// ends the search. For a required template its position is kept for xfrm_secpath_reject.
		if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
			if (start == -1)
				*reject = idx;
			break;
		}
	}
	return start;
}

// Looks from position k on for an entry that no template accounted for. Left-over transport
// entries do not count; any other mode does.
int secpath_has_nontransport(const struct sec_path *sp, int k, int *idxp)
{
	for (; k < sp->len; k++)
		if (sp->xvec[k]->props.mode != XFRM_MODE_TRANSPORT) {
			*idxp = k;
			return 1;
		}
	return 0;
}

void xfrm_secpath_reject(int idx, struct sk_buff *skb, struct flowi *fl)
{
	if (!skb->security_path || idx < 0 || idx >= skb->security_path->len)
		return;
	struct xfrm_state *x = skb->security_path->xvec[idx];
	if (x->type && x->type->reject)
		x->type->reject(x, skb, fl);
}

} // namespace

namespace {

// A bundle's transform steps, outermost first.
int bundle_steps(struct dst_entry *first, struct xfrm_dst **steps)
{
	int n = 0;
	// Ends at the first entry without a state, which is the plain route below the transforms, or
	// at XFRM_MAX_DEPTH, the size of the callers' arrays.
	for (struct dst_entry *dst = first; dst && dst->xfrm && n < XFRM_MAX_DEPTH; dst = dst->child)
		steps[n++] = (struct xfrm_dst *)dst;
	return n;
}

// Steps from `last` out to the first: each one's MTU is what its state
// leaves of the next one's, capped by its own route's.
void bundle_mtus(struct xfrm_dst **steps, int last)
{
	// If 1500 comes from below, the state leaves 1438 of it and the step's route allows 1400, the
	// step gets 1400, and the step before it starts from 1400.
	u32 mtu = steps[last]->child_mtu_cached;
	for (int i = last;; i--) {
		mtu = xfrm_state_mtu(steps[i]->u.dst.xfrm, (int)mtu);
		if (mtu > steps[i]->route_mtu_cached)
			mtu = steps[i]->route_mtu_cached;
		steps[i]->u.dst.metrics[RTAX_MTU - 1] = mtu;
		if (i == 0)
			return;
		steps[i - 1]->child_mtu_cached = mtu;
	}
}

} // namespace

KAPI void xfrm_init_pmtu(struct dst_entry *first)
{
	struct xfrm_dst *steps[XFRM_MAX_DEPTH];
	int n = bundle_steps(first, steps);
	if (!n)
		return;
	// Both cached values are kept so that xfrm_bundle_ok can later notice a changed MTU by
	// comparing.
	for (int i = 0; i < n; i++)
		steps[i]->route_mtu_cached = dst_mtu(steps[i]->route);
	steps[n - 1]->child_mtu_cached = dst_mtu(steps[n - 1]->u.dst.child);
	bundle_mtus(steps, n - 1);
}

KAPI void xfrm_flush_bundles(void)
{
	xfrm_prune_bundles([](struct dst_entry *dst) { return !xfrm_bundle_ok((struct xfrm_dst *)dst, nullptr); });
}

KAPI void xfrm_garbage_collect(void)
{
	// The policy's list holds the only reference of an unused bundle.
	xfrm_prune_bundles([](struct dst_entry *dst) { return atomic_read(&dst->__refcnt) == 1; });
}

KAPI void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev)
{
	struct net_device *lo = dev->nd_net->loopback_dev;
	while ((dst = dst->child) && dst->xfrm) {
		if (dst->dev != dev)
			continue;
		// Loopback takes the place of the device going away, so entries still in use keep a device
		// while the count on the old one is given back.
		dst->dev = lo;
		dev_hold(lo);
		dev_put(dev);
	}
}

// Tells whether a bundle can still be used and refreshes its cached MTUs on the way, so even a
// mere test may write to the steps. A null flow leaves out the states' selectors.
KAPI int xfrm_bundle_ok(struct xfrm_dst *first, struct flowi *fl)
{
	struct dst_entry *dst = &first->u.dst;
	if (!dst->dev || !(dst->dev->flags & IFF_UP) || dst->path->obsolete > 0)
		return 0;
	struct xfrm_dst *steps[XFRM_MAX_DEPTH];
	int n = bundle_steps(dst, steps), changed = -1;
	for (int i = 0; i < n; i++) {
		struct xfrm_dst *xdst = steps[i];
		struct xfrm_state *x = xdst->u.dst.xfrm;
		if (x->km.state != XFRM_STATE_VALID || xdst->genid != x->genid)
			return 0;
		if (fl && !xfrm_selector_match(&x->sel, fl, x->sel.family))
			return 0;
		if (xdst->route->obsolete > 0)
			return 0;
		u32 mtu = dst_mtu(xdst->u.dst.child);
		if (xdst->child_mtu_cached != mtu) {
			xdst->child_mtu_cached = mtu;
			changed = i;
		}
		mtu = dst_mtu(xdst->route);
		if (xdst->route_mtu_cached != mtu) {
			xdst->route_mtu_cached = mtu;
			changed = i;
		}
	}
	// changed is the last step whose MTU moved. The steps after it are unaffected, so the sums
	// start there and run back to the first.
	if (changed >= 0)
		bundle_mtus(steps, changed);
	return 1;
}

KAPI int xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl, unsigned short family)
{
	if (family != AF_INET)
		return 0; // flows carry IPv4 addresses only
	// A port mask, protocol or interface of 0 in the selector matches anything. Ports are compared
	// under the mask: port 80 with mask 0xfff0 covers 80 to 95.
	return addr_match(&fl->daddr, &sel->daddr.a4, sel->prefixlen_d) &&
	       addr_match(&fl->saddr, &sel->saddr.a4, sel->prefixlen_s) &&
	       !((flow_dport(fl) ^ sel->dport) & sel->dport_mask) && !((flow_sport(fl) ^ sel->sport) & sel->sport_mask) &&
	       (fl->proto == sel->proto || !sel->proto) && (fl->out_ifindex == sel->ifindex || !sel->ifindex);
}

// ---- lifecycle ----

KAPI struct xfrm_policy *xfrm_policy_alloc(gfp_t gfp)
{
	auto *policy = (struct xfrm_policy *)kzalloc(sizeof(struct xfrm_policy), gfp);
	if (!policy)
		return nullptr;
	// The nodes start out unhashed, so that __xfrm_policy_unlink can tell a policy that was not
	// linked.
	INIT_HLIST_NODE(&policy->bydst);
	INIT_HLIST_NODE(&policy->byidx);
	rwlock_init(&policy->lock);
	// This count is the caller's; the chains and the timer take their own.
	atomic_set(&policy->refcnt, 1);
	setup_timer(&policy->timer, xfrm_policy_timer, (unsigned long)policy);
	return policy;
}

KAPI void __xfrm_policy_destroy(struct xfrm_policy *policy)
{
	if (!policy->dead || policy->bundles || timer_pending(&policy->timer))
		policy_warn();
	kfree(policy);
}

// Adds a policy, or replaces the one of the same type and selector; the caller keeps its own
// count. With excl set a duplicate gives -EEXIST before anything has changed.
KAPI int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl)
{
	struct xfrm_policy *delpol = nullptr;
	write_lock_bh(&xfrm_policy_lock);
	struct hlist_head *chain = policy_hash_bysel(&policy->selector, policy->family, dir);
	struct hlist_node *n;
	hlist_for_each(n, chain) {
		struct xfrm_policy *pol = of_bydst(n);
		if (pol->type != policy->type || memcmp(&policy->selector, &pol->selector, sizeof(pol->selector)))
			continue;
		if (excl) {
			write_unlock_bh(&xfrm_policy_lock);
			return -EEXIST;
		}
		if (delpol)
			policy_warn();
		else
			delpol = pol;
	}
	if (delpol)
		__xfrm_policy_unlink(delpol, dir);
	// Ascending priority, after the equals already there.
	struct hlist_node *after = nullptr;
	// Into priorities 10, 20, 20, 30 a new 20 goes after the second 20. With no entry of equal or
	// lower value, after stays null and the policy becomes the head.
	hlist_for_each(n, chain) {
		if (of_bydst(n)->priority > policy->priority)
			break;
		after = n;
	}
	if (after) {
		// Linked by hand behind the node found: the following node's pprev must point here, or its
		// later removal would write through the wrong pointer.
		policy->bydst.next = after->next;
		if (after->next)
			after->next->pprev = &policy->bydst.next;
		after->next = &policy->bydst;
		policy->bydst.pprev = &after->next;
	} else {
		hlist_add_head(&policy->bydst, chain);
	}
	xfrm_pol_hold(policy);
	xfrm_policy_count[dir]++;
	atomic_inc(&flow_cache_genid);
	// A replacement takes over the old index, so a number already handed out still names the
	// policy for this selector.
	policy->index = delpol ? delpol->index : xfrm_gen_index(dir);
	hlist_add_head(&policy->byidx, &xfrm_policy_byidx[idx_hash(policy->index, xfrm_idx_hmask)]);
	policy->curlft.add_time = get_seconds();
	policy->curlft.use_time = 0;
	// The first run comes after a second whatever the limits are; the handler then works out the
	// real deadline.
	arm_timer(policy, jiffies + HZ);
	// A replacement leaves the count as it was, so growth is considered only for an added policy.
	// The work is queued after the lock is released.
	bool grow = !delpol && bydst_should_resize(dir);
	write_unlock_bh(&xfrm_policy_lock);
	if (delpol)
		xfrm_policy_kill(delpol);
	else if (grow)
		schedule_work(&xfrm_hash_work);
	return 0;
}

KAPI struct xfrm_policy *xfrm_policy_bysel_ctx(u8 type, int dir, struct xfrm_selector *sel, void *, int del,
					       int *err)
{
	*err = 0;
	struct xfrm_policy *ret = nullptr;
	write_lock_bh(&xfrm_policy_lock);
	for_each_bydst(policy_hash_bysel(sel, sel->family, dir), [&](struct xfrm_policy *pol) {
		if (pol->type != type || memcmp(sel, &pol->selector, sizeof(*sel)))
			return true;
		// This count is for the caller and apart from the table's, which goes to xfrm_policy_kill
		// when del is set, so even a deleted policy stays usable until the caller puts it.
		xfrm_pol_hold(pol);
		if (del)
			__xfrm_policy_unlink(pol, dir);
		ret = pol;
		return false;
	});
	write_unlock_bh(&xfrm_policy_lock);
	if (ret && del) {
		atomic_inc(&flow_cache_genid);
		xfrm_policy_kill(ret);
	}
	return ret;
}

// ---- migration ----

namespace {

bool migrate_selector_match(const struct xfrm_selector *want, const struct xfrm_selector *sel)
{
	// Upper protocol "any" names the policy by its addresses alone.
	if (want->proto == 255)
		return want->family == sel->family && !xfrm_addr_cmp(&want->daddr, &sel->daddr, sel->family) &&
		       !xfrm_addr_cmp(&want->saddr, &sel->saddr, sel->family) &&
		       want->prefixlen_d == sel->prefixlen_d && want->prefixlen_s == sel->prefixlen_s;
	return !memcmp(want, sel, sizeof(*sel));
}

struct xfrm_policy *xfrm_migrate_policy_find(struct xfrm_selector *sel, u8 dir, u8 type)
{
	return best_policy(policy_hash_bysel(sel, sel->family, dir), dir, [&](const struct xfrm_policy *pol) {
		return pol->type == type && migrate_selector_match(sel, &pol->selector);
	});
}

bool migrate_tmpl_match(const struct xfrm_migrate *m, const struct xfrm_tmpl *t)
{
	if (t->mode != m->mode || t->id.proto != m->proto || (m->reqid && t->reqid != m->reqid))
		return false;
	// Outside tunnel and BEET mode the template's addresses are not used, so mode, protocol and
	// request id settle it; a request id of 0 in the migration matches any.
	if (t->mode != XFRM_MODE_TUNNEL && t->mode != XFRM_MODE_BEET)
		return true;
	return !xfrm_addr_cmp(&t->id.daddr, &m->old_daddr, m->old_family) &&
	       !xfrm_addr_cmp(&t->saddr, &m->old_saddr, m->old_family);
}

int xfrm_policy_migrate(struct xfrm_policy *pol, struct xfrm_migrate *m, int num_migrate)
{
	WriteBhGuard g(&pol->lock);
	// Tested under the lock that xfrm_policy_kill sets the mark with, so a policy being removed is
	// not rewritten.
	if (pol->dead)
		return -ENOENT;
	int matched = 0;
	for (int i = 0; i < pol->xfrm_nr; i++) {
		struct xfrm_tmpl *t = &pol->xfrm_vec[i];
		for (int j = 0; j < num_migrate; j++) {
			if (!migrate_tmpl_match(&m[j], t))
				continue;
			matched++;
			if (t->mode != XFRM_MODE_TUNNEL && t->mode != XFRM_MODE_BEET)
				continue;
			t->id.daddr = m[j].new_daddr;
			t->saddr = m[j].new_saddr;
			t->encap_family = m[j].new_family;
			// Bundles built on the old endpoints go.
			free_bundles(pol);
			atomic_inc(&flow_cache_genid);
		}
	}
	return matched ? 0 : -ENODATA;
}

int xfrm_migrate_check(const struct xfrm_migrate *m, int num_migrate)
{
	if (num_migrate < 1 || num_migrate > XFRM_MAX_DEPTH)
		return -EINVAL;
	for (int i = 0; i < num_migrate; i++) {
		// An entry must change at least one end, and both new addresses must be definite; moving
		// only the source is enough.
		if ((!xfrm_addr_cmp(&m[i].old_daddr, &m[i].new_daddr, m[i].old_family) &&
		     !xfrm_addr_cmp(&m[i].old_saddr, &m[i].new_saddr, m[i].old_family)) ||
		    xfrm_addr_any(&m[i].new_daddr, m[i].new_family) || xfrm_addr_any(&m[i].new_saddr, m[i].new_family))
			return -EINVAL;
		// Two entries for the same old endpoints, protocol, mode, request id and family would name
		// two targets for one state.
		for (int j = i + 1; j < num_migrate; j++)
			if (!memcmp(&m[i].old_daddr, &m[j].old_daddr, sizeof(m[i].old_daddr)) &&
			    !memcmp(&m[i].old_saddr, &m[j].old_saddr, sizeof(m[i].old_saddr)) &&
			    m[i].proto == m[j].proto && m[i].mode == m[j].mode && m[i].reqid == m[j].reqid &&
			    m[i].old_family == m[j].old_family)
				return -EINVAL;
	}
	return 0;
}

} // namespace

// Makes the new states first, then rewrites the policy, and deletes the old states only after
// that. A failure before that point is undone by deleting the new states.
KAPI int xfrm_migrate(struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m, int num_migrate)
{
	// The direction indexes the hash tables.
	if (dir >= XFRM_POLICY_MAX)
		return -EINVAL;
	int err = xfrm_migrate_check(m, num_migrate);
	if (err)
		return err;
	struct xfrm_policy *pol = xfrm_migrate_policy_find(sel, dir, type);
	if (!pol)
		return -ENOENT;
	struct xfrm_state *old[XFRM_MAX_DEPTH], *fresh[XFRM_MAX_DEPTH];
	int n = 0;
	for (int i = 0; i < num_migrate; i++) {
		struct xfrm_state *x = xfrm_migrate_state_find(&m[i]);
		// An entry without a state is not an error: its templates can still be moved.
		if (!x)
			continue;
		old[n] = x;
		if (!(fresh[n] = xfrm_state_migrate(x, &m[i]))) {
			// This pair is not yet counted in n, so the restore loop does not reach it and the old
			// state is put here.
			xfrm_state_put(x);
			err = -ENODATA;
			goto restore;
		}
		n++;
	}
	if ((err = xfrm_policy_migrate(pol, m, num_migrate)))
		goto restore;
	for (int i = 0; i < n; i++) {
		(void)xfrm_state_delete(old[i]);
		xfrm_state_put(old[i]);
		xfrm_state_put(fresh[i]);
	}
	(void)km_migrate(sel, dir, type, m, num_migrate);
	xfrm_pol_put(pol);
	return 0;
restore:
	for (int i = 0; i < n; i++) {
		(void)xfrm_state_delete(fresh[i]);
		xfrm_state_put(fresh[i]);
		xfrm_state_put(old[i]);
	}
	xfrm_pol_put(pol);
	return err;
}

KAPI struct xfrm_policy *xfrm_policy_byid(u8 type, int dir, u32 id, int del, int *err)
{
	*err = -ENOENT;
	// The index carries its direction in the low three bits, so a mismatch needs no search and
	// gives -ENOENT. Past this test the error is 0 even when nothing is found, and a null result
	// alone tells of the miss.
	if ((int)(id & 7) != dir)
		return nullptr;
	*err = 0;
	struct xfrm_policy *ret = nullptr;
	write_lock_bh(&xfrm_policy_lock);
	struct hlist_node *n;
	hlist_for_each(n, &xfrm_policy_byidx[idx_hash(id, xfrm_idx_hmask)]) {
		struct xfrm_policy *pol = of_byidx(n);
		if (pol->type == type && pol->index == id) {
			xfrm_pol_hold(pol);
			if (del)
				__xfrm_policy_unlink(pol, dir);
			ret = pol;
			break;
		}
	}
	write_unlock_bh(&xfrm_policy_lock);
	if (ret && del) {
		atomic_inc(&flow_cache_genid);
		xfrm_policy_kill(ret);
	}
	return ret;
}

KAPI int xfrm_policy_flush(u8 type)
{
	// Only the directions are flushed; per-socket policies stay with their sockets.
	for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
		// Each kill runs unlocked, so the scan restarts after it.
		for (;;) {
			struct xfrm_policy *victim = nullptr;
			{
				WriteBhGuard g(&xfrm_policy_lock);
				auto pick = [&](struct xfrm_policy *pol) {
					if (pol->type != type)
						return true;
					victim = pol;
					return false;
				};
				for_each_bydst(&xfrm_policy_inexact[dir], pick);
				for (unsigned i = xfrm_policy_bydst[dir].hmask + 1; !victim && i-- > 0;)
					for_each_bydst(&xfrm_policy_bydst[dir].table[i], pick);
				if (victim)
					__xfrm_policy_unlink(victim, dir);
			}
			if (!victim)
				break;
			xfrm_policy_kill(victim);
		}
	}
	atomic_inc(&flow_cache_genid);
	return 0;
}

// Reports each policy one step late, so that the last can be marked by a count of 0: three
// policies are reported with 1, 2 and 0. func runs with the table read-locked and bottom halves
// off, so it must not sleep or change the table.
KAPI int xfrm_policy_walk(u8 type, int (*func)(struct xfrm_policy *, int, int, void *), void *data)
{
	struct xfrm_policy *last = nullptr;
	int last_dir = 0, count = 0, error = 0;
	ReadBhGuard g(&xfrm_policy_lock);
	for (int dir = 0; dir < SLOTS && !error; dir++) {
		auto visit = [&](struct xfrm_policy *pol) {
			if (pol->type != type)
				return true;
			if (last && (error = func(last, last_dir % XFRM_POLICY_MAX, count, data)))
				return false;
			last = pol;
			last_dir = dir;
			count++;
			return true;
		};
		for_each_bydst(&xfrm_policy_inexact[dir], visit);
		for (unsigned i = xfrm_policy_bydst[dir].hmask + 1; i-- > 0 && !error;)
			for_each_bydst(&xfrm_policy_bydst[dir].table[i], visit);
	}
	if (error)
		return error;
	if (!count)
		return -ENOENT;
	return func(last, last_dir % XFRM_POLICY_MAX, 0, data);
}

KAPI int xfrm_policy_delete(struct xfrm_policy *pol, int dir)
{
	write_lock_bh(&xfrm_policy_lock);
	pol = __xfrm_policy_unlink(pol, dir);
	write_unlock_bh(&xfrm_policy_lock);
	if (!pol)
		return -ENOENT;
	// Per-socket policies are read from the socket and not through the flow cache, so removing one
	// leaves the kept answers good.
	if (dir < XFRM_POLICY_MAX)
		atomic_inc(&flow_cache_genid);
	xfrm_policy_kill(pol);
	return 0;
}

KAPI int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol)
{
	if (pol && pol->type != XFRM_POLICY_TYPE_MAIN)
		return -EINVAL;
	write_lock_bh(&xfrm_policy_lock);
	struct xfrm_policy *old = sk->sk_ipsec_policy[dir];
	sk->sk_ipsec_policy[dir] = pol;
	if (pol) {
		pol->curlft.add_time = get_seconds();
		// Set before linking, since it picks the index bucket. XFRM_POLICY_MAX + dir puts the
		// policy in a slot that flow lookups by direction do not search.
		pol->index = xfrm_gen_index(XFRM_POLICY_MAX + dir);
		__xfrm_policy_link(pol, XFRM_POLICY_MAX + dir);
	}
	if (old)
		__xfrm_policy_unlink(old, XFRM_POLICY_MAX + dir);
	write_unlock_bh(&xfrm_policy_lock);
	if (old)
		xfrm_policy_kill(old);
	return 0;
}

KAPI int __xfrm_sk_clone_policy(struct sock *sk)
{
	for (int i = 0; i < 2; i++) {
		struct xfrm_policy *old = sk->sk_ipsec_policy[i];
		// Cleared without a put: this socket gets a count of its own only with the copy made
		// below.
		sk->sk_ipsec_policy[i] = nullptr;
		if (!old)
			continue;
		struct xfrm_policy *p = xfrm_policy_alloc(GFP_ATOMIC);
		if (!p)
			return -ENOMEM;
		p->selector = old->selector;
		p->lft = old->lft;
		p->curlft = old->curlft;
		p->action = old->action;
		p->flags = old->flags;
		p->xfrm_nr = old->xfrm_nr;
		p->index = old->index;
		p->type = old->type;
		p->family = old->family;
		memcpy(p->xfrm_vec, old->xfrm_vec, p->xfrm_nr * sizeof(struct xfrm_tmpl));
		write_lock_bh(&xfrm_policy_lock);
		__xfrm_policy_link(p, XFRM_POLICY_MAX + i);
		write_unlock_bh(&xfrm_policy_lock);
		atomic_dec(&p->refcnt); // the socket's pointer is the table's count
		sk->sk_ipsec_policy[i] = p;
	}
	return 0;
}

KAPI void xfrm_spd_getinfo(struct xfrmk_spdinfo *si)
{
	ReadBhGuard g(&xfrm_policy_lock);
	si->incnt = xfrm_policy_count[XFRM_POLICY_IN];
	si->outcnt = xfrm_policy_count[XFRM_POLICY_OUT];
	si->fwdcnt = xfrm_policy_count[2];
	si->inscnt = xfrm_policy_count[XFRM_POLICY_IN + XFRM_POLICY_MAX];
	si->outscnt = xfrm_policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX];
	si->fwdscnt = xfrm_policy_count[2 + XFRM_POLICY_MAX];
	si->spdhcnt = xfrm_idx_hmask;
	si->spdhmcnt = xfrm_policy_hashmax;
}

KAPI int xfrm_dst_lookup(struct net *net, struct dst_entry **dst, struct flowi *fl, unsigned short family)
{
	rcu_read_lock();
	struct xfrm_policy_afinfo *afinfo = policy_afinfo(family);
	// A family without a record and a record without this operation are told apart by the error.
	int err = !afinfo ? -EAFNOSUPPORT : afinfo->dst_lookup ? afinfo->dst_lookup(net, dst, fl) : -EINVAL;
	rcu_read_unlock();
	return err;
}

KAPI int xfrm_policy_register_afinfo(struct xfrm_policy_afinfo *afinfo)
{
	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= NPROTO_XFRM)
		return -EAFNOSUPPORT;
	WriteBhGuard g(&xfrm_policy_afinfo_lock);
	if (xfrm_policy_afinfo_table[afinfo->family])
		return -ENOBUFS;
	// Readers take no lock, so the pointer is published only after the record's contents are
	// visible to them.
	rcu_assign_pointer(xfrm_policy_afinfo_table[afinfo->family], afinfo);
	return 0;
}

KAPI int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo)
{
	if (!afinfo)
		return -EINVAL;
	if (afinfo->family >= NPROTO_XFRM)
		return -EAFNOSUPPORT;
	{
		// The lock ends with this block, since synchronize_rcu sleeps and cannot be called with it
		// held.
		WriteBhGuard g(&xfrm_policy_afinfo_lock);
		if (xfrm_policy_afinfo_table[afinfo->family] != afinfo)
			return -EINVAL;
		xfrm_policy_afinfo_table[afinfo->family] = nullptr;
	}
	// The record may go with its module once no reader holds it.
	synchronize_rcu();
	return 0;
}

KAPI int xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned short family)
{
	rcu_read_lock();
	struct xfrm_policy_afinfo *afinfo = policy_afinfo(family);
	if (afinfo)
		afinfo->decode_session(skb, fl);
	rcu_read_unlock();
	return afinfo ? 0 : -EAFNOSUPPORT;
}

// ---- where policy meets traffic ----

namespace {

// Every word, without a branch per word: a kept flow is compared on every
// datagram and nearly always matches.
__always_inline bool same_flow(const struct flowi *a, const struct flowi *b)
{
	// Unused bytes are compared as well, so a flow should be cleared before it is filled. A stray
	// difference costs a miss but does not yield the wrong policy.
	static_assert(sizeof(struct flowi) % sizeof(u32) == 0);
	const u32 *x = (const u32 *)a, *y = (const u32 *)b;
	u32 diff = 0;
#pragma GCC unroll 16
	for (unsigned i = 0; i < sizeof(struct flowi) / sizeof(u32); i++)
		diff |= x[i] ^ y[i];
	return !diff;
}

// The answer a socket kept for its last flow of the direction, taken with
// a reference into *polp; false when it kept none for this flow or a
// policy changed since. Interrupts, not bottom halves, are held off around
// the few words: that is cheaper on both the sending and the receiving
// side.
__always_inline bool sk_flow_kept(struct sock *sk, const struct flowi *fl, u8 dir, struct xfrm_policy **polp)
{
	// One is added so that a slot with gen 0 does not pass for current while flow_cache_genid is
	// 0.
	u32 gen = (u32)atomic_read(&flow_cache_genid) + 1;
	SpinIrqSaveGuard g(&sk->sk_flow_lock);
	struct sock::sk_flow_policy *c = &sk->sk_flow_policy[dir];
	if (c->gen != gen || !same_flow(&c->key, fl))
		return false;
	// Null is an answer too: it says that the flow has no policy.
	if (c->pol)
		xfrm_pol_hold(c->pol);
	*polp = c->pol;
	return true;
}

// A socket's new flow: asks the per-processor cache and keeps the answer.
noinline void *sk_flow_resolve(struct sock *sk, struct flowi *fl, u16 family, u8 dir)
{
	// Read before the lookup: a change during it leaves a stale generation.
	u32 gen = (u32)atomic_read(&flow_cache_genid) + 1;
	void *obj = flow_cache_lookup(fl, family, dir, xfrm_policy_lookup);
	if (IS_ERR(obj))
		return obj;
	auto *pol = static_cast<struct xfrm_policy *>(obj);
	struct xfrm_policy *old;
	{
		SpinIrqSaveGuard g(&sk->sk_flow_lock);
		struct sock::sk_flow_policy *c = &sk->sk_flow_policy[dir];
		// The old answer is taken out under the lock but put after it, since dropping the last
		// count destroys the policy.
		old = c->pol;
		c->gen = gen;
		c->key = *fl;
		c->pol = pol;
		// This count is the slot's; the one that came with the lookup goes on to the caller.
		if (pol)
			xfrm_pol_hold(pol);
	}
	if (old)
		xfrm_pol_put(old);
	return obj;
}

// A socket's repeated flow skips the per-processor cache: its last flow
// of the direction and the answer stay on the socket while no policy
// changed.
__always_inline void *sk_flow_lookup(struct sock *sk, struct flowi *fl, u16 family, u8 dir)
{
	// A socket keeps answers for in and out only, so forwarded packets and those without a socket
	// go to the per-processor cache.
	if (!sk || dir > XFRM_POLICY_OUT)
		return flow_cache_lookup(fl, family, dir, xfrm_policy_lookup);
	struct xfrm_policy *pol;
	if (sk_flow_kept(sk, fl, dir, &pol))
		return pol;
	return sk_flow_resolve(sk, fl, family, dir);
}

} // namespace

// Only from sk_free: nobody else holds the socket any more, so its flow
// lock is not taken.
KAPI __no_lock_analysis void xfrm_sk_flow_release(struct sock *sk)
{
	for (auto &c : sk->sk_flow_policy)
		if (c.pol)
			xfrm_pol_put(c.pol);
}

// Returns 0 with the route unchanged when no transform applies, 0 with a bundle in its place, or
// an error with the route released and set to null. Nonzero flags allow sleeping for keys.
KAPI int __xfrm_lookup(struct dst_entry **dst_p, struct flowi *fl, struct sock *sk, int flags)
{
	struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX];
	struct xfrm_state *xfrm[XFRM_MAX_DEPTH];
	unsigned short family = AF_INET;
	int npols, err, nx;
restart:
	u32 genid = (u32)atomic_read(&flow_cache_genid);
	npols = 0;
	pols[0] = nullptr;
	if (sk && sk->sk_ipsec_policy[XFRM_POLICY_OUT]) {
		pols[0] = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, fl);
		if (IS_ERR(pols[0])) {
			err = (int)PTR_ERR(pols[0]);
			goto dropdst;
		}
	}
	// Also reached when the socket has a policy of its own that does not match the flow.
	if (!pols[0]) {
		if (((*dst_p)->flags & DST_NOXFRM) || !xfrm_policy_count[XFRM_POLICY_OUT])
			return 0;
		void *obj = sk_flow_lookup(sk, fl, family, XFRM_POLICY_OUT);
		if (IS_ERR(obj)) {
			err = (int)PTR_ERR(obj);
			goto dropdst;
		}
		pols[0] = (struct xfrm_policy *)obj;
	}
	if (!pols[0])
		return 0;
	npols = 1;
	pols[0]->curlft.use_time = get_seconds();
	if (pols[0]->action == XFRM_POLICY_BLOCK) {
		err = -EPERM;
		goto error;
	}
	if (pols[0]->type != XFRM_POLICY_TYPE_MAIN) {
		// A sub-type policy does not stand alone: the main policy for the flow may still block it,
		// and adds its templates after the first one's.
		pols[1] = xfrm_policy_lookup_bytype(XFRM_POLICY_TYPE_MAIN, fl, family, XFRM_POLICY_OUT);
		if (IS_ERR(pols[1])) {
			err = (int)PTR_ERR(pols[1]);
			goto error;
		}
		if (pols[1]) {
			npols++;
			if (pols[1]->action == XFRM_POLICY_BLOCK) {
				err = -EPERM;
				goto error;
			}
		}
	}
	if (pols[0]->xfrm_nr == 0 && (npols == 1 || pols[1]->xfrm_nr == 0))
		goto pass;
	// Bundles hang on the first policy, also when two apply, so this one list is enough to search.
	if (struct dst_entry *cached = find_bundle(fl, pols[0])) {
		for (int i = 0; i < npols; i++)
			xfrm_pol_put(pols[i]);
		dst_release(*dst_p);
		*dst_p = cached;
		return 0;
	}
	nx = xfrm_tmpl_resolve(pols, npols, fl, xfrm, family);
	if (unlikely(nx < 0)) {
		err = nx;
		if (err == -EAGAIN && sysctl_xfrm_larval_drop) {
			err = -EREMOTE;
			goto error;
		}
		if (err == -EAGAIN && flags) {
			DECLARE_WAITQUEUE(wait, current);
			add_wait_queue(&km_waitq, &wait);
			set_current_state(TASK_INTERRUPTIBLE);
			schedule();
			set_current_state(TASK_RUNNING);
			remove_wait_queue(&km_waitq, &wait);
			nx = xfrm_tmpl_resolve(pols, npols, fl, xfrm, family);
			if (nx == -EAGAIN && signal_pending(current)) {
				err = -ERESTART;
				goto error;
			}
			// Still no keys, or a policy changed during the sleep: what was gathered may be out of
			// date, so it is all put back and the search starts over.
			if (nx == -EAGAIN || genid != (u32)atomic_read(&flow_cache_genid)) {
				for (int i = 0; i < npols; i++)
					xfrm_pol_put(pols[i]);
				if (nx > 0)
					while (nx > 0)
						xfrm_state_put(xfrm[--nx]);
				goto restart;
			}
			err = nx;
		}
		if (err < 0)
			goto error;
	}
	// Each template was optional and none had a state, so the packet keeps its plain route.
	if (nx == 0)
		goto pass;
	{
		struct dst_entry *bundle = *dst_p;
		rcu_read_lock();
		struct xfrm_policy_afinfo *afinfo = policy_afinfo(family);
		err = afinfo ? afinfo->bundle_create(pols[0], xfrm, nx, fl, &bundle) : -EAFNOSUPPORT;
		rcu_read_unlock();
		if (err) {
			while (nx > 0)
				xfrm_state_put(xfrm[--nx]);
			goto error;
		}
		// The bundle's entries hold the states now.
		auto *xdst = (struct xfrm_dst *)bundle;
		xdst->origin = *fl;
		write_lock_bh(&pols[0]->lock);
		// xfrm_policy_kill sets the mark under this lock before the bundles are freed. Without the
		// test a bundle could be hung on a policy whose list has already been emptied.
		if (pols[0]->dead || (npols > 1 && pols[1]->dead) || !xfrm_bundle_ok(xdst, nullptr)) {
			write_unlock_bh(&pols[0]->lock);
			dst_release(bundle);
			__dst_free(bundle);
			err = -EHOSTUNREACH;
			goto error;
		}
		bundle->next = pols[0]->bundles;
		pols[0]->bundles = bundle;
		// The bundle's first count now belongs to the policy's list, and this one goes with
		// *dst_p.
		dst_hold(bundle);
		write_unlock_bh(&pols[0]->lock);
		for (int i = 0; i < npols; i++)
			xfrm_pol_put(pols[i]);
		dst_release(*dst_p);
		*dst_p = bundle;
		return 0;
	}
pass:
	for (int i = 0; i < npols; i++)
		xfrm_pol_put(pols[i]);
	return 0;
error:
	for (int i = 0; i < npols; i++)
		xfrm_pol_put(pols[i]);
dropdst:
	dst_release(*dst_p);
	*dst_p = nullptr;
	return err;
}

KAPI int xfrm_lookup(struct dst_entry **dst_p, struct flowi *fl, struct sock *sk, int flags)
{
	int err = __xfrm_lookup(dst_p, fl, sk, flags);
	// Callers of __xfrm_lookup can tell this case apart; here it becomes an ordinary -EAGAIN.
	if (err == -EREMOTE) {
		dst_release(*dst_p);
		*dst_p = nullptr;
		return -EAGAIN;
	}
	return err;
}

// Returns 1 to accept the packet and 0 to refuse it. The states on its security path must admit
// the flow, and the path must satisfy the policy's templates in order.
KAPI int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family)
{
	struct flowi fl;
	if (xfrm_decode_session(skb, &fl, family) < 0)
		return 0;
	struct sec_path *sp = skb->security_path;
	if (sp)
		for (int i = sp->len - 1; i >= 0; i--)
			if (!xfrm_selector_match(&sp->xvec[i]->sel, &fl, family))
				return 0;
	struct xfrm_policy *pol = nullptr;
	if (sk && sk->sk_ipsec_policy[dir]) {
		pol = xfrm_sk_policy_lookup(sk, dir, &fl);
		if (IS_ERR(pol))
			return 0;
	}
	if (!pol) {
		void *obj = sk_flow_lookup(sk, &fl, family, (u8)dir);
		if (IS_ERR(obj))
			return 0;
		pol = (struct xfrm_policy *)obj;
	}
	int xerr_idx = -1;
	if (pol)
		pol->curlft.use_time = get_seconds();
	// No policy, or a main-type one allowing without templates: only a
	// state left over that is not in transport mode rejects.
	if (!pol || (pol->type == XFRM_POLICY_TYPE_MAIN && pol->action == XFRM_POLICY_ALLOW && !pol->xfrm_nr)) {
		int ok = !sp || !secpath_has_nontransport(sp, 0, &xerr_idx);
		if (!ok)
			xfrm_secpath_reject(xerr_idx, skb, &fl);
		if (pol)
			xfrm_pol_put(pol);
		return ok;
	}
	struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX] = {pol, nullptr};
	int npols = 1;
	if (pol->type != XFRM_POLICY_TYPE_MAIN) {
		pols[1] = xfrm_policy_lookup_bytype(XFRM_POLICY_TYPE_MAIN, &fl, family, (u8)dir);
		if (IS_ERR(pols[1])) {
			xfrm_pol_put(pol);
			return 0;
		}
		if (pols[1]) {
			pols[1]->curlft.use_time = get_seconds();
			npols++;
		}
	}
	int ok = 0;
	if (pol->action == XFRM_POLICY_ALLOW) {
		struct xfrm_tmpl *tpp[XFRM_MAX_DEPTH];
		int ti = 0;
		bool reject = false;
		for (int pi = 0; pi < npols; pi++) {
			if (pols[pi] != pol && pols[pi]->action != XFRM_POLICY_ALLOW) {
				reject = true;
				break;
			}
			if (ti + pols[pi]->xfrm_nr >= XFRM_MAX_DEPTH)
				goto out; // more than five templates: dropped unreported
			for (int i = 0; i < pols[pi]->xfrm_nr; i++)
				tpp[ti++] = &pols[pi]->xfrm_vec[i];
		}
		if (!reject) {
			static struct sec_path empty;
			// A packet without a path is checked against one of length 0, so required templates
			// fail and optional ones pass.
			const struct sec_path *path = sp ? sp : &empty;
			int k = 0;
			// Templates run from the inside out but the path lists the outermost state first, so
			// matching starts at the last template. For templates A, B and path B, A, template B
			// takes entry 0 and k becomes 1, then A takes entry 1 and k becomes 2, with nothing
			// left over.
			for (int i = ti - 1; i >= 0; i--) {
				k = xfrm_policy_ok(tpp[i], path, k, family, &xerr_idx);
				if (k < 0) {
					reject = true;
					break;
				}
			}
			if (!reject && secpath_has_nontransport(path, k, &xerr_idx))
				reject = true;
			if (!reject)
				ok = 1;
		}
	}
	if (!ok)
		xfrm_secpath_reject(xerr_idx, skb, &fl);
out:
	for (int i = 0; i < npols; i++)
		xfrm_pol_put(pols[i]);
	return ok;
}

KAPI int __xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
	struct flowi fl;
	if (xfrm_decode_session(skb, &fl, family) < 0)
		return 0;
	// With flags 0 the lookup does not sleep, so a packet whose keys are not ready is refused
	// rather than held.
	return xfrm_lookup(&skb->dst, &fl, nullptr, 0) == 0;
}

// ---- boot ----

namespace {

// Tables start with 8 buckets, hence the masks of 7, and xfrm_hash_resize doubles them from there.
// The notifier is registered last because its handler walks all of them.
void xfrm_policy_init(void)
{
	unsigned sz = 8 * sizeof(struct hlist_head);
	xfrm_policy_byidx = xfrm_hash_alloc(sz);
	xfrm_idx_hmask = 7;
	if (!xfrm_policy_byidx)
		panic("XFRM: failed to allocate byidx hash\n");
	for (int dir = 0; dir < SLOTS; dir++) {
		INIT_HLIST_HEAD(&xfrm_policy_inexact[dir]);
		xfrm_policy_bydst[dir].table = xfrm_hash_alloc(sz);
		xfrm_policy_bydst[dir].hmask = 7;
		if (!xfrm_policy_bydst[dir].table)
			panic("XFRM: failed to allocate bydst hash\n");
	}
	(void)register_netdevice_notifier(&xfrm_dev_notifier);
}

} // namespace

KAPI void xfrm_init(void)
{
	xfrm_state_init();
	xfrm_policy_init();
	xfrm_input_init();
}
