// The identifier tables the System V kinds share: slots and sequence
// numbers (identifiers recur after 65536 creations in one slot), the
// highest slot, identifiers restored at a requested value, the lookups'
// stale and removed cases, the permission test, and the creation rules by
// key with a kind's own operations.
#include <gtest/gtest.h>
#include <set>
#include <vector>
#include "fake_slab.h"
#include "fake_printk.h"
#include "hosted.h"
#include "../kernel/lock_fakes.h"
#include "../../ipc/util.h"
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/workqueue.h>

namespace {
task_struct caller;
std::set<gid_t> caller_groups;
bool has_cap_ipc_owner, has_cap_ve_admin;
int rwsem_waits;
} // namespace

extern "C" {
int in_group_p(gid_t grp) { return caller_groups.count(grp) || grp == caller.egid; }
int capable(int cap)
{
	return (cap == CAP_IPC_OWNER && has_cap_ipc_owner) || (cap == CAP_VE_ADMIN && has_cap_ve_admin);
}
int overflowuid = 65534, overflowgid = 65534;
// Nothing here contends for a table's rwsem: nobody sleeps or is woken.
void schedule(void) { rwsem_waits++; }
int wake_up_process(struct task_struct *) { return rwsem_waits++, 0; }
void __put_task_struct(struct task_struct *) {}
int cond_resched(void) { return 0; }
// IPC_SET records are not read here.
unsigned long copy_from_user(void *, const void *, unsigned long n) { return n; }
void *ub_vmalloc(unsigned long size) { return kmalloc(size, 0); }
void vfree(void *p) { kfree(p); }
int schedule_work(struct work_struct *work)
{
	work->func(work);
	return 1;
}
// The /proc listings are never opened here.
void *__seq_open_private(struct file *, const struct seq_operations *, int) { return nullptr; }
int seq_release_private(struct inode *, struct file *) { return 0; }
void kref_get(struct kref *) {}
int kref_put(struct kref *, void (*)(struct kref *)) { return 0; }
void free_ipc_ns(struct kref *) {}
void sem_init(void) {}
void msg_init(void) {}
void shm_init(void) {}
}

namespace {

struct Obj {
	kern_ipc_perm perm;
	int size;
};

struct Table : ::testing::Test {
	ipc_ids ids;
	std::vector<Obj *> made;
	void SetUp() override
	{
		caller = task_struct{};
		caller.euid = 100;
		caller.egid = 200;
		caller_groups.clear();
		has_cap_ipc_owner = has_cap_ve_admin = false;
		fakes::set_current(&caller, 0);
		ipc_init_ids(&ids);
	}
	void TearDown() override
	{
		for (Obj *o : made)
			ipc_rcu_putref(o);
		fakeslab::run_rcu();
		idr_destroy(&ids.map);
		EXPECT_EQ(fakes::spin_depth, 0);
	}
	// A new object in the lowest free slot (or the requested one): its
	// slot, or the error.
	int add(int limit = IPCMNI, int requested = -1, key_t key = 0)
	{
		Obj *o = (Obj *)ipc_rcu_alloc(sizeof(Obj));
		o->perm.key = key;
		o->perm.mode = 0600;
		idr_pre_get(&ids.map, 0);
		int slot = ipc_addid(&ids, &o->perm, limit, requested);
		if (slot < 0) {
			ipc_rcu_putref(o);
			return slot;
		}
		o->perm.id = ipc_buildid(slot, o->perm.seq);
		ipc_unlock(&o->perm);
		made.push_back(o);
		return slot;
	}
	Obj *at(int slot) { return (Obj *)idr_find(&ids.map, slot); }
	void remove(int slot)
	{
		Obj *o = at(slot);
		ipc_lock_by_ptr(&o->perm);
		ipc_rmid(&ids, &o->perm);
		ipc_unlock(&o->perm);
	}
};

TEST_F(Table, SlotsAndSequences)
{
	EXPECT_EQ(ipc_get_maxid(&ids), -1);
	EXPECT_EQ(add(), 0);
	EXPECT_EQ(add(), 1);
	EXPECT_EQ(add(), 2);
	EXPECT_EQ(at(1)->perm.id, 1 + IPCMNI * 1);
	EXPECT_EQ(at(1)->perm.cuid, 100u);
	EXPECT_EQ(at(1)->perm.gid, 200u);
	remove(1);
	EXPECT_EQ(ipc_get_maxid(&ids), 2);
	EXPECT_EQ(add(), 1); // the lowest free slot, a new sequence
	EXPECT_EQ(at(1)->perm.id, 1 + IPCMNI * 3);
	remove(2);
	remove(1);
	EXPECT_EQ(ipc_get_maxid(&ids), 0);
	EXPECT_EQ(ids.in_use, 1);
}

TEST_F(Table, SequenceWrapsAfter65536Creations)
{
	EXPECT_EQ(add(), 0);
	int first = at(0)->perm.id; // sequence 0
	remove(0);
	for (int i = 1; i < 65536; i++) {
		ASSERT_EQ(add(), 0);
		remove(0);
	}
	EXPECT_EQ(add(), 0);
	EXPECT_EQ(at(0)->perm.id, first); // the identifier recurs
	EXPECT_EQ(add(), 1);
	EXPECT_EQ(at(1)->perm.seq, 1);
}

TEST_F(Table, LimitsAndAFullTable)
{
	EXPECT_EQ(add(2), 0);
	EXPECT_EQ(add(2), 1);
	EXPECT_EQ(add(2), -ENOSPC);
	for (int i = 2; i < IPCMNI; i++)
		ASSERT_EQ(add(IPCMNI + 5), i); // limits above the slot count are the slot count
	EXPECT_EQ(add(IPCMNI + 5), -ENOSPC);
	EXPECT_EQ(ipc_get_maxid(&ids), IPCMNI - 1);
	EXPECT_EQ(add(2, 5 + IPCMNI * 9), -EEXIST); // taken; the limit does not apply to restores
}

TEST_F(Table, RequestedIdentifiers)
{
	const int want = 7 + IPCMNI * 300;
	EXPECT_EQ(add(1, want), 7);
	EXPECT_EQ(at(7)->perm.id, want);
	EXPECT_EQ(ids.seq, 0); // the table's sequence is untouched
	EXPECT_EQ(add(1, want + IPCMNI), -EEXIST); // slot 7 taken
	EXPECT_EQ(ipc_get_maxid(&ids), 7);
	EXPECT_EQ(add(), 0);
	EXPECT_EQ(at(0)->perm.seq, 0);
	EXPECT_EQ(ids.in_use, 2);
}

TEST_F(Table, LookupsByIdentifier)
{
	add();
	add();
	int id = at(1)->perm.id;
	struct {
		int id;
		long result; // 0: found
	} cases[] = {
		{id, 0},
		{id + IPCMNI, -EIDRM}, // the slot's object has another sequence
		{5, -EINVAL},          // an empty slot
		{id - 1 + IPCMNI * 7, -EIDRM},
	};
	for (auto &c : cases) {
		kern_ipc_perm *p = ipc_lock_check(&ids, c.id);
		EXPECT_EQ(IS_ERR(p) ? PTR_ERR(p) : 0, c.result) << c.id;
		if (!IS_ERR(p))
			ipc_unlock(p);
	}
	// A removed object found through a stale pointer is refused.
	Obj *o = at(1);
	ipc_lock_by_ptr(&o->perm);
	ipc_rmid(&ids, &o->perm);
	ipc_unlock(&o->perm);
	EXPECT_EQ(PTR_ERR(ipc_lock(&ids, id)), -EINVAL);
	EXPECT_TRUE(o->perm.deleted);
}

TEST_F(Table, PermissionTest)
{
	struct {
		u16 mode;
		uid_t uid, cuid;
		gid_t gid, cgid;
		bool in_group, cap;
		short flag;
		int result;
	} cases[] = {
		{0600, 100, 1, 5, 5, false, false, 0444, 0},  // owner reads
		{0600, 1, 100, 5, 5, false, false, 0222, 0},  // creator writes
		{0600, 1, 1, 5, 5, false, false, 0444, -1},   // others get nothing
		{0640, 1, 1, 200, 5, false, false, 0444, 0},  // group (effective gid) reads
		{0640, 1, 1, 5, 9, true, false, 0444, 0},     // group (supplementary, creator's) reads
		{0640, 1, 1, 5, 9, true, false, 0222, -1},
		{0604, 1, 1, 5, 5, false, false, 0444, 0},    // others read
		{0604, 1, 1, 5, 5, false, false, 0666, -1},   // read and write: write missing
		{0400, 100, 1, 5, 5, false, false, 0666, -1},
		{0000, 1, 1, 5, 5, false, true, 0666, 0},     // CAP_IPC_OWNER overrides
		{0000, 1, 1, 5, 5, false, false, 0, 0},       // nothing asked
		{0060, 100, 1, 200, 5, false, false, 0444, -1}, // the owner's bits decide, not the group's
		{0666, 1, 1, 5, 5, false, false, 0111, -1},   // execute is asked separately
	};
	for (auto &c : cases) {
		kern_ipc_perm p{};
		p.mode = c.mode;
		p.uid = c.uid;
		p.cuid = c.cuid;
		p.gid = c.gid;
		p.cgid = c.cgid;
		caller_groups.clear();
		if (c.in_group)
			caller_groups.insert(9);
		has_cap_ipc_owner = c.cap;
		EXPECT_EQ(ipcperms(&p, c.flag), c.result) << std::oct << c.mode << " " << c.flag;
	}
	kern_ipc_perm p{};
	p.uid = 1;
	p.cuid = 100;
	EXPECT_TRUE(ipc_owner_or_admin(&p));
	p.cuid = 2;
	EXPECT_FALSE(ipc_owner_or_admin(&p));
	has_cap_ve_admin = true;
	EXPECT_TRUE(ipc_owner_or_admin(&p));
}

// A kind whose objects have a size that later gets may not exceed, and
// whose creation can find the map's spare layers taken once.
Table *kind_table;
int creates, eagain_once;
int kind_create(ipc_namespace *, ipc_params *params)
{
	creates++;
	if (eagain_once) {
		eagain_once--;
		return -EAGAIN;
	}
	Obj *o = (Obj *)ipc_rcu_alloc(sizeof(Obj));
	o->perm.key = params->key;
	o->perm.mode = (u16)(params->flg & 0777);
	o->size = (int)params->u.size;
	int slot = ipc_addid(&kind_table->ids, &o->perm, IPCMNI, params->requested_id);
	if (slot < 0) {
		ipc_rcu_putref(o);
		return slot;
	}
	o->perm.id = ipc_buildid(slot, o->perm.seq);
	ipc_unlock(&o->perm);
	kind_table->made.push_back(o);
	return o->perm.id;
}
int kind_associate(kern_ipc_perm *, int) { return 0; }
int kind_more_checks(kern_ipc_perm *p, ipc_params *params)
{
	return container_of(p, Obj, perm)->size < (int)params->u.size ? -EINVAL : 0;
}
const ipc_ops kind_ops = {kind_create, kind_associate, kind_more_checks};

TEST_F(Table, CreationByKey)
{
	kind_table = this;
	creates = eagain_once = 0;
	auto get = [&](key_t key, int flg, size_t size = 1) {
		ipc_params p{};
		p.key = key;
		p.flg = flg;
		p.u.size = size;
		p.requested_id = -1;
		return ipcget(nullptr, &ids, &kind_ops, &p);
	};
	int a = get(IPC_PRIVATE, 0600), b = get(IPC_PRIVATE, 0600);
	EXPECT_TRUE(a >= 0 && b >= 0 && a != b); // key 0 always creates
	struct {
		key_t key;
		int flg;
		size_t size;
		int result; // -1: the identifier of key 42
	} cases[] = {
		{42, 0600, 1, -ENOENT},
		{42, IPC_EXCL | 0600, 1, -ENOENT},          // IPC_EXCL alone: no effect
		{42, IPC_CREAT | 0600, 4, -1},               // made
		{42, IPC_CREAT | 0600, 4, -1},               // found
		{42, 0, 2, -1},
		{42, IPC_EXCL, 4, -1},
		{42, IPC_CREAT | IPC_EXCL | 0600, 1, -EEXIST},
		{42, 0, 5, -EINVAL},                         // the kind's check: too large
		{42, 0444, 1, -1},                           // the owner may read
	};
	int id42 = -2;
	for (auto &c : cases) {
		int r = get(c.key, c.flg, c.size);
		if (c.result == -1) {
			if (id42 == -2)
				id42 = r;
			EXPECT_EQ(r, id42) << c.flg;
		} else {
			EXPECT_EQ(r, c.result) << c.flg;
		}
	}
	EXPECT_GE(id42, 0);
	EXPECT_EQ(creates, 3);
	// Someone else's object with no access for others.
	caller.euid = 7;
	caller.egid = 7;
	EXPECT_EQ(get(42, 0444), -EACCES);
	EXPECT_EQ(get(42, 0), id42); // nothing asked, nothing refused
	// A creation that finds the spare layers gone is retried.
	eagain_once = 1;
	EXPECT_GE(get(43, IPC_CREAT | 0600), 0);
	EXPECT_EQ(creates, 5);
	eagain_once = 1;
	EXPECT_GE(get(IPC_PRIVATE, 0600), 0);
	EXPECT_EQ(creates, 7);
	EXPECT_EQ(rwsem_waits, 0);
}

TEST_F(Table, PermissionRecords)
{
	kern_ipc_perm p{};
	p.key = 0x1234;
	p.uid = 70000;
	p.gid = 5;
	p.cuid = 6;
	p.cgid = 80000;
	p.mode = 01640;
	p.seq = 3;
	ipc64_perm p64;
	kernel_to_ipc64_perm(&p, &p64);
	EXPECT_EQ(p64.uid, 70000u);
	EXPECT_EQ(p64.mode, 01640);
	EXPECT_EQ(p64.seq, 3);
	ipc_perm old;
	ipc64_perm_to_ipc_perm(&p64, &old);
	EXPECT_EQ(old.key, 0x1234);
	EXPECT_EQ(old.uid, 65534); // above 65535: the overflow id
	EXPECT_EQ(old.gid, 5);
	EXPECT_EQ(old.cuid, 6);
	EXPECT_EQ(old.cgid, 65534);
	EXPECT_EQ(old.mode, 01640);
	int cmd = IPC_STAT | IPC_64;
	EXPECT_EQ(ipc_parse_version(&cmd), IPC_64);
	EXPECT_EQ(cmd, IPC_STAT);
	EXPECT_EQ(ipc_parse_version(&cmd), IPC_OLD);
}

} // namespace
