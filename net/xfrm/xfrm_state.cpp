// The security association database: every xfrm_state in three hash
// tables (by destination, source and SPI) under xfrm_state_lock, larval
// states while a key manager negotiates, the lifetime and replay timers,
// and the events the key managers hear. One database for the system.
#include <net/xfrm.h>
#include "internal.h"
#include <kavix/slab.h>
#include <kavix/vmalloc.h>
#include <kavix/mm.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/time.h>
#include <kavix/jiffies.h>
#include <kavix/random32.h>
#include <kavix/workqueue.h>
#include <kavix/mutex.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/bottom_half.h>
#include <asm/byteorder.h>

// Seconds an ACQ state may live. __find_acq_core and xfrm_state_find store it as the hard add
// lifetime and also arm the state's timer with it.
int sysctl_xfrm_acq_expires = 30;
u32 sysctl_xfrm_aevent_etime = 10; // tenths of a second
u32 sysctl_xfrm_aevent_rseqth = 2;

namespace {

constexpr unsigned xfrm_state_hashmax = 1024 * 1024;

// The three tables have one size and share xfrm_state_hmask, so the pointers and the mask must
// change together under xfrm_state_lock. A state whose SPI is zero is linked into the first two
// and left out of xfrm_state_byspi.
struct hlist_head *xfrm_state_bydst, *xfrm_state_bysrc, *xfrm_state_byspi;
unsigned xfrm_state_hmask;
unsigned xfrm_state_num;
// Rises by one in each __xfrm_state_insert, which gives the new value to the state going in.
u32 xfrm_state_genid;

DEFINE_SPINLOCK(xfrm_state_gc_lock);
struct xfrm_state *xfrm_state_gc_list;

DEFINE_SPINLOCK(acqseq_lock);
u32 acqseq;

// For these protocols xfrm_state_add and xfrm_state_update identify a state by destination, SPI
// and protocol; for others they go by the address pair. 255 is the value proto_matches takes to
// mean AH, ESP or COMP.
bool is_spi_proto(u8 proto) { return proto == IPPROTO_AH || proto == IPPROTO_ESP || proto == IPPROTO_COMP || proto == 255; }

unsigned addr_hash(const xfrm_address_t *a, unsigned short family)
{
	if (family == AF_INET)
		return ntohl(a->a4);
	if (family == AF_INET6)
		return ntohl(a->a6[2] ^ a->a6[3]);
	return 0;
}

// XOR makes the result the same when the two addresses are swapped, so both directions of a pair
// add the same value to the hash. Lookups still compare each address in full.
unsigned pair_hash(const xfrm_address_t *d, const xfrm_address_t *s, unsigned short family)
{
	if (family == AF_INET)
		return ntohl(d->a4 ^ s->a4);
	if (family == AF_INET6)
		return ntohl(d->a6[2] ^ d->a6[3] ^ s->a6[2] ^ s->a6[3]);
	return 0;
}

// Folding the high half into the low half lets upper address bits pick the bucket too: with h =
// 0x00030005 and mask 7 the bucket is 5 ^ 3 = 6, not 5. These fields must not change while a state
// is linked, or lookups would search the wrong bucket.
unsigned dst_hash(const xfrm_address_t *d, const xfrm_address_t *s, u32 reqid, unsigned short family, unsigned mask)
{
	unsigned h = family ^ reqid ^ pair_hash(d, s, family);
	return (h ^ (h >> 16)) & mask;
}

// Leaves reqid out, so a caller that knows just the two addresses can still find the bucket.
unsigned src_hash(const xfrm_address_t *d, const xfrm_address_t *s, unsigned short family, unsigned mask)
{
	unsigned h = family ^ pair_hash(d, s, family);
	return (h ^ (h >> 16)) & mask;
}

unsigned spi_hash(const xfrm_address_t *d, __be32 spi, u8 proto, unsigned short family, unsigned mask)
{
	unsigned h = (u32)spi ^ proto ^ addr_hash(d, family);
	return (h ^ (h >> 10) ^ (h >> 20)) & mask;
}

// Calls fn on each state of one bucket until fn returns false. The next node is read before fn
// runs, so fn may move the current state to another list, as xfrm_hash_resize does.
template <typename Fn> void for_each_in(struct hlist_head *head, struct hlist_node xfrm_state::*link, Fn fn)
{
	struct hlist_node *n, *next;
	hlist_for_each_safe(n, next, head) {
		// Steps back from the embedded node to its state by subtracting the offset of whichever
		// link member the caller named.
		auto *x = (struct xfrm_state *)((char *)n - (size_t) & (((struct xfrm_state *)nullptr)->*link));
		if (!fn(x))
			return;
	}
}

// ---- growth ----

DEFINE_MUTEX(hash_resize_mutex);

// Doubles the three tables. Allocation may sleep, so it runs from a work item and before
// xfrm_state_lock is taken; the mutex keeps the mask steady between sizing the new tables and
// swapping them in. If one allocation fails, the old tables stay in use.
void xfrm_hash_resize(struct work_struct *)
{
	MutexGuard guard(&hash_resize_mutex);
	unsigned nsize = (xfrm_state_hmask + 1) * 2 * (unsigned)sizeof(struct hlist_head);
	struct hlist_head *ndst = xfrm_hash_alloc(nsize), *nsrc = xfrm_hash_alloc(nsize), *nspi = xfrm_hash_alloc(nsize);
	if (!ndst || !nsrc || !nspi) {
		if (ndst)
			xfrm_hash_free(ndst, nsize);
		if (nsrc)
			xfrm_hash_free(nsrc, nsize);
		if (nspi)
			xfrm_hash_free(nspi, nsize);
		return;
	}
	spin_lock_bh(&xfrm_state_lock);
	unsigned nmask = nsize / (unsigned)sizeof(struct hlist_head) - 1;
	// Walking bydst alone reaches all linked states, since link_state puts each of them there. The
	// old bysrc and byspi links are simply overwritten, because those tables are dropped as a
	// whole afterwards.
	for (unsigned i = xfrm_state_hmask + 1; i-- > 0;)
		for_each_in(&xfrm_state_bydst[i], &xfrm_state::bydst, [&](struct xfrm_state *x) {
			hlist_add_head(&x->bydst, &ndst[dst_hash(&x->id.daddr, &x->props.saddr, x->props.reqid,
								 x->props.family, nmask)]);
			hlist_add_head(&x->bysrc,
				       &nsrc[src_hash(&x->id.daddr, &x->props.saddr, x->props.family, nmask)]);
			if (x->id.spi)
				hlist_add_head(&x->byspi, &nspi[spi_hash(&x->id.daddr, x->id.spi, x->id.proto,
									 x->props.family, nmask)]);
			return true;
		});
	struct hlist_head *odst = xfrm_state_bydst, *osrc = xfrm_state_bysrc, *ospi = xfrm_state_byspi;
	// Taken before the mask changes, because xfrm_hash_free picks the allocator from the size and
	// needs the one used at allocation.
	unsigned osize = (xfrm_state_hmask + 1) * (unsigned)sizeof(struct hlist_head);
	xfrm_state_bydst = ndst;
	xfrm_state_bysrc = nsrc;
	xfrm_state_byspi = nspi;
	xfrm_state_hmask = nmask;
	spin_unlock_bh(&xfrm_state_lock);
	// The old arrays can go once the lock is released: the tables are read under xfrm_state_lock,
	// so whoever takes it next sees the new pointers.
	xfrm_hash_free(odst, osize);
	xfrm_hash_free(osrc, osize);
	xfrm_hash_free(ospi, osize);
}
DECLARE_WORK(xfrm_hash_work, xfrm_hash_resize);

// Caller holds xfrm_state_lock; the bucket the state just joined.
void grow_check(struct xfrm_state *x)
{
	// Grows when the new state shares its bucket and there are at least as many states as buckets.
	// With 8 buckets the mask is 7, so the eighth state can trigger it. Callers raise
	// xfrm_state_num first so that the new state is counted.
	if (x->bydst.next && xfrm_state_hmask + 1 < xfrm_state_hashmax && xfrm_state_num > xfrm_state_hmask)
		schedule_work(&xfrm_hash_work);
}

// ---- garbage ----

void xfrm_state_gc_destroy(struct xfrm_state *x)
{
	// Waits for handlers still running on another CPU, since they use the state's memory. This
	// wait is why the teardown runs in a work item: a timer handler may itself drop a reference.
	del_timer_sync(&x->timer);
	del_timer_sync(&x->rtimer);
	kfree(x->aalg);
	kfree(x->ealg);
	kfree(x->calg);
	kfree(x->encap);
	kfree(x->coaddr);
	if (x->inner_mode)
		xfrm_put_mode(x->inner_mode);
	if (x->outer_mode)
		xfrm_put_mode(x->outer_mode);
	// A state that failed part way through xfrm_init_state also ends here, so the modes and the
	// type may be null. The destructor runs before the type's reference is dropped because its
	// code belongs to the type.
	if (x->type) {
		if (x->type->destructor)
			x->type->destructor(x);
		xfrm_put_type(x->type);
	}
	kfree(x);
}

void xfrm_state_gc_task(struct work_struct *)
{
	// Takes the whole list in one step, so the lock is not held while the states are torn down.
	// States added meanwhile start a new list and schedule the work again.
	spin_lock_bh(&xfrm_state_gc_lock);
	struct xfrm_state *list = xfrm_state_gc_list;
	xfrm_state_gc_list = nullptr;
	spin_unlock_bh(&xfrm_state_gc_lock);
	while (list) {
		struct xfrm_state *next = list->gclist;
		xfrm_state_gc_destroy(list);
		list = next;
	}
	wake_up(&km_waitq);
}
DECLARE_WORK(xfrm_state_gc_work, xfrm_state_gc_task);

// ---- timers ----

constexpr long MAX_SECS = 2147483;

// Checks the time limits of one state: a passed hard limit ends it, a passed soft limit warns the
// key managers once, and otherwise the timer is set for the nearest deadline. It also finishes
// states marked EXPIRED elsewhere, such as by xfrm_state_check_expire.
void xfrm_timer_handler(unsigned long data)
{
	auto *x = (struct xfrm_state *)data;
	unsigned long now = get_seconds();
	long next = LONG_MAX;
	int warn = 0;
	spin_lock(&x->lock);
	if (x->km.state == XFRM_STATE_DEAD) {
		spin_unlock(&x->lock);
		return;
	}
	if (x->km.state == XFRM_STATE_EXPIRED)
		goto expired;
	if (xfrm_time_limit(x->lft.hard_add_expires_seconds)) {
		long tmo = (long)(x->lft.hard_add_expires_seconds + x->curlft.add_time - now);
		if (tmo <= 0)
			goto expired;
		next = min(next, tmo);
	}
	if (xfrm_time_limit(x->lft.hard_use_expires_seconds)) {
		// The use lifetime counts from the first packet. While use_time is zero, now stands in for
		// it, so a limit of 600 leaves 600 seconds at each check and cannot expire.
		long tmo = (long)(x->lft.hard_use_expires_seconds + (x->curlft.use_time ? x->curlft.use_time : now) - now);
		if (tmo <= 0)
			goto expired;
		next = min(next, tmo);
	}
	if (!x->km.dying) {
		if (xfrm_time_limit(x->lft.soft_add_expires_seconds)) {
			long tmo = (long)(x->lft.soft_add_expires_seconds + x->curlft.add_time - now);
			if (tmo <= 0)
				warn = 1;
			else
				next = min(next, tmo);
		}
		if (xfrm_time_limit(x->lft.soft_use_expires_seconds)) {
			long tmo = (long)(x->lft.soft_use_expires_seconds +
					  (x->curlft.use_time ? x->curlft.use_time : now) - now);
			if (tmo <= 0)
				warn = 1;
			else
				next = min(next, tmo);
		}
		// Setting dying makes later runs skip the soft limits, so the warning is not repeated
		// until xfrm_state_update clears the flag.
		x->km.dying = (u8)warn;
		if (warn)
			km_state_expired(x, 0, 0);
	}
	// Long waits are capped so that the multiplication by HZ stays bounded. A timer that fires
	// early does no harm, because the handler works out the remaining time afresh.
	if (next != LONG_MAX)
		mod_timer(&x->timer, next >= MAX_SECS ? jiffies + 2147483646UL : jiffies + (unsigned long)next * HZ);
	spin_unlock(&x->lock);
	return;
expired:
	// An acquire that got no SPI first turns EXPIRED and stays linked for two more seconds, so
	// that waiters woken here and xfrm_state_find can see the failure. The second run finds it
	// EXPIRED and deletes it.
	if (x->km.state == XFRM_STATE_ACQ && x->id.spi == 0) {
		x->km.state = XFRM_STATE_EXPIRED;
		wake_up(&km_waitq);
		mod_timer(&x->timer, jiffies + 2 * HZ);
		spin_unlock(&x->lock);
		return;
	}
	// The hard expiry is reported if this call did the deletion and the state had an SPI. The
	// state's memory outlasts the unlock below, because the final free waits for this handler in
	// del_timer_sync.
	if (!__xfrm_state_delete(x) && x->id.spi)
		km_state_expired(x, 1, 0);
	spin_unlock(&x->lock);
}

void xfrm_replay_timer_handler(unsigned long data)
{
	auto *x = (struct xfrm_state *)data;
	SpinGuard g(&x->lock);
	if (x->km.state == XFRM_STATE_VALID) {
		// With events switched off, the missed timeout is remembered in XFRM_TIME_DEFER, and a
		// later xfrm_replay_notify can make up for it.
		if (xfrm_aevent_is_on())
			xfrm_replay_notify(x, XFRM_AE_CE);
		else
			x->xflags |= XFRM_TIME_DEFER;
	}
}

// ---- linking (xfrm_state_lock held) ----

void link_state(struct xfrm_state *x)
{
	hlist_add_head(&x->bydst, &xfrm_state_bydst[dst_hash(&x->id.daddr, &x->props.saddr, x->props.reqid,
							       x->props.family, xfrm_state_hmask)]);
	hlist_add_head(&x->bysrc,
		       &xfrm_state_bysrc[src_hash(&x->id.daddr, &x->props.saddr, x->props.family, xfrm_state_hmask)]);
	if (x->id.spi)
		hlist_add_head(&x->byspi, &xfrm_state_byspi[spi_hash(&x->id.daddr, x->id.spi, x->id.proto,
								   x->props.family, xfrm_state_hmask)]);
}

// Takes over the caller's reference as the one the tables hold; __xfrm_state_delete drops it. The
// caller must hold xfrm_state_lock.
void __xfrm_state_insert(struct xfrm_state *x)
{
	x->genid = ++xfrm_state_genid;
	link_state(x);
	// A first run after one second lets xfrm_timer_handler work out the real deadlines from the
	// lifetimes.
	mod_timer(&x->timer, jiffies + HZ);
	if (x->replay_maxage)
		mod_timer(&x->rtimer, jiffies + x->replay_maxage);
	wake_up(&km_waitq);
	xfrm_state_num++;
	grow_check(x);
}

// Stamps the states with the same addresses, family and reqid as the new one with the current
// generation. It must run before __xfrm_state_insert, which raises the counter: at 7, the older
// states get 7 and the new one 8.
void __xfrm_state_bump_genids(struct xfrm_state *xnew)
{
	unsigned short family = xnew->props.family;
	unsigned h = dst_hash(&xnew->id.daddr, &xnew->props.saddr, xnew->props.reqid, family, xfrm_state_hmask);
	for_each_in(&xfrm_state_bydst[h], &xfrm_state::bydst, [&](struct xfrm_state *x) {
		if (x->props.family == family && x->props.reqid == xnew->props.reqid &&
		    !xfrm_addr_cmp(&x->id.daddr, &xnew->id.daddr, family) &&
		    !xfrm_addr_cmp(&x->props.saddr, &xnew->props.saddr, family))
			x->genid = xfrm_state_genid;
		return true;
	});
}

// Returns the match with a reference held, which the caller must drop, or null. The hold is taken
// under xfrm_state_lock, before another CPU could unlink and release the state.
struct xfrm_state *__xfrm_state_lookup(xfrm_address_t *daddr, __be32 spi, u8 proto, unsigned short family)
{
	struct xfrm_state *found = nullptr;
	for_each_in(&xfrm_state_byspi[spi_hash(daddr, spi, proto, family, xfrm_state_hmask)], &xfrm_state::byspi,
		    [&](struct xfrm_state *x) {
			    if (x->props.family != family || x->id.spi != spi || x->id.proto != proto ||
				xfrm_addr_cmp(&x->id.daddr, daddr, family))
				    return true;
			    xfrm_state_hold(x);
			    found = x;
			    return false;
		    });
	return found;
}

struct xfrm_state *__xfrm_state_lookup_byaddr(xfrm_address_t *daddr, xfrm_address_t *saddr, u8 proto,
					      unsigned short family)
{
	struct xfrm_state *found = nullptr;
	for_each_in(&xfrm_state_bysrc[src_hash(daddr, saddr, family, xfrm_state_hmask)], &xfrm_state::bysrc,
		    [&](struct xfrm_state *x) {
			    if (x->props.family != family || x->id.proto != proto ||
				xfrm_addr_cmp(&x->id.daddr, daddr, family) || xfrm_addr_cmp(&x->props.saddr, saddr, family))
				    return true;
			    xfrm_state_hold(x);
			    found = x;
			    return false;
		    });
	return found;
}

struct xfrm_state *__xfrm_state_locate(struct xfrm_state *x, bool use_spi, unsigned short family)
{
	if (use_spi)
		return __xfrm_state_lookup(&x->id.daddr, x->id.spi, x->id.proto, family);
	return __xfrm_state_lookup_byaddr(&x->id.daddr, &x->props.saddr, x->id.proto, family);
}

// Finds an ACQ state without an SPI for these exact parameters, or creates one if create is set.
// The result carries a reference for the caller; null means none was found or memory ran out.
struct xfrm_state *__find_acq_core(unsigned short family, u8 mode, u32 reqid, u8 proto, xfrm_address_t *daddr,
				   xfrm_address_t *saddr, int create)
{
	struct xfrm_state *found = nullptr;
	unsigned h = dst_hash(daddr, saddr, reqid, family, xfrm_state_hmask);
	for_each_in(&xfrm_state_bydst[h], &xfrm_state::bydst, [&](struct xfrm_state *x) {
		if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
		    x->km.state != XFRM_STATE_ACQ || x->id.spi != 0 || x->id.proto != proto ||
		    xfrm_addr_cmp(&x->id.daddr, daddr, family) || xfrm_addr_cmp(&x->props.saddr, saddr, family))
			return true;
		xfrm_state_hold(x);
		found = x;
		return false;
	});
	if (found || !create)
		return found;
	struct xfrm_state *x = xfrm_state_alloc();
	if (!x)
		return nullptr;
	x->sel.family = family;
	x->id.daddr = *daddr;
	x->props.saddr = *saddr;
	// The selector covers exactly these two hosts, with full-length prefixes of 32 bits for IPv4
	// and 128 otherwise.
	if (family == AF_INET) {
		x->sel.daddr.a4 = daddr->a4;
		x->sel.saddr.a4 = saddr->a4;
		x->sel.prefixlen_d = x->sel.prefixlen_s = 32;
	} else {
		x->sel.daddr = *daddr;
		x->sel.saddr = *saddr;
		x->sel.prefixlen_d = x->sel.prefixlen_s = 128;
	}
	x->km.state = XFRM_STATE_ACQ;
	x->id.proto = proto;
	x->props.family = family;
	x->props.mode = mode;
	x->props.reqid = reqid;
	x->lft.hard_add_expires_seconds = (u64)sysctl_xfrm_acq_expires;
	// The first reference, from xfrm_state_alloc, goes to the tables and this second one to the
	// caller.
	xfrm_state_hold(x);
	mod_timer(&x->timer, jiffies + (unsigned long)sysctl_xfrm_acq_expires * HZ);
	link_state(x);
	xfrm_state_num++;
	grow_check(x);
	return x;
}

// Caller holds xfrm_state_lock.
struct xfrm_state *__xfrm_find_acq_byseq(u32 seq)
{
	// The sequence number is not part of a hash key, so each bucket has to be searched.
	for (unsigned i = 0; i <= xfrm_state_hmask; i++) {
		struct xfrm_state *found = nullptr;
		for_each_in(&xfrm_state_bydst[i], &xfrm_state::bydst, [&](struct xfrm_state *x) {
			if (x->km.seq != seq || x->km.state != XFRM_STATE_ACQ)
				return true;
			xfrm_state_hold(x);
			found = x;
			return false;
		});
		if (found)
			return found;
	}
	return nullptr;
}

bool proto_matches(u8 want, u8 have)
{
	if (want == 0)
		return true;
	if (want == 255)
		return have == IPPROTO_AH || have == IPPROTO_ESP || have == IPPROTO_COMP;
	return want == have;
}

} // namespace

// ---- lifecycle ----

KAPI struct xfrm_state *xfrm_state_alloc(void)
{
	// Atomic allocation, because xfrm_state_find and __find_acq_core call this with a spinlock
	// held. Zeroing matters too: xfrm_state_gc_destroy relies on unset pointers being null.
	auto *x = (struct xfrm_state *)kzalloc(sizeof(struct xfrm_state), GFP_ATOMIC);
	if (!x)
		return nullptr;
	atomic_set(&x->refcnt, 1);
	atomic_set(&x->tunnel_users, 0);
	INIT_HLIST_NODE(&x->bydst);
	INIT_HLIST_NODE(&x->bysrc);
	INIT_HLIST_NODE(&x->byspi);
	setup_timer(&x->timer, xfrm_timer_handler, (unsigned long)x);
	setup_timer(&x->rtimer, xfrm_replay_timer_handler, (unsigned long)x);
	x->curlft.add_time = get_seconds();
	x->lft.soft_byte_limit = x->lft.soft_packet_limit = XFRM_INF;
	x->lft.hard_byte_limit = x->lft.hard_packet_limit = XFRM_INF;
	x->lft.soft_add_expires_seconds = x->lft.hard_add_expires_seconds = XFRM_INF;
	x->lft.soft_use_expires_seconds = x->lft.hard_use_expires_seconds = XFRM_INF;
	spin_lock_init(&x->lock);
	return x;
}

KAPI void __xfrm_state_destroy(struct xfrm_state *x)
{
	if (x->km.state != XFRM_STATE_DEAD)
		printk("<3>KERNEL: assertion (%s) failed at %s (%d)\n", "x->km.state == XFRM_STATE_DEAD", __FILE__,
		       __LINE__);
	// Queues the state for xfrm_state_gc_task instead of freeing it here. The last reference may
	// be dropped under a spinlock or in the state's own timer handler, where waiting for that
	// timer would deadlock.
	spin_lock_bh(&xfrm_state_gc_lock);
	x->gclist = xfrm_state_gc_list;
	xfrm_state_gc_list = x;
	spin_unlock_bh(&xfrm_state_gc_lock);
	schedule_work(&xfrm_state_gc_work);
}

// Resolves the modes and the type for a state whose fields are filled in, and marks it VALID as
// the last step. On failure it releases nothing itself: what was obtained stays in the state and
// is put when the state is destroyed.
KAPI int xfrm_init_state(struct xfrm_state *x)
{
	unsigned short family = x->props.family;
	struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
	if (!afinfo)
		return -EAFNOSUPPORT;
	int err = afinfo->init_flags ? afinfo->init_flags(x) : 0;
	xfrm_state_put_afinfo(afinfo);
	if (err)
		return err;
	x->inner_mode = xfrm_get_mode(x->props.mode, x->sel.family);
	if (!x->inner_mode)
		return -EPROTONOSUPPORT;
	// Outside tunnel mode the packet keeps its address family, so the selector's family must equal
	// the state's own.
	if (!(x->inner_mode->flags & XFRMI_MODE_FLAG_TUNNEL) && family != x->sel.family)
		return -EPROTONOSUPPORT;
	x->type = xfrm_get_type(x->id.proto, family);
	if (!x->type)
		return -EPROTONOSUPPORT;
	if (x->type->init_state && (err = x->type->init_state(x)))
		return err;
	x->outer_mode = xfrm_get_mode(x->props.mode, family);
	if (!x->outer_mode)
		return -EPROTONOSUPPORT;
	x->km.state = XFRM_STATE_VALID;
	return 0;
}

// The caller holds x->lock, and xfrm_state_lock is taken inside it; that order must be kept
// elsewhere. Setting DEAD first makes a second call return -ESRCH, so the tables' reference is
// dropped once.
KAPI int __xfrm_state_delete(struct xfrm_state *x)
{
	if (x->km.state == XFRM_STATE_DEAD)
		return -ESRCH;
	x->km.state = XFRM_STATE_DEAD;
	spin_lock_bh(&xfrm_state_lock);
	hlist_del_init(&x->bydst);
	hlist_del_init(&x->bysrc);
	if (x->id.spi)
		hlist_del_init(&x->byspi);
	xfrm_state_num--;
	spin_unlock_bh(&xfrm_state_lock);
	xfrm_state_put(x);
	return 0;
}

KAPI int xfrm_state_delete(struct xfrm_state *x)
{
	spin_lock_bh(&x->lock);
	int err = __xfrm_state_delete(x);
	spin_unlock_bh(&x->lock);
	return err;
}

// Deletes the states that match proto, except those with tunnel users.
KAPI int xfrm_state_flush(u8 proto)
{
	spin_lock_bh(&xfrm_state_lock);
	// The mask is read again on each pass because the tables may grow while the lock is dropped.
	// Nothing is missed then: going from 8 to 16 buckets, the states of bucket 3 move to 3 or 11,
	// and 11 is still ahead.
	for (unsigned i = 0; i <= xfrm_state_hmask; i++) {
	restart:
		struct xfrm_state *victim = nullptr;
		for_each_in(&xfrm_state_bydst[i], &xfrm_state::bydst, [&](struct xfrm_state *x) {
			if (atomic_read(&x->tunnel_users) || !proto_matches(proto, x->id.proto))
				return true;
			xfrm_state_hold(x);
			victim = x;
			return false;
		});
		if (victim) {
			// xfrm_state_delete takes x->lock and then xfrm_state_lock, so the table lock must be
			// released first. The bucket may change in that gap, so its scan starts over.
			spin_unlock_bh(&xfrm_state_lock);
			xfrm_state_delete(victim);
			xfrm_state_put(victim);
			spin_lock_bh(&xfrm_state_lock);
			goto restart;
		}
	}
	spin_unlock_bh(&xfrm_state_lock);
	wake_up(&km_waitq);
	return 0;
}

KAPI void xfrm_sad_getinfo(struct xfrmk_sadinfo *si)
{
	spin_lock_bh(&xfrm_state_lock);
	si->sadcnt = xfrm_state_num;
	si->sadhcnt = xfrm_state_hmask;
	si->sadhmcnt = xfrm_state_hashmax;
	spin_unlock_bh(&xfrm_state_lock);
}

// Links the state without looking for a duplicate; xfrm_state_migrate relies on this when the old
// state still has the same identity. The caller's reference passes to the tables.
KAPI void xfrm_state_insert(struct xfrm_state *x)
{
	spin_lock_bh(&xfrm_state_lock);
	__xfrm_state_bump_genids(x);
	__xfrm_state_insert(x);
	spin_unlock_bh(&xfrm_state_lock);
}

// Inserts a new state unless its identity is taken, and retires the larval ACQ state it replaces.
// On success the tables own the caller's reference; on -EEXIST the caller keeps it.
KAPI int xfrm_state_add(struct xfrm_state *x)
{
	unsigned short family = x->props.family;
	bool use_spi = is_spi_proto(x->id.proto);
	struct xfrm_state *x1 = nullptr;
	spin_lock_bh(&xfrm_state_lock);
	if (struct xfrm_state *dup = __xfrm_state_locate(x, use_spi, family)) {
		spin_unlock_bh(&xfrm_state_lock);
		xfrm_state_put(dup);
		return -EEXIST;
	}
	// A sequence number ties the state to one acquire. A hit with another protocol or destination
	// is not the one being answered, so its reference is dropped and the search by parameters
	// below takes over.
	if (use_spi && x->km.seq) {
		x1 = __xfrm_find_acq_byseq(x->km.seq);
		if (x1 && (x1->id.proto != x->id.proto || xfrm_addr_cmp(&x1->id.daddr, &x->id.daddr, family))) {
			xfrm_state_put(x1);
			x1 = nullptr;
		}
	}
	if (use_spi && !x1)
		x1 = __find_acq_core(family, x->props.mode, x->props.reqid, x->id.proto, &x->id.daddr,
				     &x->props.saddr, 0);
	__xfrm_state_bump_genids(x);
	__xfrm_state_insert(x);
	spin_unlock_bh(&xfrm_state_lock);
	// The larval state is deleted after the new one is in, so no gap appears between them, and
	// outside xfrm_state_lock, because deletion takes the state's own lock first.
	if (x1) {
		xfrm_state_delete(x1);
		xfrm_state_put(x1);
	}
	return 0;
}

// Applies the contents of x to the existing state with the same identity. On success x is
// consumed, either inserted or released; on an error it still belongs to the caller.
KAPI int xfrm_state_update(struct xfrm_state *x)
{
	bool use_spi = is_spi_proto(x->id.proto);
	spin_lock_bh(&xfrm_state_lock);
	struct xfrm_state *x1 = __xfrm_state_locate(x, use_spi, x->props.family);
	int err = -ESRCH;
	if (!x1) {
		spin_unlock_bh(&xfrm_state_lock);
		return err;
	}
	if (atomic_read(&x1->tunnel_users)) {
		spin_unlock_bh(&xfrm_state_lock);
		xfrm_state_put(x1);
		return -EEXIST;
	}
	// A larval state has nothing worth updating, so x is linked in its place and the larval one is
	// deleted below. Clearing x marks that the tables now own it.
	if (x1->km.state == XFRM_STATE_ACQ) {
		__xfrm_state_insert(x);
		x = nullptr;
	}
	spin_unlock_bh(&xfrm_state_lock);
	if (!x) {
		xfrm_state_delete(x1);
		xfrm_state_put(x1);
		return 0;
	}
	err = -EINVAL;
	spin_lock_bh(&x1->lock);
	// The state may have died or expired since the table lock was released, so it is checked again
	// under its own lock; if it is no longer VALID the result is -EINVAL.
	if (x1->km.state == XFRM_STATE_VALID) {
		if (x->encap && x1->encap)
			memcpy(x1->encap, x->encap, sizeof(*x1->encap));
		if (x->coaddr && x1->coaddr)
			memcpy(x1->coaddr, x->coaddr, sizeof(*x1->coaddr));
		if (!use_spi && memcmp(&x1->sel, &x->sel, sizeof(x1->sel)))
			memcpy(&x1->sel, &x->sel, sizeof(x1->sel));
		memcpy(&x1->lft, &x->lft, sizeof(x1->lft));
		x1->km.dying = 0;
		// The new lifetimes may end sooner than the pending timer, so the handler is run within a
		// second to compute the deadline again.
		mod_timer(&x1->timer, jiffies + HZ);
		if (x1->curlft.use_time)
			(void)xfrm_state_check_expire(x1);
		err = 0;
	}
	spin_unlock_bh(&x1->lock);
	xfrm_state_put(x1);
	if (!err) {
		// x was just a carrier for the new values. It is marked DEAD before its release because
		// __xfrm_state_destroy complains about a state that is not.
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
	}
	return err;
}

// ---- lookups ----

KAPI struct xfrm_state *xfrm_state_lookup(xfrm_address_t *daddr, __be32 spi, u8 proto, unsigned short family)
{
	spin_lock_bh(&xfrm_state_lock);
	struct xfrm_state *x = __xfrm_state_lookup(daddr, spi, proto, family);
	spin_unlock_bh(&xfrm_state_lock);
	return x;
}

KAPI struct xfrm_state *xfrm_state_lookup_byaddr(xfrm_address_t *daddr, xfrm_address_t *saddr, u8 proto,
						 unsigned short family)
{
	spin_lock_bh(&xfrm_state_lock);
	struct xfrm_state *x = __xfrm_state_lookup_byaddr(daddr, saddr, proto, family);
	spin_unlock_bh(&xfrm_state_lock);
	return x;
}

KAPI struct xfrm_state *xfrm_find_acq(u8 mode, u32 reqid, u8 proto, xfrm_address_t *daddr, xfrm_address_t *saddr,
				      int create, unsigned short family)
{
	spin_lock_bh(&xfrm_state_lock);
	struct xfrm_state *x = __find_acq_core(family, mode, reqid, proto, daddr, saddr, create);
	spin_unlock_bh(&xfrm_state_lock);
	return x;
}

KAPI struct xfrm_state *xfrm_find_acq_byseq(u32 seq)
{
	spin_lock_bh(&xfrm_state_lock);
	struct xfrm_state *x = __xfrm_find_acq_byseq(seq);
	spin_unlock_bh(&xfrm_state_lock);
	return x;
}

KAPI u32 xfrm_get_acqseq(void)
{
	SpinGuard g(&acqseq_lock);
	u32 res = ++acqseq;
	// Skips zero when the counter wraps, because xfrm_state_add reads a zero km.seq as having no
	// acquire to look for.
	if (!res)
		res = ++acqseq;
	return res;
}

namespace {

// A state that can carry output between these endpoints for reqid: the
// same destination, sources equal or either unspecified. Wildcard-receive
// states serve input only.
bool output_endpoints(struct xfrm_state *x, xfrm_address_t *daddr, xfrm_address_t *saddr, u32 reqid,
		      unsigned short family)
{
	return x->props.family == family && x->props.reqid == reqid && !(x->props.flags & XFRM_STATE_WILDRECV) &&
	       !xfrm_addr_cmp(daddr, &x->id.daddr, family) &&
	       (!xfrm_addr_cmp(saddr, &x->props.saddr, family) || xfrm_addr_any(saddr, family) ||
		xfrm_addr_any(&x->props.saddr, family));
}

} // namespace

// Picks the state for an outgoing packet, or starts an acquire if nothing suitable exists. It
// returns a state with a reference held, possibly still in ACQ, or null with *err set; *err is
// left untouched on success.
KAPI struct xfrm_state *xfrm_state_find(xfrm_address_t *daddr, xfrm_address_t *saddr, struct flowi *fl,
					struct xfrm_tmpl *tmpl, struct xfrm_policy *pol, int *err,
					unsigned short family)
{
	struct xfrm_state *best = nullptr;
	bool acquire_in_progress = false;
	int error = 0;
	spin_lock_bh(&xfrm_state_lock);
	unsigned h = dst_hash(daddr, saddr, tmpl->reqid, family, xfrm_state_hmask);
	for_each_in(&xfrm_state_bydst[h], &xfrm_state::bydst, [&](struct xfrm_state *x) {
		if (!output_endpoints(x, daddr, saddr, tmpl->reqid, family))
			return true;
		if (tmpl->mode != x->props.mode || tmpl->id.proto != x->id.proto ||
		    (tmpl->id.spi && tmpl->id.spi != x->id.spi))
			return true;
		if (x->km.state == XFRM_STATE_VALID) {
			if (!xfrm_selector_match(&x->sel, fl, x->sel.family))
				return true;
			// Prefers a state that has not passed its soft limit, then the newest. One added at
			// 100 and not dying beats one added at 200 that is dying.
			if (!best || (best->km.dying && !x->km.dying) ||
			    (best->km.dying == x->km.dying && best->curlft.add_time < x->curlft.add_time))
				best = x;
		} else if (x->km.state == XFRM_STATE_ACQ) {
			acquire_in_progress = true;
		} else if (x->km.state == XFRM_STATE_ERROR || x->km.state == XFRM_STATE_EXPIRED) {
			if (xfrm_selector_match(&x->sel, fl, x->sel.family))
				error = -ESRCH;
		}
		return true;
	});
	struct xfrm_state *x = best;
	if (!x && !error && !acquire_in_progress) {
		struct xfrm_state *x0;
		// The template names an SPI that another state already uses without fitting this packet,
		// so an acquire for it could not succeed.
		if (tmpl->id.spi && (x0 = __xfrm_state_lookup(daddr, tmpl->id.spi, tmpl->id.proto, family))) {
			xfrm_state_put(x0);
			error = -EEXIST;
			goto out;
		}
		x = xfrm_state_alloc();
		if (!x) {
			error = -ENOMEM;
			goto out;
		}
		xfrm_init_tempsel(x, fl, tmpl, daddr, saddr, family);
		// The key managers are asked before the state is linked. If none accepts the request, the
		// state was visible to nobody and its single reference can simply be dropped.
		if (km_query(x, tmpl, pol) == 0) {
			x->km.state = XFRM_STATE_ACQ;
			link_state(x);
			x->lft.hard_add_expires_seconds = (u64)sysctl_xfrm_acq_expires;
			mod_timer(&x->timer, jiffies + (unsigned long)sysctl_xfrm_acq_expires * HZ);
			xfrm_state_num++;
			grow_check(x);
		} else {
			x->km.state = XFRM_STATE_DEAD;
			xfrm_state_put(x);
			x = nullptr;
			error = -ESRCH;
		}
	}
out:
	if (x)
		xfrm_state_hold(x);
	else
		*err = acquire_in_progress ? -EAGAIN : error;
	spin_unlock_bh(&xfrm_state_lock);
	return x;
}

// Takes the first VALID match without weighing age or checking selectors, and starts no acquire
// when there is none.
KAPI struct xfrm_state *xfrm_stateonly_find(xfrm_address_t *daddr, xfrm_address_t *saddr, unsigned short family,
					    u8 mode, u8 proto, u32 reqid)
{
	struct xfrm_state *found = nullptr;
	spin_lock_bh(&xfrm_state_lock);
	unsigned h = dst_hash(daddr, saddr, reqid, family, xfrm_state_hmask);
	for_each_in(&xfrm_state_bydst[h], &xfrm_state::bydst, [&](struct xfrm_state *x) {
		if (x->km.state == XFRM_STATE_VALID && output_endpoints(x, daddr, saddr, reqid, family) &&
		    x->props.mode == mode && x->id.proto == proto)
			found = x;
		return !found;
	});
	if (found)
		xfrm_state_hold(found);
	spin_unlock_bh(&xfrm_state_lock);
	return found;
}

// ---- migration ----

namespace {

// A missing source counts as success and leaves *to as it was, which is null in a freshly
// allocated state. False means that memory ran out.
template <typename T> bool dup_record(T **to, const T *from, size_t len)
{
	if (!from)
		return true;
	*to = (T *)kmemdup(from, len, GFP_KERNEL);
	return *to != nullptr;
}

// The key length is in bits and is rounded up to whole bytes: 160 bits add 20 bytes, 129 bits add
// 17.
size_t algo_len(const struct xfrm_algo *a) { return sizeof(*a) + (a->alg_key_len + 7) / 8; }

} // namespace

// Builds an unlinked copy with its own key, encap and coaddr records, so that either state can be
// freed without the other. The caller owns the one reference; on failure the result is null and
// *errp holds the reason.
KAPI struct xfrm_state *xfrm_state_clone(struct xfrm_state *orig, int *errp)
{
	*errp = -ENOMEM;
	struct xfrm_state *x = xfrm_state_alloc();
	if (!x)
		return nullptr;
	x->id = orig->id;
	x->sel = orig->sel;
	x->lft = orig->lft;
	x->props.reqid = orig->props.reqid;
	x->props.mode = orig->props.mode;
	x->props.replay_window = orig->props.replay_window;
	x->props.family = orig->props.family;
	x->props.saddr = orig->props.saddr;
	x->props.aalgo = orig->props.aalgo;
	x->props.ealgo = orig->props.ealgo;
	x->props.calgo = orig->props.calgo;
	if (!dup_record(&x->aalg, orig->aalg, orig->aalg ? algo_len(orig->aalg) : 0) ||
	    !dup_record(&x->ealg, orig->ealg, orig->ealg ? algo_len(orig->ealg) : 0) ||
	    !dup_record(&x->calg, orig->calg, orig->calg ? algo_len(orig->calg) : 0) ||
	    !dup_record(&x->encap, orig->encap, sizeof(*orig->encap)) ||
	    !dup_record(&x->coaddr, orig->coaddr, sizeof(*orig->coaddr)))
		goto error;
	if ((*errp = xfrm_init_state(x)))
		goto error;
	// Copied after xfrm_init_state, which sets km.state to VALID and may run an init_flags hook;
	// the original's values have to win.
	x->props.flags = orig->props.flags;
	x->curlft.add_time = orig->curlft.add_time;
	x->km.state = orig->km.state;
	x->km.seq = orig->km.seq;
	return x;
error:
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
	return nullptr;
}

KAPI struct xfrm_state *xfrm_migrate_state_find(struct xfrm_migrate *m)
{
	struct xfrm_state *found = nullptr;
	auto match = [&](struct xfrm_state *x) {
		if (x->props.mode != m->mode || x->id.proto != m->proto ||
		    xfrm_addr_cmp(&x->id.daddr, &m->old_daddr, m->old_family) ||
		    xfrm_addr_cmp(&x->props.saddr, &m->old_saddr, m->old_family) ||
		    (m->reqid && x->props.reqid != m->reqid))
			return true;
		xfrm_state_hold(x);
		found = x;
		return false;
	};
	spin_lock_bh(&xfrm_state_lock);
	// The bydst hash includes reqid, so that table is usable only when a reqid is given. Without
	// one the search goes through bysrc, which is keyed by addresses and family.
	if (m->reqid)
		for_each_in(&xfrm_state_bydst[dst_hash(&m->old_daddr, &m->old_saddr, m->reqid, m->old_family,
						       xfrm_state_hmask)],
			    &xfrm_state::bydst, match);
	else
		for_each_in(&xfrm_state_bysrc[src_hash(&m->old_daddr, &m->old_saddr, m->old_family, xfrm_state_hmask)],
			    &xfrm_state::bysrc, match);
	spin_unlock_bh(&xfrm_state_lock);
	return found;
}

KAPI struct xfrm_state *xfrm_state_migrate(struct xfrm_state *x, struct xfrm_migrate *m)
{
	int err;
	struct xfrm_state *xc = xfrm_state_clone(x, &err);
	if (!xc)
		return nullptr;
	xc->id.daddr = m->new_daddr;
	xc->props.saddr = m->new_saddr;
	xfrm_state_hold(xc); // the caller's; the database takes the first
	if (!xfrm_addr_cmp(&x->id.daddr, &m->new_daddr, m->old_family)) {
		// Same destination, same SPI: the old state still holds the
		// identity until it is deleted, so it cannot go through add.
		xfrm_state_insert(xc);
	} else if (xfrm_state_add(xc) < 0) {
		// Two references are held here and no table took either. The decrement drops one and the
		// put drops the last, which sends the clone to the garbage list.
		xc->km.state = XFRM_STATE_DEAD;
		atomic_dec(&xc->refcnt);
		xfrm_state_put(xc);
		return nullptr;
	}
	return xc;
}

// The state of a tunnel goes with its last user but the one that holds it.
KAPI void xfrm_state_delete_tunnel(struct xfrm_state *x)
{
	struct xfrm_state *t = x->tunnel;
	if (!t)
		return;
	// x holds one reference and one user count on the tunnel state. Deletion drops the reference
	// of the tables, and the put below drops the one held by x.
	if (atomic_read(&t->tunnel_users) == 2)
		(void)xfrm_state_delete(t);
	atomic_dec(&t->tunnel_users);
	xfrm_state_put(t);
	x->tunnel = nullptr;
}

// Asks the type for the payload size if the state is VALID and the type has a get_mtu hook;
// otherwise it subtracts the header length.
KAPI u32 xfrm_state_mtu(struct xfrm_state *x, int mtu)
{
	spin_lock_bh(&x->lock);
	int res = x->km.state == XFRM_STATE_VALID && x->type && x->type->get_mtu ? (int)x->type->get_mtu(x, mtu)
										      : mtu - x->props.header_len;
	spin_unlock_bh(&x->lock);
	return (u32)res;
}

namespace {

// Caller holds the state's lock.
int __xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high)
{
	if (x->km.state == XFRM_STATE_DEAD)
		return -ENOENT;
	if (x->id.spi)
		return 0;
	struct xfrm_state *x0;
	if (low == high) {
		x0 = xfrm_state_lookup(&x->id.daddr, htonl(low), x->id.proto, x->props.family);
		if (x0) {
			xfrm_state_put(x0);
			return -ENOENT;
		}
		x->id.spi = htonl(low);
	} else {
		u32 range = high - low + 1;
		// Random draws can repeat, so this makes as many tries as the range has values without
		// visiting each one. For 256 to 259 it makes up to four draws and may fail although one
		// value is free.
		for (u32 h = 0; h < range; h++) {
			u32 spi = low + random32() % range;
			x0 = xfrm_state_lookup(&x->id.daddr, htonl(spi), x->id.proto, x->props.family);
			if (!x0) {
				x->id.spi = htonl(spi);
				break;
			}
			xfrm_state_put(x0);
		}
	}
	if (!x->id.spi)
		return -ENOENT;
	spin_lock_bh(&xfrm_state_lock);
	hlist_add_head(&x->byspi, &xfrm_state_byspi[spi_hash(&x->id.daddr, x->id.spi, x->id.proto, x->props.family,
							   xfrm_state_hmask)]);
	spin_unlock_bh(&xfrm_state_lock);
	return 0;
}

} // namespace

KAPI int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high)
{
	spin_lock_bh(&x->lock);
	int err = __xfrm_alloc_spi(x, low, high);
	spin_unlock_bh(&x->lock);
	return err;
}

// Calls func under xfrm_state_lock for each state that matches proto, so func must not sleep or
// take that lock. A nonzero result from func stops the walk and is returned; no match gives
// -ENOENT.
KAPI int xfrm_state_walk(u8 proto, int (*func)(struct xfrm_state *, int, void *), void *data)
{
	struct xfrm_state *last = nullptr;
	int count = 0, err = 0;
	spin_lock_bh(&xfrm_state_lock);
	for (unsigned i = 0; i <= xfrm_state_hmask && !err; i++)
		for_each_in(&xfrm_state_bydst[i], &xfrm_state::bydst, [&](struct xfrm_state *x) {
			if (!proto_matches(proto, x->id.proto))
				return true;
			// func runs one state behind the scan, so that the last one can be recognised and
			// passed a count of 0. Three states A, B and C give the calls (A, 1), (B, 2) and (C,
			// 0).
			if (last && (err = func(last, count, data)))
				return false;
			last = x;
			count++;
			return true;
		});
	if (!err) {
		if (!count)
			err = -ENOENT;
		else
			err = func(last, 0, data);
	}
	spin_unlock_bh(&xfrm_state_lock);
	return err;
}

// ---- per packet ----

KAPI int xfrm_state_check_expire(struct xfrm_state *x)
{
	if (!x->curlft.use_time)
		x->curlft.use_time = get_seconds();
	if (x->km.state != XFRM_STATE_VALID)
		return -EINVAL;
	if (x->curlft.bytes >= x->lft.hard_byte_limit || x->curlft.packets >= x->lft.hard_packet_limit) {
		x->km.state = XFRM_STATE_EXPIRED;
		// Makes xfrm_timer_handler run at once; it finds the state EXPIRED, deletes it and reports
		// the hard expiry.
		mod_timer(&x->timer, jiffies);
		return -EINVAL;
	}
	if (!x->km.dying &&
	    (x->curlft.bytes >= x->lft.soft_byte_limit || x->curlft.packets >= x->lft.soft_packet_limit)) {
		x->km.dying = 1;
		km_state_expired(x, 0, 0);
	}
	return 0;
}

// Tests a received sequence number without recording it; xfrm_replay_advance does that. Zero is
// refused, and a number above the highest seen passes at once.
KAPI int xfrm_replay_check(struct xfrm_state *x, __be32 net_seq)
{
	u32 seq = ntohl(net_seq);
	if (unlikely(seq == 0))
		return -EINVAL;
	if (likely(seq > x->replay.seq))
		return 0;
	u32 diff = x->replay.seq - seq;
	// With a highest number of 100 and a window of 32, 69 is 31 behind and still goes to the
	// bitmap, while 68 is 32 behind and is refused.
	if (diff >= min((u32)x->props.replay_window, (u32)(sizeof(x->replay.bitmap) * 8))) {
		x->stats.replay_window++;
		return -EINVAL;
	}
	if (x->replay.bitmap & (1U << diff)) {
		x->stats.replay++;
		return -EINVAL;
	}
	return 0;
}

// Records a received number; bit n of the bitmap stands for the number n below the highest. It
// expects a number that xfrm_replay_check accepts, because one too far behind would shift out of
// range.
KAPI void xfrm_replay_advance(struct xfrm_state *x, __be32 net_seq)
{
	u32 seq = ntohl(net_seq);
	if (seq > x->replay.seq) {
		u32 diff = seq - x->replay.seq;
		// Moving from 100 to 103 shifts the bitmap by 3, so 100 is now bit 3, and bit 0 marks 103.
		// A jump of a full window or more leaves none of the old bits relevant.
		if (diff < x->props.replay_window)
			x->replay.bitmap = (x->replay.bitmap << diff) | 1;
		else
			x->replay.bitmap = 1;
		x->replay.seq = seq;
	} else {
		x->replay.bitmap |= 1U << (x->replay.seq - seq);
	}
	if (xfrm_aevent_is_on())
		xfrm_replay_notify(x, XFRM_AE_CR);
}

// Caller holds the state's lock.
KAPI void xfrm_replay_notify(struct xfrm_state *x, int event)
{
	switch (event) {
	case XFRM_AE_CR:
		// Holds an update back while both counters have moved less than replay_maxdiff since the
		// last report: with a limit of 2 and 10 reported, 11 stays quiet and 12 is sent. If an
		// earlier timeout was deferred, it is sent now as a timeout event.
		if (x->replay_maxdiff && x->replay.seq - x->preplay.seq < x->replay_maxdiff &&
		    x->replay.oseq - x->preplay.oseq < x->replay_maxdiff) {
			if (!(x->xflags & XFRM_TIME_DEFER))
				return;
			event = XFRM_AE_CE;
		}
		break;
	case XFRM_AE_CE:
		// Nothing has changed since the last report, so no event is sent. The flag makes the next
		// update go out without waiting for replay_maxdiff.
		if (!memcmp(&x->replay, &x->preplay, sizeof(x->replay))) {
			x->xflags |= XFRM_TIME_DEFER;
			return;
		}
		break;
	}
	// The snapshot becomes the base for the next comparison.
	x->preplay = x->replay;
	struct km_event c;
	c.data.aevent = (u32)event;
	c.seq = 0;
	c.pid = 0;
	c.event = XFRM_MSG_NEWAE;
	km_state_notify(x, &c);
	// mod_timer returns zero if the timer was not pending, meaning it had fired and is now running
	// again, so the deferred timeout is settled.
	if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage))
		x->xflags &= ~XFRM_TIME_DEFER;
}

// ---- the tables of both databases ----

// Zeroed buckets: up to a page from the general allocator, more from
// vmalloc.
struct hlist_head *xfrm_hash_alloc(unsigned size)
{
	if (size <= PAGE_SIZE)
		return (struct hlist_head *)kzalloc(size, GFP_KERNEL);
	auto *h = (struct hlist_head *)vmalloc(size);
	if (h)
		memset(h, 0, size);
	return h;
}

// The size must be the one given to xfrm_hash_alloc, since it decides which allocator gets the
// memory back.
void xfrm_hash_free(struct hlist_head *h, unsigned size)
{
	if (size <= PAGE_SIZE)
		kfree(h);
	else
		vfree(h);
}

// ---- boot ----

void xfrm_state_init(void)
{
	unsigned sz = 8 * sizeof(struct hlist_head);
	xfrm_state_bydst = xfrm_hash_alloc(sz);
	xfrm_state_bysrc = xfrm_hash_alloc(sz);
	xfrm_state_byspi = xfrm_hash_alloc(sz);
	if (!xfrm_state_bydst || !xfrm_state_bysrc || !xfrm_state_byspi)
		panic("XFRM: Cannot allocate bydst/bysrc/byspi hashes.");
	// Eight buckets to start with. The mask must be one less than a power of two, because the hash
	// functions select a bucket with a bitwise AND.
	xfrm_state_hmask = 7;
}
