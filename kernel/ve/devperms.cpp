// Device permissions of environments: one hash of records keyed by
// environment, device type and number, the defaults an environment with the
// default-permissions feature falls back to, the listing file's sequence
// operations, and the host's full access installed at start-up. Writers
// serialise on devperms_hash_lock; readers walk the chains under RCU, and a
// removed record is freed after a grace period.
#include <kavix/devperms.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/fs.h>
#include <kavix/stat.h>
#include <kavix/slab.h>
#include <kavix/seq_file.h>
#include <kavix/spinlock.h>
#include <kavix/rculist.h>
#include <kavix/init.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>

struct hlist_head devperms_hash[DEVPERMS_HASH_SZ];
static DEFINE_SPINLOCK(devperms_hash_lock);

static unsigned int devperms_hashfn(u32 veid, u32 dev)
{
	return ((veid << 5) ^ (veid >> 5) ^ (dev >> 20) ^ dev) & (DEVPERMS_HASH_SZ - 1);
}

constexpr u32 CHR = S_IFCHR, BLK = S_IFBLK;

static struct devperms_struct original_perms[] = {
	{.dev = 0, .mask = 006, .type = CHR, .veid = 0},
	{.dev = 0, .mask = 016, .type = BLK, .veid = 0},
};

// Tried in this order when an environment with the feature has no record.
static const struct devperms_struct default_minor_perms[] = {
	{MKDEV(1, 3), 006, CHR | VE_USE_MASK, 0}, // null
	{MKDEV(1, 5), 006, CHR | VE_USE_MASK, 0}, // zero
	{MKDEV(1, 7), 006, CHR | VE_USE_MASK, 0}, // full
	{MKDEV(5, 0), 006, CHR | VE_USE_MASK, 0}, // tty
	{MKDEV(5, 2), 006, CHR | VE_USE_MASK, 0}, // ptmx
	{MKDEV(1, 8), 004, CHR | VE_USE_MASK, 0}, // random
	{MKDEV(1, 9), 004, CHR | VE_USE_MASK, 0}, // urandom
};
static const struct devperms_struct default_major_perms[] = {
	{MKDEV(128, 0), 006, CHR | VE_USE_MAJOR, 0}, // pseudo-terminal masters
	{MKDEV(136, 0), 006, CHR | VE_USE_MAJOR, 0}, // and slaves
	{MKDEV(2, 0), 006, CHR | VE_USE_MAJOR, 0},   // legacy masters
	{MKDEV(3, 0), 006, CHR | VE_USE_MAJOR, 0},   // and slaves
};
static const struct devperms_struct default_deny_perms = {0, 0, CHR, 0};

static bool same_device(const struct devperms_struct *p, u32 dev)
{
	return MAJOR(p->dev) == MAJOR(dev) && MINOR(p->dev) == MINOR(dev);
}

// The first record of the chain of (veid, dev) with this type.
static const struct devperms_struct *find_record(u32 veid, u32 dev, u32 type)
{
	struct hlist_node *pos;
	hlist_for_each(pos, &devperms_hash[devperms_hashfn(veid, dev)]) {
		const struct devperms_struct *p = hlist_entry(pos, struct devperms_struct, hash);
		if (p->type == type && p->veid == veid && same_device(p, dev))
			return p;
	}
	return nullptr;
}

static const struct devperms_struct *default_record(int type, u32 dev)
{
	if (type != (int)CHR)
		return &default_deny_perms;
	for (const struct devperms_struct &p : default_minor_perms)
		if (same_device(&p, dev))
			return &p;
	for (const struct devperms_struct &p : default_major_perms)
		if (MAJOR(p.dev) == MAJOR(dev))
			return &p;
	return &default_deny_perms;
}

KAPI int get_device_perms_ve(int type, dev_t dev, int access)
{
	struct ve_struct *ve = get_exec_env();
	u32 veid = ve->veid, d = (u32)dev;
	// An open for neither reading nor writing (ioctls only) still reaches
	// the device: it needs the read bit, or a deny record would pass it.
	if (!(access & (MAY_DEV_READ | MAY_DEV_WRITE | MAY_DEV_QUOTACTL)))
		access = MAY_DEV_READ;
	unsigned int required = ((access & MAY_DEV_READ) ? 004 : 0) | ((access & MAY_DEV_WRITE) ? 002 : 0) |
				((access & MAY_DEV_QUOTACTL) ? 010 : 0);
	rcu_read_lock();
	const struct devperms_struct *p = find_record(veid, d, (u32)type | VE_USE_MASK);
	if (!p)
		p = find_record(veid, MKDEV(MAJOR(d), 0), (u32)type | VE_USE_MAJOR);
	if (!p)
		p = find_record(veid, 0, (u32)type);
	if (!p && (ve->features & VE_FEATURE_DEF_PERMS))
		p = default_record(type, d);
	int ret = !p ? -ENODEV : (p->mask & required) == required ? 0 : -EACCES;
	rcu_read_unlock();
	return ret;
}

static u32 reduce_dev(unsigned type, u32 dev)
{
	switch (type & VE_USE_MASK) {
	case 0:
		return 0;
	case VE_USE_MAJOR:
		return MKDEV(MAJOR(dev), 0);
	default:
		return dev;
	}
}

KAPI int set_device_perms_ve(u32 veid, unsigned type, dev_t dev, unsigned mask)
{
	// The allocation may sleep: it comes before the lock.
	auto *fresh = (struct devperms_struct *)kmalloc(sizeof(struct devperms_struct), GFP_KERNEL);
	if (!fresh)
		return -ENOMEM;
	u32 d = reduce_dev(type, (u32)dev);
	SpinGuard guard(&devperms_hash_lock);
	struct hlist_head *chain = &devperms_hash[devperms_hashfn(veid, d)];
	struct hlist_node *pos;
	hlist_for_each(pos, chain) {
		struct devperms_struct *p = hlist_entry(pos, struct devperms_struct, hash);
		if (p->type == type && p->veid == veid && same_device(p, d)) {
			p->mask = (u8)mask;
			kfree(fresh);
			return 0;
		}
	}
	fresh->dev = d;
	fresh->mask = (u8)mask;
	fresh->type = type;
	fresh->veid = veid;
	hlist_add_head_rcu(&fresh->hash, chain);
	return 0;
}

static void free_devperms(struct rcu_head *head) { kfree(container_of(head, struct devperms_struct, rcu)); }

KAPI void clean_device_perms_ve(u32 veid)
{
	SpinGuard guard(&devperms_hash_lock);
	for (struct hlist_head &chain : devperms_hash) {
		struct hlist_node *pos = chain.first;
		while (pos) {
			struct hlist_node *next = pos->next;
			struct devperms_struct *p = hlist_entry(pos, struct devperms_struct, hash);
			if (p->veid == veid) {
				hlist_del_rcu(&p->hash);
				call_rcu(&p->rcu, free_devperms);
			}
			pos = next;
		}
	}
}

// ---- the listing ---------------------------------------------------------------------------
// Position 0 is the header, n the n-th record counting chain by chain from
// bucket 0; the private word keeps the current record's bucket.

static struct hlist_node *first_from(struct seq_file *m, long bucket)
{
	for (; bucket < DEVPERMS_HASH_SZ; bucket++) {
		if (struct hlist_node *first = rcu_dereference(devperms_hash[bucket].first)) {
			m->private_ = (void *)bucket;
			return first;
		}
	}
	return nullptr;
}

static void *devperms_seq_start(struct seq_file *m, loff_t *pos)
{
	rcu_read_lock();
	if (*pos == 0)
		return SEQ_START_TOKEN;
	struct hlist_node *node = first_from(m, 0);
	for (loff_t n = *pos - 1; node && n > 0; n--) {
		struct hlist_node *next = rcu_dereference(node->next);
		node = next ? next : first_from(m, (long)m->private_ + 1);
	}
	return node;
}

static void *devperms_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	if (v == SEQ_START_TOKEN)
		return first_from(m, 0);
	struct hlist_node *next = rcu_dereference(((struct hlist_node *)v)->next);
	return next ? next : first_from(m, (long)m->private_ + 1);
}

static void devperms_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

static int devperms_seq_show(struct seq_file *m, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(m, "Version: 2.7\n");
		return 0;
	}
	const struct devperms_struct *p = hlist_entry((struct hlist_node *)v, struct devperms_struct, hash);
	char dev[32];
	if ((p->type & VE_USE_MASK) == VE_USE_MASK)
		snprintf(dev, sizeof(dev), "%d:%d", MAJOR(p->dev), MINOR(p->dev));
	else if (p->type & VE_USE_MAJOR)
		snprintf(dev, sizeof(dev), "%d:*", MAJOR(p->dev));
	else
		snprintf(dev, sizeof(dev), "*:*");
	u32 kind = p->type & S_IFMT;
	seq_printf(m, "%10u %c %03o %s\n", p->veid, kind == CHR ? 'c' : kind == BLK ? 'b' : '?', p->mask, dev);
	return 0;
}

static const struct seq_operations devperms_seq_op = {
	.start = devperms_seq_start,
	.stop = devperms_seq_stop,
	.next = devperms_seq_next,
	.show = devperms_seq_show,
};

static int devperms_open(struct inode *, struct file *file) { return seq_open(file, &devperms_seq_op); }

const struct file_operations proc_devperms_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = devperms_open,
	.release = seq_release,
};

KAPI int __init init_devperms_hash(void)
{
	SpinGuard guard(&devperms_hash_lock);
	for (struct devperms_struct &p : original_perms)
		hlist_add_head(&p.hash, &devperms_hash[devperms_hashfn(p.veid, p.dev)]);
	return 0;
}
core_initcall(init_devperms_hash);
