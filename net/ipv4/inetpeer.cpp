// The peer store: one AVL tree of records keyed by remote address, read
// under a reader/writer lock, and a list of the records nobody refers to,
// oldest first, from which a timer reclaims by age and a full store by
// count. Lookups keep the path they walked so that insertion and removal
// can rebalance bottom-up without parent pointers.
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/route.h>
#include <kavix/jiffies.h>
#include <kavix/kernel.h>
#include <kavix/mm.h>
#include <kavix/random.h>
#include <kavix/slab.h>
#include <kavix/spinlock.h>
#include <kavix/timer.h>
#include <kavix/ve.h>
#include <net/net_namespace.h>
#include <asm/bug.h>

int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;
int inet_peer_gc_mintime = 10 * HZ;
int inet_peer_gc_maxtime = 120 * HZ;

namespace {

constexpr int PEER_MAXDEPTH = 40;

struct kmem_cache *peer_cachep;
// Stands for every missing child: height 0, so the balance arithmetic
// needs no null tests.
struct inet_peer peer_fake_node = {&peer_fake_node, &peer_fake_node, 0, 0, 0, {}, 0, ATOMIC_INIT(0), ATOMIC_INIT(0), 0, 0};
struct inet_peer *const peer_avl_empty = &peer_fake_node;

DEFINE_RWLOCK(peer_pool_lock);
struct inet_peer *peer_root = peer_avl_empty;
int peer_total;

DEFINE_SPINLOCK(inet_peer_unused_lock);
LIST_HEAD(unused_peers);

DEFINE_SPINLOCK(inet_peer_idlock);
DEFINE_SPINLOCK(ip_fb_id_lock);
u32 ip_fallback_id;

struct timer_list peer_periodic_timer;

// The links walked from the root: each entry is the field that points at
// the next node down.
struct peer_path {
	struct inet_peer **link[PEER_MAXDEPTH + 1];
	int depth;

	void push(struct inet_peer **l)
	{
		BUG_ON(depth > PEER_MAXDEPTH);
		link[depth++] = l;
	}
};

// Addresses compare as the stored word, byte order and all, then the
// environments by address: the order only has to be total.
bool peer_before(__be32 addr, const struct ve_struct *ve, const struct inet_peer *u)
{
	if ((u32)addr != (u32)u->addr)
		return (u32)addr < (u32)u->addr;
	return (unsigned long)ve < (unsigned long)u->owner_env;
}

struct inet_peer *lookup(__be32 addr, const struct ve_struct *ve, struct peer_path *path)
{
	struct inet_peer **l = &peer_root;
	for (;;) {
		if (path)
			path->push(l);
		struct inet_peer *u = *l;
		if (u == peer_avl_empty)
			return nullptr;
		if ((u32)addr == (u32)u->addr && ve == u->owner_env)
			return u;
		l = peer_before(addr, ve, u) ? &u->left : &u->right;
	}
}

u16 height_of(const struct inet_peer *a, const struct inet_peer *b)
{
	return (u16)((a->height > b->height ? a->height : b->height) + 1);
}

// Walks the path from its deepest link up, restoring the height rule at
// each node: children's heights differ by at most one.
void rebalance(struct peer_path *path)
{
	while (path->depth > 0) {
		struct inet_peer **nodep = path->link[--path->depth];
		struct inet_peer *node = *nodep;
		struct inet_peer *l = node->left, *r = node->right;
		u16 lh = l->height, rh = r->height;
		if (lh > rh + 1) {
			struct inet_peer *ll = l->left, *lr = l->right;
			if (lr->height <= ll->height) {
				node->left = lr;
				node->height = (u16)(lr->height + 1);
				l->right = node;
				l->height = (u16)(node->height + 1);
				*nodep = l;
			} else {
				node->left = lr->right;
				node->height = (u16)(rh + 1);
				l->right = lr->left;
				l->height = (u16)(rh + 1);
				lr->left = l;
				lr->right = node;
				lr->height = (u16)(rh + 2);
				*nodep = lr;
			}
		} else if (rh > lh + 1) {
			struct inet_peer *rr = r->right, *rl = r->left;
			if (rl->height <= rr->height) {
				node->right = rl;
				node->height = (u16)(rl->height + 1);
				r->left = node;
				r->height = (u16)(node->height + 1);
				*nodep = r;
			} else {
				node->right = rl->left;
				node->height = (u16)(lh + 1);
				r->left = rl->right;
				r->height = (u16)(lh + 1);
				rl->left = node;
				rl->right = r;
				rl->height = (u16)(lh + 2);
				*nodep = rl;
			}
		} else {
			node->height = height_of(l, r);
		}
	}
}

void unlink_from_unused(struct inet_peer *p)
{
	spin_lock_bh(&inet_peer_unused_lock);
	if (!list_empty(&p->unused_link))
		list_del_init(&p->unused_link);
	spin_unlock_bh(&inet_peer_unused_lock);
}

// Takes the record out of the tree when the caller's reference is the
// only one; a record someone found again meanwhile just loses it.
void unlink_from_pool(struct inet_peer *p)
{
	bool removed = false;
	write_lock_bh(&peer_pool_lock);
	if (atomic_read(&p->refcount) == 1) {
		struct peer_path path;
		path.depth = 0;
		struct inet_peer *found = lookup(p->addr, p->owner_env, &path);
		BUG_ON(found != p);
		int at = path.depth - 1; // the link that points at p
		if (p->left == peer_avl_empty) {
			*path.link[at] = p->right;
			path.depth--;
		} else {
			// p's place goes to the rightmost node t of its left
			// subtree: larger than all that stays left of it.
			struct inet_peer **l = &p->left;
			path.push(l);
			while ((*l)->right != peer_avl_empty) {
				l = &(*l)->right;
				path.push(l);
			}
			struct inet_peer *t = *l;
			*l = t->left;
			path.depth--;
			t->left = p->left;
			t->right = p->right;
			t->height = p->height;
			*path.link[at] = t;
			// The walk went through p's left link, which is t's now.
			if (at + 1 < path.depth)
				path.link[at + 1] = &t->left;
		}
		rebalance(&path);
		peer_total--;
		removed = true;
	}
	write_unlock_bh(&peer_pool_lock);
	if (removed)
		kmem_cache_free(peer_cachep, p);
	else
		inet_putpeer(p);
}

// Reclaims the oldest unused record when it has been unused for ttl:
// 0 when one went, -1 otherwise.
int cleanup_once(unsigned long ttl)
{
	spin_lock_bh(&inet_peer_unused_lock);
	if (list_empty(&unused_peers)) {
		spin_unlock_bh(&inet_peer_unused_lock);
		return -1;
	}
	struct inet_peer *p = list_first_entry(&unused_peers, struct inet_peer, unused_link);
	if (jiffies - p->unused_since < ttl) {
		spin_unlock_bh(&inet_peer_unused_lock);
		return -1;
	}
	list_del_init(&p->unused_link);
	atomic_inc(&p->refcount);
	spin_unlock_bh(&inet_peer_unused_lock);
	unlink_from_pool(p);
	return 0;
}

// A fuller store expires records sooner and is looked at more often:
// max - (max - min) scaled by how full it is, in whole seconds.
unsigned long scaled(int min, int max, int total)
{
	if (total >= inet_peer_threshold)
		return (unsigned long)min;
	return (unsigned long)(max - (max - min) / HZ * total / inet_peer_threshold * HZ);
}

void peer_check_expire(unsigned long)
{
	unsigned long ttl = scaled(inet_peer_minttl, inet_peer_maxttl, peer_total);
	unsigned long start = jiffies;
	// Never more than a tick's worth at once: the timer runs in a softirq.
	while (!cleanup_once(ttl) && jiffies == start) {
	}
	mod_timer(&peer_periodic_timer, jiffies + scaled(inet_peer_gc_mintime, inet_peer_gc_maxtime, peer_total));
}

void ip_select_fb_ident(struct iphdr *iph)
{
	spin_lock_bh(&ip_fb_id_lock);
	u32 salt = secure_ip_id(ip_fallback_id ^ (u32)iph->daddr);
	iph->id = htons((u16)salt);
	ip_fallback_id = salt;
	spin_unlock_bh(&ip_fb_id_lock);
}

} // namespace

KAPI void inet_initpeers(void)
{
	unsigned long pages = totalram_pages;
	if (pages <= 8192)
		inet_peer_threshold >>= 1;
	if (pages <= 4096)
		inet_peer_threshold >>= 1;
	if (pages <= 2048)
		inet_peer_threshold >>= 2;
	peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(struct inet_peer), 0,
					SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	setup_timer(&peer_periodic_timer, peer_check_expire, 0);
	peer_periodic_timer.expires = jiffies + get_random_int() % (unsigned)inet_peer_gc_maxtime +
				      (unsigned long)inet_peer_gc_maxtime;
	add_timer(&peer_periodic_timer);
}

KAPI struct inet_peer *inet_getpeer(__be32 addr, int create) { return inet_getpeer_env(get_ve0(), addr, create); }

KAPI struct inet_peer *inet_getpeer_env(const struct ve_struct *ve, __be32 addr, int create)
{
	struct inet_peer *p;
	{
		ReadBhGuard g(&peer_pool_lock);
		p = lookup(addr, ve, nullptr);
		if (p)
			atomic_inc(&p->refcount);
	}
	if (p) {
		unlink_from_unused(p);
		return p;
	}
	if (!create)
		return nullptr;

	struct inet_peer *n = (struct inet_peer *)kmem_cache_alloc(peer_cachep, GFP_ATOMIC);
	if (!n)
		return nullptr;
	n->addr = addr;
	n->owner_env = ve;
	atomic_set(&n->refcount, 1);
	atomic_set(&n->frag_rx_count, 0);
	n->next_ip_id = (u16)secure_ip_id((u32)addr);
	n->last_ts = 0;
	n->last_ts_time = 0;
	n->unused_since = 0;

	write_lock_bh(&peer_pool_lock);
	// Another processor may have made it meanwhile.
	struct peer_path path;
	path.depth = 0;
	p = lookup(addr, ve, &path);
	if (p) {
		atomic_inc(&p->refcount);
		write_unlock_bh(&peer_pool_lock);
		unlink_from_unused(p);
		kmem_cache_free(peer_cachep, n);
		return p;
	}
	n->left = n->right = peer_avl_empty;
	n->height = 1;
	*path.link[path.depth - 1] = n;
	rebalance(&path);
	INIT_LIST_HEAD(&n->unused_link);
	peer_total++;
	write_unlock_bh(&peer_pool_lock);

	if (peer_total >= inet_peer_threshold)
		cleanup_once(0);
	return n;
}

KAPI void inet_putpeer(struct inet_peer *p)
{
	spin_lock_bh(&inet_peer_unused_lock);
	if (atomic_dec_and_test(&p->refcount)) {
		list_add_tail(&p->unused_link, &unused_peers);
		p->unused_since = (u32)jiffies;
	}
	spin_unlock_bh(&inet_peer_unused_lock);
}

KAPI int inet_peer_count(void) { return peer_total; }

KAPI void inet_peer_collect(void)
{
	del_timer_sync(&peer_periodic_timer);
	peer_check_expire(0);
}

KAPI void rt_bind_peer(struct rtable *rt, int create)
{
	static DEFINE_SPINLOCK(rt_peer_lock);
	struct inet_peer *peer = inet_getpeer_env(rt->net ? rt->net->owner_env : get_ve0(), rt->rt_dst, create);
	spin_lock_bh(&rt_peer_lock);
	if (!rt->peer) {
		rt->peer = peer;
		peer = nullptr;
	}
	spin_unlock_bh(&rt_peer_lock);
	if (peer)
		inet_putpeer(peer);
}

KAPI void __ip_select_ident(struct iphdr *iph, struct dst_entry *dst, int more)
{
	struct rtable *rt = dst ? dst_rtable(dst) : nullptr;
	if (rt) {
		if (!rt->peer)
			rt_bind_peer(rt, 1);
		if (rt->peer) {
			spin_lock_bh(&inet_peer_idlock);
			iph->id = htons(rt->peer->next_ip_id);
			rt->peer->next_ip_id = (u16)(rt->peer->next_ip_id + 1 + more);
			spin_unlock_bh(&inet_peer_idlock);
			return;
		}
	} else {
		printk(KERN_DEBUG "rt_bind_peer(0) @%p\n", __builtin_return_address(0));
	}
	ip_select_fb_ident(iph);
}
