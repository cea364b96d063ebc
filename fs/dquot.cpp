// The quota core: a hashed cache of per-id records shared by all super
// blocks, the registry of quota file formats, charging and releasing of
// space and inodes, switching quota on and off, and limit warnings over
// generic netlink. Records are written back when their last user goes or at
// sync; a charge itself is arithmetic under dq_data_lock.
#include <kavix/quotaops.h>
#include <kavix/fs.h>
#include <kavix/attr.h>
#include <kavix/namei.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/blkdev.h>
#include <kavix/buffer_head.h>
#include <kavix/writeback.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/module.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/err.h>
#include <kavix/sysctl.h>
#include <kavix/swap.h>
#include <kavix/bitops.h>
#include <kavix/genetlink.h>
#include <kavix/skbuff.h>
#include <net/genetlink.h>
#include <asm/bug.h>

// Keeps usage and limit records in a hash keyed by super block, id and type, and attaches them to
// inodes so that space and inode charges can be checked against them. dqget finds or creates a
// record and has it read in; dqput drops a reference and, for the last one, writes and deactivates
// the record before parking it on a free list. The charging calls hold dqptr_sem for reading, so
// the inode's record pointers stay put, and do their sums under dq_data_lock. Attaching, dropping
// and transferring take the same semaphore for writing. Switching quota on or off, syncing, and
// the limit and info calls are serialized per super block by dqonoff_mutex.
spinlock_t dq_data_lock = __SPIN_LOCK_UNLOCKED(dq_data_lock);
struct dqstats dqstats;

namespace {

// Guards the hash, both record lists, the per-type dirty lists, the format registry and the
// dqstats counters. It is a spinlock, so paths that may sleep (reading, writing, allocating,
// loading a module) drop it first and look at the state again afterwards.
DEFINE_SPINLOCK(dq_list_lock);
// Holds every record that is in the hash, including those with no user. free_dquots holds the ones
// whose dq_count is zero, so an idle record is on both lists.
LIST_HEAD(inuse_list);
LIST_HEAD(free_dquots);
struct quota_format_type *quota_formats;
struct hlist_head *dquot_hash;
unsigned int dq_hash_bits, dq_hash_mask;
struct kmem_cache *dquot_cachep;
atomic_t warning_seq;

constexpr const char *quotatypes[] = {"user", "group", "undefined"};
const char *type_name(int type) { return quotatypes[type == USRQUOTA || type == GRPQUOTA ? type : 2]; }

// Modules to ask for when a format id is not registered. An id missing from this table fails in
// find_quota_format without a load attempt.
struct {
	int id;
	const char *name;
} constexpr module_names[] = {{QFMT_VFS_OLD, "quota_v1"}, {QFMT_VFS_V0, "quota_v2"}};

unsigned int hashfn(const struct super_block *sb, unsigned int id, int type)
{
	// The type changes the multiplier, so equal user and group ids spread differently. Adding the
	// high part folds it into the bucket number: with 9 hash bits, a tmp of 1536 has low bits of
	// zero, but 1536 + (1536 >> 9) = 1539, and 1539 & 511 gives bucket 3.
	const unsigned int tmp = (((unsigned long)sb >> 7) ^ id) * (unsigned int)(MAXQUOTAS - type);
	return (tmp + (tmp >> dq_hash_bits)) & dq_hash_mask;
}

struct dquot *find_dquot(unsigned int hashent, struct super_block *sb, unsigned int id, int type)
	__requires(dq_list_lock)
{
	for (struct hlist_node *n = dquot_hash[hashent].first; n; n = n->next) {
		struct dquot *d = hlist_entry(n, struct dquot, dq_hash);
		if (d->dq_sb == sb && d->dq_id == id && d->dq_type == type)
			return d;
	}
	return nullptr;
}

void remove_free_dquot(struct dquot *dquot) __requires(dq_list_lock)
{
	// An empty link means the record is not parked, which makes the call harmless for it. The link
	// must therefore be reset with list_del_init wherever a record leaves a list through dq_free.
	if (list_empty(&dquot->dq_free))
		return;
	list_del_init(&dquot->dq_free);
	dqstats.free_dquots--;
}

void destroy_unused(struct dquot *dquot) __requires(dq_list_lock)
{
	// The record is freed here with no write-back, so the caller must hold dq_list_lock and have
	// seen dq_count at zero. dqput has by then written and deactivated it.
	hlist_del_init(&dquot->dq_hash);
	remove_free_dquot(dquot);
	list_del(&dquot->dq_inuse);
	dqstats.allocated_dquots--;
	kmem_cache_free(dquot_cachep, dquot);
}

struct dquot *get_empty_dquot(struct super_block *sb, int type)
{
	struct dquot *dquot;
	// Retries until memory is found, so callers get no null. Both the allocation and schedule()
	// may sleep, which is why dqget calls this without dq_list_lock.
	while (!(dquot = (struct dquot *)kmem_cache_zalloc(dquot_cachep, GFP_NOFS)))
		schedule();
	mutex_init(&dquot->dq_lock);
	INIT_LIST_HEAD(&dquot->dq_free);
	INIT_LIST_HEAD(&dquot->dq_inuse);
	INIT_HLIST_NODE(&dquot->dq_hash);
	INIT_LIST_HEAD(&dquot->dq_dirty);
	init_waitqueue_head(&dquot->dq_wait_unused);
	dquot->dq_sb = sb;
	dquot->dq_type = (short)type;
	// The count of one is the caller's reference. The zeroed flags leave the record inactive, so
	// dqget will have it acquired before handing it out.
	atomic_set(&dquot->dq_count, 1);
	return dquot;
}

bool dquot_dirty(struct dquot *dquot) { return test_bit(DQ_MOD, &dquot->dq_flags); }

void clear_dquot_dirty(struct dquot *dquot) __requires(dq_list_lock)
{
	// DQ_MOD and membership of the dirty list change together under dq_list_lock. Clearing one
	// without the other would lose a write or link the record twice.
	if (test_and_clear_bit(DQ_MOD, &dquot->dq_flags))
		list_del_init(&dquot->dq_dirty);
}

struct quota_format_type *find_registered(int id, bool need_ops) __requires(dq_list_lock)
{
	for (struct quota_format_type *f = quota_formats; f; f = f->qf_next)
		if (f->qf_fmt_id == id && (!need_ops || f->qf_ops))
			return f;
	return nullptr;
}

struct quota_format_type *find_quota_format(int id)
{
	{
		// The module reference is taken before the lock is dropped, so the format cannot be
		// unregistered between being found and being pinned. The caller owns that reference and
		// gives it back with put_quota_format.
		SpinGuard g(&dq_list_lock);
		struct quota_format_type *f = find_registered(id, true);
		if (f && try_module_get(f->qf_owner))
			return f;
	}
	const char *name = nullptr;
	for (const auto &m : module_names)
		if (m.id == id)
			name = m.name;
	// request_module sleeps, so the lock is not held over it and the registry is searched again
	// afterwards. A load that succeeds without registering this id still ends in null.
	if (!name || request_module("%s", name))
		return nullptr;
	SpinGuard g(&dq_list_lock);
	struct quota_format_type *f = find_registered(id, false);
	return f && try_module_get(f->qf_owner) ? f : nullptr;
}

void put_quota_format(struct quota_format_type *fmt) { module_put(fmt->qf_owner); }

// Warnings: a message of the "VFS_DQUOT" family multicast to its own group.
enum { QUOTA_NL_C_WARNING = 1 };
enum {
	QUOTA_NL_A_QTYPE = 1,
	QUOTA_NL_A_EXCESS_ID,
	QUOTA_NL_A_WARNING,
	QUOTA_NL_A_DEV_MAJOR,
	QUOTA_NL_A_DEV_MINOR,
	QUOTA_NL_A_CAUSED_ID,
	QUOTA_NL_A_MAX = QUOTA_NL_A_CAUSED_ID,
};
// Room for one whole message: 20 bytes of netlink and generic netlink headers, four u32 attributes
// of 8 bytes each and two u64 attributes of 12 each, 20 + 32 + 24 = 76. Another attribute in
// send_warning needs a larger size here.
constexpr size_t QUOTA_NL_MSG_SIZE = 76;

struct genl_family quota_genl_family = {
	.id = GENL_ID_GENERATE,
	.hdrsize = 0,
	.name = "VFS_DQUOT",
	.version = 1,
	.maxattr = QUOTA_NL_A_MAX,
};
// Set at the end of dquot_init once the family is registered. Until then, or if registration
// failed, send_warning returns without building a message.
bool quota_genl_ready;

void send_warning(const struct dquot *dq, int warntype)
{
	if (!quota_genl_ready)
		return;
	struct sk_buff *skb = alloc_skb(QUOTA_NL_MSG_SIZE, GFP_NOFS);
	if (!skb) {
		printk(KERN_ERR "VFS: Not enough memory to send quota warning.\n");
		return;
	}
	// The shared counter gives each message its own sequence number, so a listener can notice a
	// gap.
	void *hdr = genlmsg_put(skb, 0, (u32)atomic_add_return(1, &warning_seq), &quota_genl_family, 0,
				QUOTA_NL_C_WARNING);
	if (!hdr) {
		printk(KERN_ERR "VFS: Cannot store netlink header in quota warning.\n");
		kfree_skb(skb);
		return;
	}
	const dev_t dev = dq->dq_sb->s_dev;
	if (nla_put_u32(skb, QUOTA_NL_A_QTYPE, (u32)dq->dq_type) ||
	    nla_put_value<u64>(skb, QUOTA_NL_A_EXCESS_ID, dq->dq_id) ||
	    nla_put_u32(skb, QUOTA_NL_A_WARNING, (u32)warntype) ||
	    nla_put_u32(skb, QUOTA_NL_A_DEV_MAJOR, MAJOR(dev)) || nla_put_u32(skb, QUOTA_NL_A_DEV_MINOR, MINOR(dev)) ||
	    nla_put_value<u64>(skb, QUOTA_NL_A_CAUSED_ID, current->uid)) {
		printk(KERN_ERR "VFS: Not enough space to compose quota message!\n");
		kfree_skb(skb);
		return;
	}
	genlmsg_end(skb, hdr);
	const int ret = genlmsg_multicast(skb, 0, quota_genl_family.id, GFP_NOFS);
	// -ESRCH means that nobody is listening to the group, which is normal and not logged.
	if (ret < 0 && ret != -ESRCH)
		printk(KERN_ERR "VFS: Failed to send notification message: %d\n", ret);
}

// The hard-limit and grace-over kinds are sent once per crossing.
void send_warnings(struct dquot *const *dquots, const int *warntype)
{
	for (int i = 0; i < MAXQUOTAS; i++) {
		if (!dquots[i] || warntype[i] == QUOTA_NL_NOWARN)
			continue;
		const int w = warntype[i];
		// The bit is tested and set in one step, so of two tasks hitting the same limit only one
		// sends the message. Block and inode warnings use separate bits and do not silence each
		// other. Other kinds pass through on every call.
		if ((w == QUOTA_NL_BHARDWARN || w == QUOTA_NL_BSOFTLONGWARN) &&
		    test_and_set_bit(DQ_BLKS, &dquots[i]->dq_flags))
			continue;
		if ((w == QUOTA_NL_IHARDWARN || w == QUOTA_NL_ISOFTLONGWARN) &&
		    test_and_set_bit(DQ_INODES, &dquots[i]->dq_flags))
			continue;
		send_warning(dquots[i], w);
	}
}

// Nearly every charge warns of nothing; it need not walk the records.
inline void flush_warnings(struct dquot *const *dquots, const int *warntype)
{
	static_assert(QUOTA_NL_NOWARN == 0 && MAXQUOTAS == 2);
	if (warntype[0] | warntype[1])
		send_warnings(dquots, warntype);
}

inline void mark_dirty(struct dquot *dq)
{
	if (!dq)
		return;
	// A file system with its own mark_dirty is called even for a record that is already dirty,
	// because it may have more to do than set the bit.
	int (*mark)(struct dquot *) = dq->dq_sb->dq_op->mark_dirty;
	// The generic operation does nothing for a record already dirty:
	// spare the call on every charge between two syncs.
	if (!test_bit(DQ_MOD, &dq->dq_flags) || mark != dquot_mark_dquot_dirty)
		mark(dq);
}

inline void mark_all_dirty(struct dquot *const *dquots)
{
	for (int i = 0; i < MAXQUOTAS; i++)
		mark_dirty(dquots[i]);
}

// A charge that stays within both block limits is allowed without a
// warning whatever else holds; check_bdq decides the rest.
inline int charge_check(struct dquot *dquot, u64 space, int prealloc, int *warn)
{
	const struct mem_dqblk &b = dquot->dq_dqb;
	// The lower of the limits set, less one; a limit of 0 (none) wraps
	// round to the largest value and loses the comparison.
	const u32 hard = b.dqb_bhardlimit - 1u, soft = b.dqb_bsoftlimit - 1u;
	// With a hard limit of 100 and a soft limit of 80 the values are 99 and 79, so below is 79. A
	// new total of 80 blocks gives 79 and passes here; 81 gives 80 and goes to check_bdq. With no
	// limits both are 0xffffffff and any total that fits in 32 bits passes.
	const u32 below = hard < soft ? hard : soft;
	const u64 blocks = toqb(b.dqb_curspace + space);
	// The high half is tested first, since cutting a larger total to 32 bits could make it look
	// small. A total of zero wraps to the largest value and, if a limit is set, simply takes the
	// slow path.
	if (!(u32)(blocks >> 32) && (u32)blocks - 1u <= below)
		return QUOTA_OK;
	return check_bdq(dquot, space, prealloc, warn);
}

void add_dquot_ref(struct super_block *sb, int type)
{
restart:
	spin_lock(&inode_lock);
	for (struct inode *inode : list_range<struct inode, &inode::i_sb_list>(&sb->s_inodes)) {
		// Only inodes open for writing are given records here. Others get theirs when initialize
		// is called for them.
		if (!atomic_read(&inode->i_writecount) || IS_NOQUOTA(inode))
			continue;
		const bool lacks = type < 0 ? (!inode->i_dquot[USRQUOTA] || !inode->i_dquot[GRPQUOTA])
					    : !inode->i_dquot[type];
		if (!lacks || (inode->i_state & (I_FREEING | I_WILL_FREE)))
			continue;
		// The reference keeps the inode alive once inode_lock is dropped, which has to happen
		// because initialize and iput may sleep. The list may change in that time, so the walk
		// starts again from the head instead of following a stale link.
		__iget(inode);
		spin_unlock(&inode_lock);
		sb->dq_op->initialize(inode, type);
		iput(inode);
		goto restart;
	}
	spin_unlock(&inode_lock);
}

void drop_dquot_ref(struct super_block *sb, int type)
{
	if (!sb->dq_op)
		return;
	// Records whose last reference is being taken off an inode are gathered here. Their dqput may
	// write and sleep, which is impossible under inode_lock, so it waits until both locks are
	// released.
	LIST_HEAD(dispose);
	{
		WriteSemGuard sem(&sb_dqopt(sb)->dqptr_sem);
		SpinGuard g(&inode_lock);
		for (struct inode *inode : list_range<struct inode, &inode::i_sb_list>(&sb->s_inodes)) {
			if (IS_NOQUOTA(inode))
				continue;
			for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
				if ((type != -1 && cnt != type) || !inode->i_dquot[cnt])
					continue;
				struct dquot *dquot = inode->i_dquot[cnt];
				inode->i_dquot[cnt] = nullptr;
				const int count = atomic_read(&dquot->dq_count);
				// With other references left, dqput only lowers the count and does no I/O, so it
				// can be called with inode_lock held.
				if (count > 1) {
					dqput(dquot); // not the last user: nothing to write
					continue;
				}
				if (count != 1)
					printk(KERN_WARNING "VFS: Adding dquot with dq_count %d to dispose list.\n", count);
				SpinGuard lg(&dq_list_lock);
				list_add(&dquot->dq_free, &dispose);
			}
		}
	}
	while (!list_empty(&dispose)) {
		struct dquot *dquot = list_entry(dispose.next, struct dquot, dq_free);
		// The link must be empty again before dqput, which checks that with BUG_ON and then uses
		// the same link for the free list.
		list_del_init(&dquot->dq_free);
		dqput(dquot);
	}
}

void invalidate_dquots(struct super_block *sb, int type)
{
// The type's enabled flag must already be off. dqget then hands out no new references, and dqput
// wakes the waiter below only in that state.
restart:
	spin_lock(&dq_list_lock);
	struct list_head *pos = inuse_list.next;
	while (pos != &inuse_list) {
		struct dquot *dquot = list_entry(pos, struct dquot, dq_inuse);
		pos = pos->next;
		if (dquot->dq_sb != sb || dquot->dq_type != type)
			continue;
		if (atomic_read(&dquot->dq_count)) {
			// Our own reference keeps the record from being freed during the wait, so the wait
			// ends at one, not at zero. The dqput that follows parks it, and the restarted walk
			// finds it with a count of zero and destroys it.
			atomic_inc(&dquot->dq_count);
			spin_unlock(&dq_list_lock);
			// dqput wakes us when the count falls to one with the type off.
			wait_event(dquot->dq_wait_unused, atomic_read(&dquot->dq_count) == 1);
			dqput(dquot);
			goto restart;
		}
		destroy_unused(dquot);
	}
	spin_unlock(&dq_list_lock);
}

int shrink_dqcache_memory(int nr, gfp_t)
{
	SpinGuard g(&dq_list_lock);
	// Records on this list are unused and already written back, so they can be freed with no I/O.
	// A call with nr of zero frees nothing and only reports the size.
	while (nr-- > 0 && !list_empty(&free_dquots))
		destroy_unused(list_entry(free_dquots.prev, struct dquot, dq_free));
	// The division comes first, so the figure moves in steps of a hundred records: at a pressure
	// of 100, 250 free records report 200, and fewer than 100 report 0.
	return (dqstats.free_dquots / 100) * sysctl_vfs_cache_pressure;
}

struct shrinker dqcache_shrinker = {
	.shrink = shrink_dqcache_memory,
	.seeks = 2,
};

// The inode's records, taken and released under dqptr_sem for reading; an
// inode that became a quota file meanwhile is skipped. down_read's steps
// are inline: the call, with the frame of the scheduler's section, cost
// as much as the reschedule test and the lock step themselves on every
// charge.
class ChargeGuard {
	// Kept so that the destructor releases the semaphore of the same super block the constructor
	// took it on.
	struct super_block *sb_;

public:
	explicit ChargeGuard(struct inode *inode) : sb_(inode->i_sb)
	{
		struct rw_semaphore *sem = &sb_dqopt(sb_)->dqptr_sem;
		if (need_resched())
			cond_resched();
		__down_read(sem);
	}
	~ChargeGuard() { up_read(&sb_dqopt(sb_)->dqptr_sem); }
	// A copy would release the semaphore a second time.
	ChargeGuard(const ChargeGuard &) = delete;
	ChargeGuard &operator=(const ChargeGuard &) = delete;
};

} // namespace

KAPI struct mem_dqinfo *dquot_info(struct dquot *dquot) { return &sb_dqopt(dquot->dq_sb)->info[dquot->dq_type]; }

KAPI int dquot_ignore_hardlimit(struct dquot *dquot)
{
	// CAP_SYS_RESOURCE lifts the hard limit, except under the old format with V1_DQF_RSQUASH set,
	// where the privileged task is held to it like everyone else.
	const struct mem_dqinfo *info = dquot_info(dquot);
	return capable(CAP_SYS_RESOURCE) &&
	       (info->dqi_format->qf_fmt_id != QFMT_VFS_OLD || !(info->dqi_flags & V1_DQF_RSQUASH));
}

KAPI int register_quota_format(struct quota_format_type *fmt)
{
	SpinGuard g(&dq_list_lock);
	// New formats go to the head of the list, so for equal ids the one registered last is found
	// first.
	fmt->qf_next = quota_formats;
	quota_formats = fmt;
	return 0;
}

KAPI void unregister_quota_format(struct quota_format_type *fmt)
{
	SpinGuard g(&dq_list_lock);
	for (struct quota_format_type **p = &quota_formats; *p; p = &(*p)->qf_next)
		if (*p == fmt) {
			*p = fmt->qf_next;
			return;
		}
}

KAPI void mark_info_dirty(struct super_block *sb, int type)
{
	set_bit(DQF_INFO_DIRTY_B, &sb_dqopt(sb)->info[type].dqi_flags);
}

static bool info_dirty(struct mem_dqinfo *info) { return test_bit(DQF_INFO_DIRTY_B, &info->dqi_flags); }

KAPI struct dquot *dqget(struct super_block *sb, unsigned int id, int type)
{
	if (!sb_has_quota_enabled(sb, type))
		return nullptr;
	const unsigned int hashent = hashfn(sb, id, type);
	struct dquot *empty = nullptr, *dquot;
	// The first miss drops the lock to allocate, then looks again, because another task may have
	// entered the same id meanwhile. If so, the found record is used and the spare is freed below;
	// if not, the spare goes in under the same hold of the lock, so an id is not entered twice.
	for (;;) {
		spin_lock(&dq_list_lock);
		dquot = find_dquot(hashent, sb, id, type);
		if (dquot || empty)
			break;
		spin_unlock(&dq_list_lock);
		empty = get_empty_dquot(sb, type);
	}
	if (!dquot) {
		dquot = empty;
		empty = nullptr;
		dquot->dq_id = id;
		list_add_tail(&dquot->dq_inuse, &inuse_list);
		dqstats.allocated_dquots++;
		hlist_add_head(&dquot->dq_hash, &dquot_hash[hashent]);
		dqstats.lookups++;
	} else {
		// A count of zero means the record is parked on the free list. It must leave before the
		// count rises, or the shrinker could free it while in use.
		if (!atomic_read(&dquot->dq_count))
			remove_free_dquot(dquot);
		atomic_inc(&dquot->dq_count);
		dqstats.cache_hits++;
		dqstats.lookups++;
	}
	spin_unlock(&dq_list_lock);
	if (empty)
		kmem_cache_free(dquot_cachep, empty);
	// Waits out a read of the record in progress.
	mutex_lock(&dquot->dq_lock);
	mutex_unlock(&dquot->dq_lock);
	// A new record, or one deactivated by its last dqput, has no DQ_ACTIVE and is read in here. If
	// that fails, the reference is returned and the caller gets null, just as when quota is off
	// for the type.
	if (!test_bit(DQ_ACTIVE, &dquot->dq_flags) && sb->dq_op->acquire_dquot(dquot) < 0) {
		dqput(dquot);
		return nullptr;
	}
	BUG_ON(!dquot->dq_sb);
	return dquot;
}

KAPI void dqput(struct dquot *dquot)
{
	if (!dquot)
		return;
	if (!atomic_read(&dquot->dq_count)) {
		printk("VFS: dqput: trying to free free dquot\n");
		printk("VFS: device %s, dquot of %s %d\n", dquot->dq_sb->s_id, type_name(dquot->dq_type),
		       dquot->dq_id);
		BUG();
	}
	spin_lock(&dq_list_lock);
	dqstats.drops++;
	// The lock is dropped for each write or release, so everything is tested again from the top. A
	// dirty active record with one user goes round three times: written, then released, then
	// parked with a count of zero. If someone takes a reference meanwhile, the first branch just
	// lowers the count.
	for (;;) {
		if (atomic_read(&dquot->dq_count) > 1) {
			atomic_dec(&dquot->dq_count);
			if (!sb_has_quota_enabled(dquot->dq_sb, dquot->dq_type) && atomic_read(&dquot->dq_count) == 1)
				wake_up(&dquot->dq_wait_unused);
			spin_unlock(&dq_list_lock);
			return;
		}
		if (test_bit(DQ_ACTIVE, &dquot->dq_flags) && dquot_dirty(dquot)) {
			spin_unlock(&dq_list_lock);
			// dquot_commit clears DQ_MOD before it writes, so a failing write does not keep this
			// loop going.
			dquot->dq_sb->dq_op->write_dquot(dquot);
			spin_lock(&dq_list_lock);
			continue;
		}
		clear_dquot_dirty(dquot);
		if (test_bit(DQ_ACTIVE, &dquot->dq_flags)) {
			spin_unlock(&dq_list_lock);
			dquot->dq_sb->dq_op->release_dquot(dquot);
			spin_lock(&dq_list_lock);
			continue;
		}
		break;
	}
	atomic_dec(&dquot->dq_count);
	BUG_ON(!list_empty(&dquot->dq_free));
	list_add_tail(&dquot->dq_free, &free_dquots);
	dqstats.free_dquots++;
	spin_unlock(&dq_list_lock);
}

KAPI int dquot_acquire(struct dquot *dquot)
{
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
	// dq_lock comes before dqio_mutex, in the same order as in dquot_release. dqget takes and
	// drops dq_lock to wait for a read running here.
	MutexGuard g(&dquot->dq_lock);
	MutexGuard io(&dqopt->dqio_mutex);
	if (!test_bit(DQ_READ, &dquot->dq_flags)) {
		const int ret = dqopt->ops[dquot->dq_type]->read_dqblk(dquot);
		if (ret < 0)
			return ret;
	}
	// Set as soon as the read succeeds, so if the commit below fails, a later attempt does not
	// read the record again.
	set_bit(DQ_READ, &dquot->dq_flags);
	// A record with dq_off still zero after the read is committed at once. That may change the
	// file's header as well, so a dirty header is written too, even when the commit itself failed.
	if (!test_bit(DQ_ACTIVE, &dquot->dq_flags) && !dquot->dq_off) {
		const int ret = dqopt->ops[dquot->dq_type]->commit_dqblk(dquot);
		int ret2 = 0;
		if (info_dirty(&dqopt->info[dquot->dq_type]))
			ret2 = dqopt->ops[dquot->dq_type]->write_file_info(dquot->dq_sb, dquot->dq_type);
		if (ret < 0)
			return ret;
		if (ret2 < 0)
			return ret2;
	}
	// Set only when every step has succeeded. Until then dqget treats the record as unusable and
	// the commit and sync paths do not write it.
	set_bit(DQ_ACTIVE, &dquot->dq_flags);
	return 0;
}

KAPI int dquot_commit(struct dquot *dquot)
{
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
	MutexGuard io(&dqopt->dqio_mutex);
	{
		SpinGuard g(&dq_list_lock);
		// The bit goes before the record is written, so a charge arriving during the write marks
		// it dirty again and is written next time. Clearing it afterwards would lose that charge.
		if (!test_and_clear_bit(DQ_MOD, &dquot->dq_flags))
			return 0;
		list_del_init(&dquot->dq_dirty);
	}
	if (!test_bit(DQ_ACTIVE, &dquot->dq_flags))
		return 0;
	const int ret = dqopt->ops[dquot->dq_type]->commit_dqblk(dquot);
	int ret2 = 0;
	if (info_dirty(&dqopt->info[dquot->dq_type]))
		ret2 = dqopt->ops[dquot->dq_type]->write_file_info(dquot->dq_sb, dquot->dq_type);
	return ret < 0 ? ret : ret2;
}

KAPI int dquot_release(struct dquot *dquot)
{
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);
	MutexGuard g(&dquot->dq_lock);
	// dqput released dq_list_lock before calling, so dqget may have taken a reference since. The
	// record then stays active for its new user, and dqput sees the higher count when it looks
	// again.
	if (atomic_read(&dquot->dq_count) > 1)
		return 0;
	MutexGuard io(&dqopt->dqio_mutex);
	int ret = 0, ret2 = 0;
	if (dqopt->ops[dquot->dq_type]->release_dqblk) {
		ret = dqopt->ops[dquot->dq_type]->release_dqblk(dquot);
		if (info_dirty(&dqopt->info[dquot->dq_type]))
			ret2 = dqopt->ops[dquot->dq_type]->write_file_info(dquot->dq_sb, dquot->dq_type);
	}
	clear_bit(DQ_ACTIVE, &dquot->dq_flags);
	return ret < 0 ? ret : ret2;
}

KAPI int dquot_mark_dquot_dirty(struct dquot *dquot)
{
	// Already dirty: the bit is cleared under dq_list_lock before the
	// record is read for writing, so the change made before this call is
	// in what gets written. Saves the lock on every charge.
	if (test_bit(DQ_MOD, &dquot->dq_flags))
		return 0;
	SpinGuard g(&dq_list_lock);
	// The bit is tested again under the lock because two tasks may both have found it clear. Only
	// the one that sets it links the record, so it is on the list once.
	if (!test_and_set_bit(DQ_MOD, &dquot->dq_flags))
		list_add(&dquot->dq_dirty, &dquot_info(dquot)->dqi_dirty_list);
	return 0;
}

KAPI int dquot_commit_info(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	MutexGuard io(&dqopt->dqio_mutex);
	return dqopt->ops[type]->write_file_info(sb, type);
}

KAPI int dquot_initialize(struct inode *inode, int type)
{
	if (IS_NOQUOTA(inode))
		return 0;
	WriteSemGuard sem(&sb_dqopt(inode->i_sb)->dqptr_sem);
	// Tested again because vfs_quota_on_inode sets S_NOQUOTA while holding dqptr_sem for writing,
	// and that may have happened while this task waited. The first test only spares the semaphore.
	if (IS_NOQUOTA(inode))
		return 0;
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if ((type != -1 && cnt != type) || inode->i_dquot[cnt])
			continue;
		// The slot keeps the reference dqget returns, until dquot_drop, a transfer or quota-off
		// gives it back. If dqget returns null the slot stays empty and that type is not charged.
		inode->i_dquot[cnt] = dqget(inode->i_sb, cnt == USRQUOTA ? inode->i_uid : inode->i_gid, cnt);
	}
	return 0;
}

KAPI int dquot_drop(struct inode *inode)
{
	WriteSemGuard sem(&sb_dqopt(inode->i_sb)->dqptr_sem);
	for (auto &dq : inode->i_dquot) {
		dqput(dq);
		dq = nullptr;
	}
	return 0;
}

KAPI int dquot_alloc_space(struct inode *inode, u64 number, int prealloc)
{
	if (IS_NOQUOTA(inode)) {
		inode_add_bytes(inode, (loff_t)number);
		return QUOTA_OK;
	}
	int warntype[MAXQUOTAS] = {};
	int ret = QUOTA_OK;
	ChargeGuard sem(inode);
	if (IS_NOQUOTA(inode)) {
		inode_add_bytes(inode, (loff_t)number);
		return QUOTA_OK;
	}
	// Fixed while dqptr_sem is held: read once, not again after each
	// store to a record. The two slots are spelt out rather than looped
	// over, so that an empty one costs one test.
	struct dquot *const dquots[MAXQUOTAS] = {inode->i_dquot[USRQUOTA], inode->i_dquot[GRPQUOTA]};
	struct dquot *const usr = dquots[USRQUOTA], *const grp = dquots[GRPQUOTA];
	{
		// Both records are checked before either is changed, and one hold of the lock covers
		// checks and additions. If the user has room but the group refuses, neither total nor the
		// inode's byte count moves, and no parallel charge can use up the room in between.
		SpinGuard g(&dq_data_lock);
		if (usr)
			ret = charge_check(usr, number, prealloc, &warntype[USRQUOTA]);
		if (grp && ret == QUOTA_OK)
			ret = charge_check(grp, number, prealloc, &warntype[GRPQUOTA]);
		if (ret == QUOTA_OK) {
			if (usr)
				usr->dq_dqb.dqb_curspace += number;
			if (grp)
				grp->dq_dqb.dqb_curspace += number;
			inode_add_bytes(inode, (loff_t)number);
		}
	}
	if (ret == QUOTA_OK) {
		mark_dirty(usr);
		mark_dirty(grp);
	}
	// Done after dq_data_lock is released, since sending allocates memory and may sleep. It also
	// runs for a refused charge, which is when the hard-limit warning matters.
	flush_warnings(dquots, warntype);
	return ret;
}

KAPI int dquot_alloc_inode(const struct inode *inode, unsigned long number)
{
	if (IS_NOQUOTA(inode))
		return QUOTA_OK;
	int warntype[MAXQUOTAS] = {};
	int ret = QUOTA_OK;
	struct inode *in = const_cast<struct inode *>(inode);
	ChargeGuard sem(in);
	if (IS_NOQUOTA(inode))
		return QUOTA_OK;
	{
		SpinGuard g(&dq_data_lock);
		for (int cnt = 0; cnt < MAXQUOTAS && ret == QUOTA_OK; cnt++)
			if (inode->i_dquot[cnt])
				ret = check_idq(inode->i_dquot[cnt], number, &warntype[cnt]);
		// As with space, the counts go up only after all attached records have agreed.
		if (ret == QUOTA_OK)
			for (struct dquot *dq : inode->i_dquot)
				if (dq)
					dq->dq_dqb.dqb_curinodes += (u32)number;
	}
	if (ret == QUOTA_OK)
		mark_all_dirty(inode->i_dquot);
	flush_warnings(inode->i_dquot, warntype);
	return ret;
}

KAPI int dquot_free_space(struct inode *inode, u64 number)
{
	if (IS_NOQUOTA(inode)) {
		inode_sub_bytes(inode, (loff_t)number);
		return QUOTA_OK;
	}
	ChargeGuard sem(inode);
	if (IS_NOQUOTA(inode)) {
		inode_sub_bytes(inode, (loff_t)number);
		return QUOTA_OK;
	}
	{
		SpinGuard g(&dq_data_lock);
		for (struct dquot *dq : inode->i_dquot)
			if (dq)
				dquot_decr_space(dq, number);
		inode_sub_bytes(inode, (loff_t)number);
	}
	// Releasing space is not checked against limits and cannot be refused, so the records are
	// marked dirty unconditionally.
	mark_all_dirty(inode->i_dquot);
	return QUOTA_OK;
}

KAPI int dquot_free_inode(const struct inode *inode, unsigned long number)
{
	if (IS_NOQUOTA(inode))
		return QUOTA_OK;
	struct inode *in = const_cast<struct inode *>(inode);
	ChargeGuard sem(in);
	if (IS_NOQUOTA(inode))
		return QUOTA_OK;
	{
		SpinGuard g(&dq_data_lock);
		for (struct dquot *dq : inode->i_dquot)
			if (dq)
				dquot_decr_inodes(dq, number);
	}
	mark_all_dirty(inode->i_dquot);
	return QUOTA_OK;
}

KAPI int dquot_transfer(struct inode *inode, struct iattr *iattr)
{
	const bool chuid = (iattr->ia_valid & ATTR_UID) && inode->i_uid != iattr->ia_uid;
	const bool chgid = (iattr->ia_valid & ATTR_GID) && inode->i_gid != iattr->ia_gid;
	if (IS_NOQUOTA(inode))
		return QUOTA_OK;
	WriteSemGuard sem(&sb_dqopt(inode->i_sb)->dqptr_sem);
	if (IS_NOQUOTA(inode))
		return QUOTA_OK;
	struct dquot *transfer_from[MAXQUOTAS] = {}, *transfer_to[MAXQUOTAS] = {};
	int warntype[MAXQUOTAS] = {};
	// The new owners' records are fetched before dq_data_lock is taken, because dqget may sleep
	// reading them. A type whose owner does not change, or whose dqget returned null, keeps a null
	// entry and is skipped throughout.
	if (chuid)
		transfer_to[USRQUOTA] = dqget(inode->i_sb, iattr->ia_uid, USRQUOTA);
	if (chgid)
		transfer_to[GRPQUOTA] = dqget(inode->i_sb, iattr->ia_gid, GRPQUOTA);
	int ret = QUOTA_OK;
	{
		SpinGuard g(&dq_data_lock);
		const u64 space = (u64)inode_get_bytes(inode);
		for (int cnt = 0; cnt < MAXQUOTAS && ret == QUOTA_OK; cnt++) {
			if (!transfer_to[cnt])
				continue;
			transfer_from[cnt] = inode->i_dquot[cnt];
			// The block check reports into its own variable, so a quiet result does not wipe out a
			// warning from the inode check. If both warn, the block warning is the one sent.
			int w = QUOTA_NL_NOWARN;
			if (check_idq(transfer_to[cnt], 1, &warntype[cnt]) == NO_QUOTA ||
			    check_bdq(transfer_to[cnt], space, 0, &w) == NO_QUOTA)
				ret = NO_QUOTA;
			if (w != QUOTA_NL_NOWARN)
				warntype[cnt] = w;
		}
		// Reached with ret still OK only if every new owner accepted the inode and all its space.
		// Totals and slots then change under one hold of the lock, so nothing is charged to both
		// owners or to neither.
		if (ret == QUOTA_OK) {
			for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
				if (!transfer_to[cnt])
					continue;
				if (transfer_from[cnt]) {
					dquot_decr_inodes(transfer_from[cnt], 1);
					dquot_decr_space(transfer_from[cnt], space);
				}
				transfer_to[cnt]->dq_dqb.dqb_curinodes++;
				transfer_to[cnt]->dq_dqb.dqb_curspace += space;
				inode->i_dquot[cnt] = transfer_to[cnt];
			}
		}
	}
	mark_all_dirty(transfer_from);
	mark_all_dirty(transfer_to);
	flush_warnings(transfer_to, warntype);
	// On success the inode's slot has taken over the reference to the new record, so the old one
	// is released. On refusal the inode keeps the old record and the new one is released. Null
	// entries are fine for dqput.
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		dqput(ret == QUOTA_OK ? transfer_from[cnt] : transfer_to[cnt]);
	return ret;
}

KAPI const struct dquot_operations dquot_operations = {
	.initialize = dquot_initialize,
	.drop = dquot_drop,
	.alloc_space = dquot_alloc_space,
	.alloc_inode = dquot_alloc_inode,
	.free_space = dquot_free_space,
	.free_inode = dquot_free_inode,
	.transfer = dquot_transfer,
	.write_dquot = dquot_commit,
	.acquire_dquot = dquot_acquire,
	.release_dquot = dquot_release,
	.mark_dirty = dquot_mark_dquot_dirty,
	.write_info = dquot_commit_info,
	.rename = nullptr,
};

static unsigned int type_flag(int type) { return type == USRQUOTA ? DQUOT_USR_ENABLED : DQUOT_GRP_ENABLED; }

KAPI int vfs_quota_off(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	struct inode *toputinode[MAXQUOTAS] = {};
	{
		MutexGuard g(&dqopt->dqonoff_mutex);
		for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
			if ((type != -1 && cnt != type) || !sb_has_quota_enabled(sb, cnt))
				continue;
			// The order matters: with the flag off dqget gives out nothing new, then the inodes'
			// references go, and then invalidate_dquots waits for the remaining users. Only after
			// that can the format's operations and info be torn down, since releasing a record
			// still uses them.
			dqopt->flags &= ~type_flag(cnt);
			drop_dquot_ref(sb, cnt);
			invalidate_dquots(sb, cnt);
			if (info_dirty(&dqopt->info[cnt]))
				sb->dq_op->write_info(sb, cnt);
			if (dqopt->ops[cnt]->free_file_info)
				dqopt->ops[cnt]->free_file_info(sb, cnt);
			put_quota_format(dqopt->info[cnt].dqi_format);
			toputinode[cnt] = dqopt->files[cnt];
			dqopt->files[cnt] = nullptr;
			dqopt->info[cnt].dqi_flags = 0;
			dqopt->info[cnt].dqi_igrace = 0;
			dqopt->info[cnt].dqi_bgrace = 0;
			dqopt->ops[cnt] = nullptr;
		}
	}
	// The quota data has to reach the disk before the cached pages are discarded below, so that
	// user space reading the files then sees the final contents.
	if (sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, 1);
	if (sb->s_bdev)
		sync_blockdev(sb->s_bdev);
	// The files' own flags come back under dqonoff_mutex then i_mutex, the
	// order quota-on takes them in as well.
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct inode *inode = toputinode[cnt];
		if (!inode)
			continue;
		{
			MutexGuard g(&dqopt->dqonoff_mutex);
			// dqonoff_mutex was free for a while, so the type may have been switched on again. Its
			// file must then keep the flags and is left alone.
			if (!sb_has_quota_enabled(sb, cnt)) {
				MutexGuard im(&inode->i_mutex);
				inode->i_flags &= ~(S_NOQUOTA | S_NOATIME | S_IMMUTABLE);
				truncate_inode_pages(&inode->i_data, 0);
			}
		}
		mark_inode_dirty(inode);
		// Drops the reference that igrab took when quota was switched on.
		iput(inode);
	}
	if (sb->s_bdev)
		invalidate_bdev(sb->s_bdev);
	return 0;
}

KAPI int vfs_quota_on_inode(struct inode *inode, int type, int format_id)
{
	// The format's module reference is kept on success until vfs_quota_off returns it. Every
	// failure after this point must put it back.
	struct quota_format_type *fmt = find_quota_format(format_id);
	struct super_block *sb = inode->i_sb;
	struct quota_info *dqopt = sb_dqopt(sb);
	if (!fmt)
		return -ESRCH;
	int error;
	if (!S_ISREG(inode->i_mode))
		error = -EACCES;
	else if (sb->s_flags & MS_RDONLY)
		error = -EROFS;
	else if (!sb->s_op->quota_read || !sb->s_op->quota_write)
		error = -EINVAL;
	else
		error = 0;
	if (error) {
		put_quota_format(fmt);
		return error;
	}
	// Quota file I/O goes around the page cache; it must see what user
	// space wrote through it.
	write_inode_now(inode, 1);
	if (sb->s_bdev)
		invalidate_bdev(sb->s_bdev);
	// dqonoff_mutex before the file's i_mutex, as in quota-off.
	mutex_lock(&dqopt->dqonoff_mutex);
	mutex_lock(&inode->i_mutex);
	unsigned int oldflags = 0;
	bool flags_set = false;
	if (sb_has_quota_enabled(sb, type)) {
		error = -EBUSY;
		goto out_lock;
	}
	{
		WriteSemGuard sem(&dqopt->dqptr_sem);
		// The old values are saved so a failed switch-on restores exactly those: a file that was
		// already immutable stays immutable. The change is made under dqptr_sem for writing, so no
		// charge is half way through with the old flags.
		oldflags = inode->i_flags & (S_NOATIME | S_IMMUTABLE | S_NOQUOTA);
		inode->i_flags |= S_NOQUOTA | S_NOATIME | S_IMMUTABLE;
	}
	flags_set = true;
	// Gives back any records the file already holds. With S_NOQUOTA set it gets no new ones, so
	// the quota file is not itself charged.
	sb->dq_op->drop(inode);
	error = -EIO;
	dqopt->files[type] = igrab(inode);
	if (!dqopt->files[type])
		goto out_lock;
	error = -EINVAL;
	if (!fmt->qf_ops->check_quota_file(sb, type))
		goto out_file_init;
	// read_file_info goes through these operations and fills this info, so they are set up before
	// the type is enabled. They stay out of use until the flag below is set.
	dqopt->ops[type] = fmt->qf_ops;
	dqopt->info[type].dqi_format = fmt;
	INIT_LIST_HEAD(&dqopt->info[type].dqi_dirty_list);
	mutex_lock(&dqopt->dqio_mutex);
	error = dqopt->ops[type]->read_file_info(sb, type);
	mutex_unlock(&dqopt->dqio_mutex);
	if (error < 0)
		goto out_file_init;
	mutex_unlock(&inode->i_mutex);
	// Set last, once the header has been read, because from here dqget serves the type.
	// add_dquot_ref follows, since its initialize calls would get nothing from dqget while the
	// flag was off.
	dqopt->flags |= type_flag(type);
	add_dquot_ref(sb, type);
	mutex_unlock(&dqopt->dqonoff_mutex);
	return 0;

out_file_init:
	dqopt->files[type] = nullptr;
	dqopt->ops[type] = nullptr;
	// Returns the igrab reference. The caller's own reference still keeps the inode valid for the
	// unlocking that follows.
	iput(inode);
out_lock:
	// The -EBUSY path arrives before any flag was changed, so there is nothing to restore.
	if (flags_set) {
		WriteSemGuard sem(&dqopt->dqptr_sem);
		inode->i_flags &= ~(S_NOATIME | S_NOQUOTA | S_IMMUTABLE);
		inode->i_flags |= oldflags;
	}
	mutex_unlock(&inode->i_mutex);
	mutex_unlock(&dqopt->dqonoff_mutex);
	put_quota_format(fmt);
	return error;
}

KAPI int vfs_quota_on(struct super_block *sb, int type, int format_id, char *path)
{
	struct nameidata nd;
	int error = path_lookup(path, LOOKUP_FOLLOW, &nd);
	if (error < 0)
		return error;
	// The quota file must be on the file system it accounts for, otherwise -EXDEV.
	if (nd.mnt->mnt_sb != sb)
		error = -EXDEV;
	else
		error = vfs_quota_on_inode(nd.dentry->d_inode, type, format_id);
	path_release(&nd);
	return error;
}

KAPI int vfs_quota_on_mount(struct super_block *sb, char *qf_name, int format_id, int type)
{
	struct dentry *dentry;
	{
		// lookup_one_len needs the parent directory's i_mutex held.
		MutexGuard g(&sb->s_root->d_inode->i_mutex);
		dentry = lookup_one_len(qf_name, sb->s_root, (int)strlen(qf_name));
	}
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	int error = -ENOENT;
	// The lookup can succeed with a dentry that has no inode, meaning the name does not exist;
	// that gives -ENOENT.
	if (dentry->d_inode)
		error = vfs_quota_on_inode(dentry->d_inode, type, format_id);
	dput(dentry);
	return error;
}

KAPI int vfs_quota_sync(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	MutexGuard g(&dqopt->dqonoff_mutex);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if ((type != -1 && cnt != type) || !sb_has_quota_enabled(sb, cnt))
			continue;
		spin_lock(&dq_list_lock);
		struct list_head *dirty = &dqopt->info[cnt].dqi_dirty_list;
		while (!list_empty(dirty)) {
			struct dquot *dquot = list_entry(dirty->next, struct dquot, dq_dirty);
			// A record that was never successfully acquired must not be written, so it is only
			// taken off the list.
			if (!test_bit(DQ_ACTIVE, &dquot->dq_flags)) {
				clear_dquot_dirty(dquot);
				continue;
			}
			// An active record still has a user, because dqput deactivates it before the count
			// reaches zero. It is therefore not on the free list, and raising the count is enough
			// to hold it while the lock is dropped for the write.
			atomic_inc(&dquot->dq_count);
			dqstats.lookups++;
			spin_unlock(&dq_list_lock);
			// The write takes the record off the dirty list, so reading the head again makes
			// progress and needs no saved position.
			sb->dq_op->write_dquot(dquot);
			dqput(dquot);
			spin_lock(&dq_list_lock);
		}
		spin_unlock(&dq_list_lock);
	}
	// The headers come after the records. dquot_commit already writes a dirty header along with a
	// record, so this pass catches those changed on their own.
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		if ((type == -1 || cnt == type) && sb_has_quota_enabled(sb, cnt) && info_dirty(&dqopt->info[cnt]))
			sb->dq_op->write_info(sb, cnt);
	SpinGuard lg(&dq_list_lock);
	dqstats.syncs++;
	return 0;
}

// Whether some selected type of the super block has something to write; a
// hint read without the quota locks.
KAPI bool dquot_sb_dirty(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		if ((type == -1 || cnt == type) && sb_has_quota_enabled(sb, cnt) &&
		    (info_dirty(&dqopt->info[cnt]) || !list_empty(&dqopt->info[cnt].dqi_dirty_list)))
			return true;
	return false;
}

KAPI int vfs_get_dqblk(struct super_block *sb, int type, u32 id, struct if_dqblk *di)
{
	MutexGuard g(&sb_dqopt(sb)->dqonoff_mutex);
	struct dquot *dquot = dqget(sb, id, type);
	if (!dquot)
		return -ESRCH;
	{
		// The lock makes the copy consistent: no charge can change the totals between one field
		// and the next.
		SpinGuard d(&dq_data_lock);
		const struct mem_dqblk &b = dquot->dq_dqb;
		di->dqb_bhardlimit = b.dqb_bhardlimit;
		di->dqb_bsoftlimit = b.dqb_bsoftlimit;
		di->dqb_curspace = b.dqb_curspace;
		di->dqb_ihardlimit = b.dqb_ihardlimit;
		di->dqb_isoftlimit = b.dqb_isoftlimit;
		di->dqb_curinodes = b.dqb_curinodes;
		// Sign-extended first, so the 64-bit field carries the same time value even if the
		// kernel's type is narrower.
		di->dqb_btime = (u64)(s64)b.dqb_btime;
		di->dqb_itime = (u64)(s64)b.dqb_itime;
		di->dqb_valid = QIF_ALL;
	}
	dqput(dquot);
	return 0;
}

KAPI int vfs_set_dqblk(struct super_block *sb, int type, u32 id, struct if_dqblk *di)
{
	MutexGuard g(&sb_dqopt(sb)->dqonoff_mutex);
	struct dquot *dquot = dqget(sb, id, type);
	if (!dquot)
		return -ESRCH;
	{
		SpinGuard d(&dq_data_lock);
		dquot_apply_dqblk(dquot, di);
	}
	// Only marks the record. With the generic operations it is written when its last user puts it,
	// possibly in the dqput just below, or at the next sync.
	sb->dq_op->mark_dirty(dquot);
	dqput(dquot);
	return 0;
}

KAPI int vfs_get_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii)
{
	MutexGuard g(&sb_dqopt(sb)->dqonoff_mutex);
	if (!sb_has_quota_enabled(sb, type))
		return -ESRCH;
	const struct mem_dqinfo *mi = &sb_dqopt(sb)->info[type];
	SpinGuard d(&dq_data_lock);
	ii->dqi_bgrace = mi->dqi_bgrace;
	ii->dqi_igrace = mi->dqi_igrace;
	// Only the bits in DQF_MASK are exchanged with the caller; vfs_set_dqinfo likewise leaves the
	// others as they were.
	ii->dqi_flags = (u32)(mi->dqi_flags & DQF_MASK);
	ii->dqi_valid = IIF_ALL;
	return 0;
}

KAPI int vfs_set_dqinfo(struct super_block *sb, int type, struct if_dqinfo *ii)
{
	MutexGuard g(&sb_dqopt(sb)->dqonoff_mutex);
	if (!sb_has_quota_enabled(sb, type))
		return -ESRCH;
	struct mem_dqinfo *mi = &sb_dqopt(sb)->info[type];
	{
		SpinGuard d(&dq_data_lock);
		// dqi_valid says which fields the caller filled in. The rest keep their current values.
		if (ii->dqi_valid & IIF_BGRACE)
			mi->dqi_bgrace = (u32)ii->dqi_bgrace;
		if (ii->dqi_valid & IIF_IGRACE)
			mi->dqi_igrace = (u32)ii->dqi_igrace;
		if (ii->dqi_valid & IIF_FLAGS)
			mi->dqi_flags = (mi->dqi_flags & ~(unsigned long)DQF_MASK) | (ii->dqi_flags & DQF_MASK);
	}
	mark_info_dirty(sb, type);
	sb->dq_op->write_info(sb, type);
	return 0;
}

KAPI const struct quotactl_ops vfs_quotactl_ops = {
	.quota_on = vfs_quota_on,
	.quota_off = vfs_quota_off,
	.quota_sync = vfs_quota_sync,
	.get_info = vfs_get_dqinfo,
	.set_info = vfs_set_dqinfo,
	.get_dqblk = vfs_get_dqblk,
	.set_dqblk = vfs_set_dqblk,
	.get_xstate = nullptr,
	.set_xstate = nullptr,
	.get_xquota = nullptr,
	.set_xquota = nullptr,
	.reserved = nullptr,
};

namespace {

// Read-only counters, shown straight from dqstats without taking dq_list_lock. The empty entry
// ends the table.
struct ctl_table fs_dqstats_table[] = {
	{.ctl_name = 1, .procname = "lookups", .data = &dqstats.lookups, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
	{.ctl_name = 2, .procname = "drops", .data = &dqstats.drops, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
	{.ctl_name = 3, .procname = "reads", .data = &dqstats.reads, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
	{.ctl_name = 4, .procname = "writes", .data = &dqstats.writes, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
	{.ctl_name = 5, .procname = "cache_hits", .data = &dqstats.cache_hits, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
	{.ctl_name = 6, .procname = "allocated_dquots", .data = &dqstats.allocated_dquots, .maxlen = sizeof(int),
	 .mode = 0444, .proc_handler = proc_dointvec},
	{.ctl_name = 7, .procname = "free_dquots", .data = &dqstats.free_dquots, .maxlen = sizeof(int),
	 .mode = 0444, .proc_handler = proc_dointvec},
	{.ctl_name = 8, .procname = "syncs", .data = &dqstats.syncs, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
	{},
};
struct ctl_table fs_table[] = {
	{.ctl_name = 16, .procname = "quota", .mode = 0555, .child = fs_dqstats_table},
	{},
};
struct ctl_table sys_table[] = {
	{.ctl_name = CTL_FS, .procname = "fs", .mode = 0555, .child = fs_table},
	{},
};

int __init dquot_init(void)
{
	// This system's own quota code, not the format's version.
	printk(KERN_NOTICE "VFS: Disk quotas %s\n", "orvane-1");
	register_sysctl_table(sys_table);
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no test.
	dquot_cachep = kmem_cache_create("dquot", sizeof(struct dquot), 16,
					 SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
	dquot_hash = (struct hlist_head *)__get_free_pages(GFP_ATOMIC, 0);
	if (!dquot_hash)
		panic("Cannot create dquot hash table");
	const unsigned long nr_hash = PAGE_SIZE / sizeof(struct hlist_head);
	dq_hash_bits = 0;
	// Finds the largest power of two that fits. With 4096-byte pages and 8-byte heads there are
	// 512 buckets, giving 9 bits and a mask of 511.
	while (nr_hash >> (dq_hash_bits + 1))
		dq_hash_bits++;
	dq_hash_mask = (1u << dq_hash_bits) - 1;
	for (unsigned long i = 0; i < nr_hash; i++)
		INIT_HLIST_HEAD(&dquot_hash[i]);
	printk("Dquot-cache hash table entries: %ld (order %ld, %ld bytes)\n", nr_hash, 0L, (long)PAGE_SIZE);
	register_shrinker(&dqcache_shrinker);
	if (genl_register_family(&quota_genl_family) != 0)
		printk(KERN_ERR "VFS: Failed to create quota netlink interface.\n");
	else
		quota_genl_ready = true;
	return 0;
}

} // namespace

module_init(dquot_init);
