// Routing tables as hash zones, one per prefix length in use, walked from
// the longest prefix to the shortest; their insert, delete, flush and
// dump, the choice among default routes, and /proc/net/route, read
// route by route.
#include <kavix/route.h>
#include "internal.h"
#include <net/ip.h>
#include <net/netlink.h>
#include <kavix/rtnetlink.h>
#include <kavix/netlink_abi.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <net/net_namespace.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <net/fib_zone.h>
#include <kavix/ve.h>
#include <kavix/sched.h>

// Keeps routes in three levels: a zone per prefix length, hash chains of nodes by masked
// destination, and per node a list of aliases that point at shared fib_info records. A lookup
// masks the destination for one zone after another and lets fib_semantic_match judge the aliases
// of the node it finds. Insert and delete search without fib_hash_lock and write-lock it just to
// link or unlink, so callers must keep changes from overlapping. Linking, unlinking and rehashing
// bump fib_hash_genid, by which the /proc iterator tells whether its saved pointers still hold.
struct fib_node {
	struct hlist_node fn_hash;
	struct list_head fn_alias;
	__be32 fn_key;
};

// fz_divisor is a power of two and fz_hashmask is one less, so the mask picks a bucket. fz_nent
// counts nodes, not aliases, and decides when the zone grows.
struct fn_zone {
	struct fn_zone *fz_next;
	struct hlist_head *fz_hash;
	int fz_nent;
	int fz_divisor;
	u32 fz_hashmask;
	int fz_order;
	__be32 fz_mask;
};

// One set of zones reached two ways: fn_zones by prefix length for changes, fn_zone_list in
// descending length for lookups and walks. Lengths not yet used are null in the array and absent
// from the list.
struct fn_hash {
	struct fn_zone *fn_zones[33];
	struct fn_zone *fn_zone_list;
};

// Every table's; received packets look routes up under it in softirq,
// so changes take it with bottom halves off.
static DEFINE_RWLOCK(fib_hash_lock);
// Shared by all tables, so a change in one also voids a /proc position held in another. Written
// under the write lock.
static int fib_hash_genid;
// Nodes and aliases, charged to the beancounter of whoever adds the
// route; made with the first table.
static struct kmem_cache *fn_hash_kmem;
static struct kmem_cache *fn_alias_kmem;

static u32 fz_hashfn(__be32 key, const struct fn_zone *fz)
{
	u32 h = fz->fz_order ? ntohl(key) >> (32 - fz->fz_order) : 0;
	h ^= h >> 20;
	h ^= h >> 10;
	h ^= h >> 5;
	return h & fz->fz_hashmask;
}

// Zeroed; a bucket array past a page comes as whole pages.
static struct hlist_head *fz_hash_alloc(int divisor)
{
	size_t size = (size_t)divisor * sizeof(struct hlist_head);
	auto *ht = (struct hlist_head *)fib_hash_alloc(size);
	if (ht)
		memset(ht, 0, size);
	return ht;
}

static void fz_hash_free(struct hlist_head *ht, int divisor)
{
	fib_hash_free(ht, (size_t)divisor * sizeof(struct hlist_head));
}

// Failure to grow is harmless: the old array stays in place and the chains just get longer.
static void fn_rehash_zone(struct fn_zone *fz)
{
	int new_divisor = fn_next_divisor(fz->fz_divisor);
	if (!new_divisor) {
		printk(KERN_CRIT "route: bad divisor %d!\n", fz->fz_divisor);
		return;
	}
	struct hlist_head *ht = fz_hash_alloc(new_divisor), *old = fz->fz_hash;
	if (!ht)
		return;
	int old_divisor = fz->fz_divisor;
	{
		WriteBhGuard g(&fib_hash_lock);
		fz->fz_hash = ht;
		// Must be set before the loop, as fz_hashfn reads the mask from the zone to find the new
		// bucket.
		fz->fz_hashmask = (u32)new_divisor - 1;
		fz->fz_divisor = new_divisor;
		for (int i = 0; i < old_divisor; i++) {
			struct hlist_node *node, *n;
			struct fib_node *f;
			// The safe form is needed because relinking a node overwrites its next pointer.
			hlist_for_each_entry_safe(f, node, n, &old[i], fn_hash) {
				hlist_del(&f->fn_hash);
				hlist_add_head(&f->fn_hash, &ht[fz_hashfn(f->fn_key, fz)]);
			}
		}
		fib_hash_genid++;
	}
	// Lookups reach the array through fz_hash under the read lock, so once the write lock has been
	// held and released none still uses the old one.
	fz_hash_free(old, old_divisor);
}

static struct fn_zone *fn_new_zone(struct fn_hash *table, int z)
{
	auto *fz = (struct fn_zone *)kzalloc(sizeof(struct fn_zone), GFP_KERNEL);
	if (!fz)
		return nullptr;
	// A zero-length prefix has a single possible key, so one bucket is enough.
	fz->fz_divisor = z ? 16 : 1;
	fz->fz_hashmask = (u32)fz->fz_divisor - 1;
	fz->fz_hash = fz_hash_alloc(fz->fz_divisor);
	if (!fz->fz_hash) {
		kfree(fz);
		return nullptr;
	}
	fz->fz_order = z;
	fz->fz_mask = inet_make_mask(z);
	int i;
	// Finds the nearest longer prefix in use, after which the new zone belongs. With zones 32, 24
	// and 8 present, a new 16 stops at 24 and is linked between 24 and 8. If none is longer, it
	// becomes the head.
	for (i = z + 1; i <= 32; i++)
		if (table->fn_zones[i])
			break;
	WriteBhGuard g(&fib_hash_lock);
	if (i > 32) {
		fz->fz_next = table->fn_zone_list;
		table->fn_zone_list = fz;
	} else {
		fz->fz_next = table->fn_zones[i]->fz_next;
		table->fn_zones[i]->fz_next = fz;
	}
	table->fn_zones[z] = fz;
	fib_hash_genid++;
	return fz;
}

// The key must already be masked to the zone's length. Insert looks here before making a node, so
// a key has at most one node in its zone.
static struct fib_node *fib_find_node(struct fn_zone *fz, __be32 key)
{
	struct hlist_node *node;
	struct fib_node *f;
	hlist_for_each_entry(f, node, &fz->fz_hash[fz_hashfn(key, fz)], fn_hash) {
		if (f->fn_key == key)
			return f;
	}
	return nullptr;
}

// The first alias with (tos, prio) or after which they belong: aliases
// go by TOS descending, then priority ascending.
static struct fib_alias *fib_find_alias(struct list_head *fah, u8 tos, u32 prio)
{
	if (fah) {
		struct fib_alias *fa;
		// With aliases (16,0), (8,5), (8,10), (0,0), a search for (8,7) returns (8,10), and a new
		// alias goes in front of it. Null means the new one belongs at the tail.
		list_for_each_entry(fa, fah, fa_list) {
			if (fa->fa_tos > tos)
				continue;
			if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
				return fa;
		}
	}
	return nullptr;
}

// A result of 0 or below from fib_semantic_match is final for this table, errors included; a
// positive one falls through to shorter prefixes. 1 means that no zone had a match.
KAPI int fn_hash_lookup(struct fib_table *tb, const struct flowi *flp, struct fib_result *res)
{
	struct fn_hash *t = tb->tb_data;
	ReadGuard g(&fib_hash_lock);
	for (struct fn_zone *fz = t->fn_zone_list; fz; fz = fz->fz_next) {
		__be32 k = flp->daddr & fz->fz_mask;
		struct hlist_node *node;
		struct fib_node *f;
		hlist_for_each_entry(f, node, &fz->fz_hash[fz_hashfn(k, fz)], fn_hash) {
			if (f->fn_key != k)
				continue;
			int err = fib_semantic_match(&f->fn_alias, flp, res, k, fz->fz_mask, fz->fz_order);
			if (err <= 0)
				return err;
		}
	}
	return 1;
}

// The order of the default gateway chosen last, for every table.
static int fn_hash_last_dflt = -1;

// The result owns one fib_clntref on its record. The new reference is taken before the old one is
// put, and nothing happens if the record stays the same.
static void fn_hash_choose(struct fib_result *res, struct fib_info *fi)
{
	if (res->fi != fi) {
		atomic_inc(&fi->fib_clntref);
		fib_info_put(res->fi);
		res->fi = fi;
	}
}

// Needs res->fi set. The walk tests a candidate when it meets the next one, so fi lags one behind
// and the last is tested after the loop. With gateways A and B, A is tested as order 0 on reaching
// B, then B as order 1. The first for which fib_detect_death returns 0 is chosen.
KAPI void fn_hash_select_default(struct fib_table *tb, const struct flowi *, struct fib_result *res)
{
	struct fn_zone *fz = tb->tb_data->fn_zones[0];
	if (!fz)
		return;
	int order = -1, last_idx = -1;
	struct fib_info *fi = nullptr, *last_resort = nullptr;
	ReadGuard g(&fib_hash_lock);
	struct hlist_node *node;
	struct fib_node *f;
	hlist_for_each_entry(f, node, &fz->fz_hash[0], fn_hash) {
		struct fib_alias *fa;
		list_for_each_entry(fa, &f->fn_alias, fa_list) {
			struct fib_info *next_fi = fa->fa_info;
			if (fa->fa_scope != res->scope || fa->fa_type != RTN_UNICAST)
				continue;
			// Aliases of one TOS go by ascending priority, so a greater value marks the end of the
			// equal candidates.
			if (next_fi->fib_priority > res->fi->fib_priority)
				goto walked;
			if (!next_fi->fib_nh[0].nh_gw || next_fi->fib_nh[0].nh_scope != RT_SCOPE_LINK)
				continue;
			// Replace and delete read this mark to decide whether the route cache must be flushed.
			fa->fa_state |= FA_S_ACCESSED;
			if (!fi) {
				// The first candidate has to be the record the lookup found; otherwise the result
				// is left alone.
				if (next_fi != res->fi)
					goto walked;
			} else if (!fib_detect_death(fi, order, &last_resort, &last_idx, fn_hash_last_dflt)) {
				fn_hash_choose(res, fi);
				fn_hash_last_dflt = order;
				return;
			}
			fi = next_fi;
			order++;
		}
	}
walked:
	// Order 0 here means a single candidate: there is no alternative, so the result stays and the
	// remembered choice is cleared.
	if (order <= 0 || !fi) {
		fn_hash_last_dflt = -1;
		return;
	}
	if (!fib_detect_death(fi, order, &last_resort, &last_idx, fn_hash_last_dflt)) {
		fn_hash_choose(res, fi);
		fn_hash_last_dflt = order;
		return;
	}
	// Every candidate was turned down, so fall back to the one fib_detect_death noted on the way,
	// if it noted one.
	if (last_idx >= 0 && last_resort)
		fn_hash_choose(res, last_resort);
	fn_hash_last_dflt = last_idx;
}

// Adds a route, or replaces the first alias with the same TOS and priority. The reference from
// fib_create_info passes to the alias on success and is released on the other paths. A zone made
// here stays even if the insert then fails.
KAPI int fn_hash_insert(struct fib_table *tb, struct fib_config *cfg)
{
	struct fn_hash *table = tb->tb_data;
	if (cfg->fc_dst_len > 32)
		return -EINVAL;
	struct fn_zone *fz = table->fn_zones[cfg->fc_dst_len];
	if (!fz && !(fz = fn_new_zone(table, cfg->fc_dst_len)))
		return -ENOBUFS;
	__be32 key = 0;
	if (cfg->fc_dst) {
		if (cfg->fc_dst & ~fz->fz_mask)
			return -EINVAL;
		key = cfg->fc_dst & fz->fz_mask;
	}
	int err;
	struct fib_info *fi = fib_create_info(tb->tb_net, cfg, &err);
	if (!fi)
		return err;
	// Comes before the bucket is worked out for linking, since growing the zone changes it.
	if (fn_zone_should_grow(fz->fz_nent, fz->fz_divisor, cfg->fc_dst_len))
		fn_rehash_zone(fz);
	struct fib_node *f = fib_find_node(fz, key);
	struct fib_alias *fa = f ? fib_find_alias(&f->fn_alias, cfg->fc_tos, fi->fib_priority) : nullptr;
	if (fa && fa->fa_tos == cfg->fc_tos && fa->fa_info->fib_priority == fi->fib_priority) {
		err = -EEXIST;
		if (cfg->fc_nlflags & NLM_F_EXCL)
			goto out;
		struct fib_alias *first = fa, *dup = nullptr, *last = nullptr;
		// The continue form starts after the entry it is given, so step back one to include the
		// first. The previous link may be the list head; nothing but its fa_list is used.
		fa = list_entry(fa->fa_list.prev, struct fib_alias, fa_list);
		list_for_each_entry_continue(fa, &f->fn_alias, fa_list) {
			if (fa->fa_tos != cfg->fc_tos || fa->fa_info->fib_priority != fi->fib_priority)
				break;
			last = fa;
			// Records are compared by pointer, so a duplicate shows up when fib_create_info
			// returned the record already in use.
			if (!dup && fa->fa_type == cfg->fc_type && fa->fa_scope == cfg->fc_scope && fa->fa_info == fi)
				dup = fa;
		}
		if (cfg->fc_nlflags & NLM_F_REPLACE) {
			if (dup) {
				fib_release_info(fi);
				// Replacing the first with itself is a success without change. A duplicate further
				// down is an error, as overwriting the first would leave two equal aliases.
				return dup == first ? 0 : -EEXIST;
			}
			struct fib_info *old;
			u8 state;
			{
				WriteBhGuard g(&fib_hash_lock);
				old = first->fa_info;
				first->fa_info = fi;
				first->fa_type = cfg->fc_type;
				first->fa_scope = cfg->fc_scope;
				// Keep the old mark before clearing it: the new route has not been used yet, but
				// the old one may be cached and call for a flush.
				state = first->fa_state;
				first->fa_state &= ~FA_S_ACCESSED;
				fib_hash_genid++;
			}
			fib_release_info(old);
			if (state & FA_S_ACCESSED)
				rt_cache_flush(tb->tb_net, -1);
			rtmsg_fib(RTM_NEWROUTE, key, cfg->fc_dst_len, cfg->fc_tos, cfg->fc_type, cfg->fc_scope, tb->tb_id,
				  fi, cfg, NLM_F_REPLACE);
			return 0;
		}
		if (dup)
			goto out;
		if (cfg->fc_nlflags & NLM_F_APPEND) {
			// Before the first alias past the run.
			fa = list_entry(last->fa_list.next, struct fib_alias, fa_list);
			// If the run ends the list, the next link is the head and not an alias; null then
			// selects the tail below. For a run A, B and a new C, append gives A, B, C, and
			// otherwise C goes first.
			if (&fa->fa_list == &f->fn_alias)
				fa = nullptr;
		} else {
			fa = first;
		}
	}
	// Without NLM_F_CREATE a new alias is refused, even beside an existing run.
	err = -ENOENT;
	if (!(cfg->fc_nlflags & NLM_F_CREATE))
		goto out;
	{
		err = -ENOBUFS;
		// Both allocations may sleep, so they are done before the lock is taken.
		auto *new_fa = (struct fib_alias *)kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL);
		if (!new_fa)
			goto out;
		struct fib_node *new_f = nullptr;
		if (!f) {
			new_f = (struct fib_node *)kmem_cache_zalloc(fn_hash_kmem, GFP_KERNEL);
			if (!new_f) {
				kmem_cache_free(fn_alias_kmem, new_fa);
				goto out;
			}
			INIT_LIST_HEAD(&new_f->fn_alias);
			new_f->fn_key = key;
			f = new_f;
		}
		new_fa->fa_info = fi;
		new_fa->fa_tos = cfg->fc_tos;
		new_fa->fa_type = cfg->fc_type;
		new_fa->fa_scope = cfg->fc_scope;
		{
			WriteBhGuard g(&fib_hash_lock);
			// Node and alias are linked in one locked section, so no reader meets a node without
			// aliases.
			if (new_f)
				hlist_add_head(&f->fn_hash, &fz->fz_hash[fz_hashfn(key, fz)]);
			list_add_tail(&new_fa->fa_list, fa ? &fa->fa_list : &f->fn_alias);
			fib_hash_genid++;
		}
		if (new_f)
			fz->fz_nent++;
		// Unconditional, unlike replace and delete: cached destinations may have been resolved by
		// a shorter prefix that this route now overrides.
		rt_cache_flush(tb->tb_net, -1);
		rtmsg_fib(RTM_NEWROUTE, key, cfg->fc_dst_len, cfg->fc_tos, cfg->fc_type, cfg->fc_scope, tb->tb_id, fi,
			  cfg, 0);
		return 0;
	}
out:
	fib_release_info(fi);
	return err;
}

// 0 when the request describes the record's next hops, 1 when it does
// not, -EINVAL for a malformed multipath attribute.
static int fib_nh_match(const struct fib_config *cfg, const struct fib_info *fi)
{
	// Zero fields in the request act as wildcards. An interface or gateway given outside the
	// multipath attribute is compared with the first next hop alone.
	if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
		return 1;
	if (cfg->fc_oif || cfg->fc_gw) {
		bool same = (!cfg->fc_oif || cfg->fc_oif == fi->fib_nh[0].nh_oif) &&
			    (!cfg->fc_gw || cfg->fc_gw == fi->fib_nh[0].nh_gw);
		return same ? 0 : 1;
	}
	if (!cfg->fc_mp)
		return 0;
	const struct rtnexthop *rtnh = cfg->fc_mp;
	int remaining = cfg->fc_mp_len;
	for (int i = 0; i < fi->fib_nhs; i++) {
		// The cast matters: alignment can take remaining below zero, as a last entry of 10 bytes
		// is counted as 12 and leaves -2, which would pass as huge in an unsigned comparison.
		if (remaining < (int)sizeof(*rtnh) || rtnh->rtnh_len < sizeof(*rtnh) || rtnh->rtnh_len > remaining)
			return -EINVAL;
		if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != fi->fib_nh[i].nh_oif)
			return 1;
		remaining -= RTNH_ALIGN(rtnh->rtnh_len);
		rtnh = (const struct rtnexthop *)((const char *)rtnh + RTNH_ALIGN(rtnh->rtnh_len));
	}
	return 0;
}

KAPI int fn_hash_delete(struct fib_table *tb, struct fib_config *cfg)
{
	struct fn_hash *table = tb->tb_data;
	if (cfg->fc_dst_len > 32)
		return -EINVAL;
	struct fn_zone *fz = table->fn_zones[cfg->fc_dst_len];
	if (!fz)
		return -ESRCH;
	__be32 key = 0;
	if (cfg->fc_dst) {
		if (cfg->fc_dst & ~fz->fz_mask)
			return -EINVAL;
		key = cfg->fc_dst & fz->fz_mask;
	}
	struct fib_node *f = fib_find_node(fz, key);
	// Priority 0 makes the search stop at the first alias of this TOS. If there is none it may
	// return one with a lower TOS, and the loop below ends at once with -ESRCH.
	struct fib_alias *fa = f ? fib_find_alias(&f->fn_alias, cfg->fc_tos, 0) : nullptr;
	if (!fa)
		return -ESRCH;
	struct fib_alias *found = nullptr;
	fa = list_entry(fa->fa_list.prev, struct fib_alias, fa_list);
	list_for_each_entry_continue(fa, &f->fn_alias, fa_list) {
		if (fa->fa_tos != cfg->fc_tos)
			break;
		struct fib_info *fi = fa->fa_info;
		// Unset type and protocol, and RT_SCOPE_NOWHERE as scope, match anything; the first alias
		// that fits is the one deleted.
		if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
		    (cfg->fc_scope == RT_SCOPE_NOWHERE || fa->fa_scope == cfg->fc_scope) &&
		    (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && !fib_nh_match(cfg, fi)) {
			found = fa;
			break;
		}
	}
	if (!found)
		return -ESRCH;
	fa = found;
	// Sent while the alias and its record are still valid; both may be gone after the unlinking
	// below.
	rtmsg_fib(RTM_DELROUTE, key, cfg->fc_dst_len, fa->fa_tos, fa->fa_type, fa->fa_scope, tb->tb_id, fa->fa_info,
		  cfg, 0);
	bool kill_fn = false;
	{
		WriteBhGuard g(&fib_hash_lock);
		list_del(&fa->fa_list);
		if (list_empty(&f->fn_alias)) {
			hlist_del(&f->fn_hash);
			kill_fn = true;
		}
		fib_hash_genid++;
	}
	// An alias that was never marked has no cached routes to drop, so the flush is spared.
	if (fa->fa_state & FA_S_ACCESSED)
		rt_cache_flush(tb->tb_net, -1);
	fib_release_info(fa->fa_info);
	kmem_cache_free(fn_alias_kmem, fa);
	if (kill_fn) {
		kmem_cache_free(fn_hash_kmem, f);
		fz->fz_nent--;
	}
	return 0;
}

// Removes the aliases of dead records, or with all every alias; the
// number removed.
static int fn_hash_remove(struct fn_hash *table, bool all)
{
	int found = 0;
	for (struct fn_zone *fz = table->fn_zone_list; fz; fz = fz->fz_next) {
		for (int i = fz->fz_divisor - 1; i >= 0; i--) {
			struct hlist_node *node, *n;
			struct fib_node *f;
			hlist_for_each_entry_safe(f, node, n, &fz->fz_hash[i], fn_hash) {
				struct fib_alias *fa, *fa_node;
				bool kill_f = false;
				list_for_each_entry_safe(fa, fa_node, &f->fn_alias, fa_list) {
					struct fib_info *fi = fa->fa_info;
					if (!fi || (!all && !(fi->fib_flags & RTNH_F_DEAD)))
						continue;
					{
						// Locked per alias rather than for the whole walk, so lookups can get in
						// between removals.
						WriteBhGuard g(&fib_hash_lock);
						list_del(&fa->fa_list);
						if (list_empty(&f->fn_alias)) {
							hlist_del(&f->fn_hash);
							kill_f = true;
						}
						fib_hash_genid++;
					}
					fib_release_info(fi);
					kmem_cache_free(fn_alias_kmem, fa);
					found++;
				}
				// The node is freed after its alias loop because the loop's end test still
				// compares against the list head inside the node.
				if (kill_f) {
					kmem_cache_free(fn_hash_kmem, f);
					fz->fz_nent--;
				}
			}
		}
	}
	return found;
}

KAPI int fn_hash_flush(struct fib_table *tb) { return fn_hash_remove(tb->tb_data, false); }

// Resumes across calls from counted positions: args[2] is the zone, args[3] the bucket, args[4]
// the aliases already sent from it. No pointer is kept, so changes between calls can shift what is
// skipped but leave nothing dangling.
KAPI int fn_hash_dump(struct fib_table *tb, struct sk_buff *skb, struct nl_dump_cb *cb)
{
	struct fn_hash *table = tb->tb_data;
	long s_m = cb->args[2];
	int m = 0;
	ReadGuard g(&fib_hash_lock);
	for (struct fn_zone *fz = table->fn_zone_list; fz; fz = fz->fz_next, m++) {
		if (m < s_m)
			continue;
		if (m > s_m)
			cb->args[3] = cb->args[4] = 0;
		for (long h = cb->args[3]; h < fz->fz_divisor; h++, cb->args[4] = 0) {
			cb->args[3] = h;
			long i = 0, s_i = cb->args[4];
			struct hlist_node *node;
			struct fib_node *f;
			hlist_for_each_entry(f, node, &fz->fz_hash[h], fn_hash) {
				struct fib_alias *fa;
				list_for_each_entry(fa, &f->fn_alias, fa_list) {
					if (i++ < s_i)
						continue;
					if (fib_dump_info(skb, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, RTM_NEWROUTE,
							  tb->tb_id, fa->fa_type, fa->fa_scope, f->fn_key, fz->fz_order,
							  fa->fa_tos, fa->fa_info, NLM_F_MULTI) < 0) {
						cb->args[2] = m;
						// The alias that did not fit is sent first next time. If the fourth fails,
						// i is 4 and 3 is stored, so three are skipped.
						cb->args[4] = i - 1;
						return -1;
					}
				}
			}
		}
		cb->args[3] = 0;
	}
	// Now equal to the number of zones, so a further call skips them all and adds nothing.
	cb->args[2] = m;
	return (int)skb->len;
}

KAPI struct fib_table *fib_hash_init(struct net *net, u32 id)
{
	// Tables are made under RTNL, so the first one makes the caches alone.
	if (!fn_hash_kmem)
		fn_hash_kmem = kmem_cache_create("ip_fib_hash", sizeof(struct fib_node), 0, SLAB_HWCACHE_ALIGN | SLAB_UBC,
						 nullptr);
	if (!fn_alias_kmem)
		fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(struct fib_alias), 0,
						  SLAB_HWCACHE_ALIGN | SLAB_UBC, nullptr);
	if (!fn_hash_kmem || !fn_alias_kmem)
		return nullptr;
	// Table and zone index share one allocation, so freeing tb releases both. Zeroed memory means
	// no zones yet.
	auto *tb = (struct fib_table *)kzalloc(sizeof(struct fib_table) + sizeof(struct fn_hash), GFP_KERNEL);
	if (!tb)
		return nullptr;
	tb->tb_id = id;
	tb->tb_net = net;
	tb->tb_data = (struct fn_hash *)(tb + 1);
	return tb;
}

KAPI void fib_hash_destroy(struct fib_table *tb)
{
	// Routes go first, as the walk needs the zones and their arrays. No lookup may still reach the
	// table, since the zones are freed without the lock.
	fn_hash_remove(tb->tb_data, true);
	for (int z = 0; z <= 32; z++) {
		struct fn_zone *fz = tb->tb_data->fn_zones[z];
		if (fz) {
			fz_hash_free(fz->fz_hash, fz->fz_divisor);
			kfree(fz);
		}
	}
	kfree(tb);
}

// The rules go to the environment the caller acts for: act for ve.
KAPI int init_ve_route(struct ve_struct *ve)
{
	// fib_rules_create takes its target from get_exec_env(), so the guard has to be in force
	// before the call.
	ExecEnvGuard acting(ve);
	return fib_rules_create() ? -ENOMEM : 0;
}

KAPI void fini_ve_route(struct ve_struct *ve)
{
	// fib_rules_destroy finds its rules through the same acting environment and takes RTNL itself.
	ExecEnvGuard acting(ve);
	fib_rules_destroy();
}

// ---- /proc/net/route ----

namespace {

// Where the previous read stopped: the alias at position pos (the header
// is position 0) with its node, bucket and zone, found while the tables
// stood at generation genid. Good only while nothing has changed since;
// none (fa null) before the first read and past the end.
struct fib_iter_state {
	// Stays first: the seq_file helpers are given just the size of this struct and expect their
	// part at its start.
	struct seq_net_private p;
	struct fib_table *tb;
	struct fn_zone *zone;
	int bucket;
	struct fib_node *fn;
	struct fib_alias *fa;
	loff_t pos;
	int genid;
};

// The first alias from chain link n on: in the rest of the iterator's
// bucket, then in the buckets and zones after it.
struct fib_alias *fib_iter_from(struct fib_iter_state *it, struct hlist_node *n)
{
	while (it->zone) {
		for (; n; n = n->next) {
			struct fib_node *f = hlist_entry(n, struct fib_node, fn_hash);
			if (!list_empty(&f->fn_alias)) {
				it->fn = f;
				return it->fa = list_first_entry(&f->fn_alias, struct fib_alias, fa_list);
			}
		}
		// Reached when the chain is used up. After bucket 15 of a 16-bucket zone comes bucket 0 of
		// the next zone; after the last zone, zone is null and the loop ends.
		if (++it->bucket >= it->zone->fz_divisor) {
			it->zone = it->zone->fz_next;
			it->bucket = 0;
		}
		if (it->zone)
			n = it->zone->fz_hash[it->bucket].first;
	}
	return it->fa = nullptr;
}

struct fib_alias *fib_iter_first(struct fib_iter_state *it)
{
	it->zone = it->tb->tb_data->fn_zone_list;
	it->bucket = 0;
	it->fn = nullptr;
	return fib_iter_from(it, it->zone ? it->zone->fz_hash[0].first : nullptr);
}

// Needs a current alias. Goes through the node's own aliases before moving to the next node in the
// chain.
struct fib_alias *fib_iter_next(struct fib_iter_state *it)
{
	if (it->fa->fa_list.next != &it->fn->fn_alias)
		return it->fa = list_entry(it->fa->fa_list.next, struct fib_alias, fa_list);
	return fib_iter_from(it, it->fn->fn_hash.next);
}

// The alias at position pos (from 1). A read that goes on where the last
// stopped, with the tables unchanged, steps on from there instead of
// walking every route before it again.
struct fib_alias *fib_iter_seek(struct fib_iter_state *it, struct fib_table *tb, loff_t pos)
{
	struct fib_alias *fa;
	loff_t at;
	// The generation is checked before any saved pointer is followed. The walk goes forward alone:
	// stopped at 40, a read at 41 takes one step, while one at 39 starts over.
	if (it->fa && it->tb == tb && it->genid == fib_hash_genid && pos >= it->pos) {
		fa = it->fa;
		at = it->pos;
	} else {
		it->tb = tb;
		it->genid = fib_hash_genid;
		fa = fib_iter_first(it);
		at = 1;
	}
	for (; fa && at < pos; at++)
		fa = fib_iter_next(it);
	it->pos = at;
	return fa;
}

// The hash lock is read-held from start to stop, so the aliases stay put
// while one read formats them.
void *fib_seq_start(struct seq_file *seq, loff_t *pos) __acquires_shared(fib_hash_lock)
{
	// Taken even when there turns out to be nothing to show, because seq_file calls stop after
	// start whatever start returned.
	read_lock(&fib_hash_lock);
	if (!*pos)
		return SEQ_START_TOKEN;
	struct fib_table *tb = fib_get_table(seq_file_net(seq), RT_TABLE_MAIN);
	return tb ? fib_iter_seek((struct fib_iter_state *)seq->private_, tb, *pos) : nullptr;
}

void *fib_seq_next(struct seq_file *seq, void *v, loff_t *pos) __requires_shared(fib_hash_lock)
{
	auto *it = (struct fib_iter_state *)seq->private_;
	++*pos;
	if (v == SEQ_START_TOKEN) {
		struct fib_table *tb = fib_get_table(seq_file_net(seq), RT_TABLE_MAIN);
		return tb ? fib_iter_seek(it, tb, *pos) : nullptr;
	}
	struct fib_alias *fa = fib_iter_next(it);
	// Keeps the saved position in step with the alias, so that the next start can resume here.
	it->pos = *pos;
	return fa;
}

void fib_seq_stop(struct seq_file *, void *) __releases_shared(fib_hash_lock) { read_unlock(&fib_hash_lock); }

// A /32 route through a gateway comes out as 0007: up, gateway and host.
unsigned fib_flag_trans(int type, __be32 mask, const struct fib_info *fi)
{
	unsigned flags = RTF_UP;
	if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
		flags |= RTF_REJECT;
	if (fi && fi->fib_nh[0].nh_gw)
		flags |= RTF_GATEWAY;
	if (mask == htonl(0xFFFFFFFF))
		flags |= RTF_HOST;
	return flags;
}

// Prints from the iterator, which stands at the alias passed as v. Lines are padded to 127
// characters plus a newline, so they all have the same length.
int fib_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
		return 0;
	}
	auto *it = (struct fib_iter_state *)seq->private_;
	const struct fib_alias *fa = it->fa;
	const struct fib_node *f = it->fn;
	const struct fn_zone *fz = it->zone;
	const struct fib_info *fi = fa->fa_info;
	unsigned flags = fib_flag_trans(fa->fa_type, fz->fz_mask, fi);
	char bf[128];
	if (fi)
		snprintf(bf, sizeof(bf), "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
			 fi->fib_nh[0].nh_dev ? fi->fib_nh[0].nh_dev->name : "*", f->fn_key, fi->fib_nh[0].nh_gw,
			 flags, 0, 0, fi->fib_priority, fz->fz_mask, fi->fib_advmss ? fi->fib_advmss + 40 : 0,
			 fi->fib_metrics[RTAX_WINDOW - 1], fi->fib_metrics[RTAX_RTT - 1] >> 3);
	else
		snprintf(bf, sizeof(bf), "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", f->fn_key, 0, flags, 0,
			 0, 0, fz->fz_mask, 0, 0, 0);
	seq_printf(seq, "%-127s\n", bf);
	return 0;
}

const struct seq_operations fib_seq_ops = {
	.start = fib_seq_start,
	.stop = fib_seq_stop,
	.next = fib_seq_next,
	.show = fib_seq_show,
};

int fib_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &fib_seq_ops, sizeof(struct fib_iter_state));
}

const struct file_operations fib_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_seq_open,
	.release = seq_release_net,
};

int fib_proc_net_init(struct net *net)
{
	return proc_net_fops_create(net, "route", 0444, &fib_seq_fops) ? 0 : -ENOMEM;
}

void fib_proc_net_exit(struct net *net) { proc_net_remove(net, "route"); }

// Registration runs init for the namespaces that exist and for later ones, so each gets its own
// route entry.
struct pernet_operations fib_proc_net_ops = {
	.list = {},
	.init = fib_proc_net_init,
	.exit = fib_proc_net_exit,
};

} // namespace

int fib_proc_init(void) { return register_pernet_subsys(&fib_proc_net_ops); }
void fib_proc_exit(void) { unregister_pernet_subsys(&fib_proc_net_ops); }
