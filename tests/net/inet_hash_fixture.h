// Connection hash tables small enough that unrelated sockets share chains,
// and environments with the statistics a time-wait take-over counts in:
// what the hash-table tests of both families run on.
#pragma once
#include "fake_cpu.h"
#include "fake_mib.h"
#include <net/inet_hashtables.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/ve.h>

// Supplies environments for the current task to run in and a set of tiny hash tables wired into
// one inet_hashinfo and one death row. A test calls init_tables before hashing anything, then
// enter to choose the environment that lookups see. Both structs hold pointers into themselves, so
// they must stay where they were built and not be copied.
struct Env {
	struct ve_struct ve;
	struct net net;
	struct netns_ipv4 ipv4;
	FakeMib ext, tcp;
	explicit Env(envid_t id) : ve{}, net{}, ipv4{}, ext{}, tcp{}
	{
		ve.veid = id;
		ve.ve_netns = &net;
		net.ipv4 = &ipv4;
		ext.attach(ipv4.mib_ext);
		tcp.attach(ipv4.mib_tcp);
	}
};

inline void enter(struct ve_struct *ve) { fakecpu::thread.task->ve_task_info.exec_env = ve; }

struct SmallHashTables {
	static constexpr unsigned EH = 4, BH = 8;
	struct inet_ehash_bucket ehash[EH];
	rwlock_t elocks[2];
	struct inet_bind_hashbucket bhash[BH];
	struct inet_hashinfo h {};
	struct inet_timewait_death_row row {};

	void init_tables()
	{
		for (auto &b : ehash)
			INIT_HLIST_HEAD(&b.chain), INIT_HLIST_HEAD(&b.twchain);
		for (auto &l : elocks)
			rwlock_init(&l);
		for (auto &b : bhash) {
			spin_lock_init(&b.lock);
			INIT_HLIST_HEAD(&b.chain);
		}
		h.ehash = ehash;
		h.ehash_locks = elocks;
		h.ehash_size = EH;
		// Two locks serve four chains: the mask sends slots 0 and 2 to one lock, 1 and 3 to the
		// other.
		h.ehash_locks_mask = 1;
		h.bhash = bhash;
		h.bhash_size = BH;
		rwlock_init(&h.lhash_lock);
		atomic_set(&h.lhash_users, 0);
		init_waitqueue_head(&h.lhash_wait);
		for (auto &l : h.listening_hash)
			INIT_HLIST_HEAD(&l);
		// Static, so one cache serves every fixture in the process.
		static struct kmem_cache *cache =
			kmem_cache_create("tcp_bind_bucket", sizeof(struct inet_bind_bucket), 0, 0, nullptr);
		h.bind_bucket_cachep = cache;
		spin_lock_init(&row.row_lock);
		row.cal_hand = -1;
		row.hashinfo = &h;
	}
};
