// kref and kobject lifetimes against an allocator that reports leaks and
// bad frees, with sysfs and the helper start replaced by recorders: release
// order, names, the parent reference of a failed add, set membership,
// paths, rename, and the uevent environment.
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "tracking_alloc.h"
#include "fake_printk.h"
#include "hosted.h"
#include "stubs.h"
#include <kavix/kobject.h>
#include <kavix/kmod.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>

namespace {

// ---- sysfs recorder: directories by (parent, name) ----
std::set<std::pair<const void *, std::string>> dirs;
int dir_failures; // the next create_dir calls fail with -ENOMEM
int files_made;

const void *parent_key(struct kobject *k) { return k->parent; }

// ---- helper recorder ----
struct Call {
	std::vector<std::string> argv, envp;
};
std::vector<Call> helper_calls;

std::vector<std::string> strings(char **v)
{
	std::vector<std::string> out;
	for (; v && *v; v++)
		out.push_back(*v);
	return out;
}

} // namespace

extern "C" {
int sysfs_create_dir(struct kobject *kobj)
{
	if (dir_failures > 0) {
		dir_failures--;
		return -ENOMEM;
	}
	if (!dirs.insert({parent_key(kobj), kobject_name(kobj)}).second)
		return -EEXIST;
	kobj->sd = (struct sysfs_dirent *)kobj;
	return 0;
}
void sysfs_remove_dir(struct kobject *kobj)
{
	// An object whose creation failed can have the same key as the one that owns the name. Without
	// this test, cleaning up the failed one would erase the owner's entry, which
	// FailedAddDropsTheParentReferenceOnce checks for.
	if (kobj->sd)
		dirs.erase({parent_key(kobj), kobject_name(kobj)});
	kobj->sd = nullptr;
}
int sysfs_rename_dir(struct kobject *kobj, const char *new_name)
{
	// The old key is built from the current name, so it must go before kobject_set_name replaces
	// that name. The result of the naming, such as -ENOMEM, is handed back.
	dirs.erase({parent_key(kobj), kobject_name(kobj)});
	dirs.insert({parent_key(kobj), new_name});
	return kobject_set_name(kobj, "%s", new_name);
}
int sysfs_move_dir(struct kobject *, struct kobject *) { return 0; }
int sysfs_create_file(struct kobject *, const struct attribute *)
{
	files_made++;
	return 0;
}
struct subprocess_info *call_usermodehelper_setup(char *path, char **argv, char **envp)
{
	// Allocated with C++ new, so it stays out of the live-block count; call_usermodehelper_exec
	// deletes it, so each setup needs one exec.
	auto *info = new subprocess_info{};
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	return info;
}
int call_usermodehelper_exec(struct subprocess_info *info, int)
{
	helper_calls.push_back({strings(info->argv), strings(info->envp)});
	delete info;
	return 0;
}
}

namespace {

// A record embedding a kobject, released through its type.
struct Obj {
	struct kobject kobj;
	std::vector<std::string> *log;
};

std::vector<std::string> release_log;

// Runs when the last reference goes. The name is copied into the log before the record is freed;
// only the record is freed here, and a name left behind would show as a leak in TearDown.
void obj_release(struct kobject *k)
{
	Obj *o = container_of(k, Obj, kobj);
	release_log.push_back(kobject_name(k));
	kfree(o);
}

struct kobj_type obj_type = {.release = obj_release, .sysfs_ops = nullptr, .default_attrs = nullptr};

// The caller still has to run kobject_init before adding or putting the object. Parent and set are
// stored without taking a reference, and a null name leaves the kobject unnamed, as NamesAndPaths
// needs.
Obj *new_obj(const char *name, struct kobject *parent = nullptr, struct kset *set = nullptr)
{
	auto *o = (Obj *)kzalloc(sizeof(Obj), 0);
	o->kobj.ktype = &obj_type;
	o->kobj.parent = parent;
	o->kobj.kset = set;
	if (name)
		EXPECT_EQ(kobject_set_name(&o->kobj, "%s", name), 0);
	return o;
}

int refs(struct kobject *k) { return atomic_read(&k->kref.refcount); }

class KobjectTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		tracking::reset();
		dirs.clear();
		release_log.clear();
		helper_calls.clear();
		printk_log().clear();
		dir_failures = 0;
		// tracking::reset clears the counters but keeps the known blocks, so leaks are measured
		// against the count at the start of each test.
		live_at_start = tracking::live();
		stubs::dump_stack_calls = 0;
	}
	void TearDown() override
	{
		EXPECT_EQ(tracking::live(), live_at_start) << "leaked blocks";
		EXPECT_EQ(tracking::bad_frees(), 0) << "double or wild frees";
	}
	long live_at_start = 0;
};

int kref_released;
void count_release(struct kref *) { kref_released++; }

TEST_F(KobjectTest, KrefCountsAndWarnsOnMisuse)
{
	struct kref k;
	kref_init(&k);
	kref_get(&k);
	kref_released = 0;
	// kref_init and kref_get make the count 2: this put leaves 1 and returns 0, the next reaches
	// 0, runs the release and returns 1.
	EXPECT_EQ(kref_put(&k, count_release), 0);
	EXPECT_EQ(kref_put(&k, count_release), 1);
	EXPECT_EQ(kref_released, 1);
	// Taking a reference on a dead count, or dropping one with no release
	// or with a bare free, is reported and survived.
	kref_get(&k);
	EXPECT_EQ(kref_put(&k, nullptr), 1);
	kref_init(&k);
	kref_get(&k);
	// Two references are held, so the count stops at 1 and kfree is never run on a kref on the
	// stack. This is the third reported misuse, after the get on 0 and the null release.
	EXPECT_EQ(kref_put(&k, (void (*)(struct kref *))kfree), 0);
	EXPECT_EQ(stubs::dump_stack_calls, 3);
	EXPECT_NE(printk_log_masked().find("WARNING: at lib/kref.cpp:N kref_get()"), std::string::npos);
}

TEST_F(KobjectTest, ChildIsReleasedBeforeItsParent)
{
	Obj *parent = new_obj("a");
	kobject_init(&parent->kobj);
	ASSERT_EQ(kobject_add(&parent->kobj), 0);
	Obj *child = new_obj("b", &parent->kobj);
	kobject_init(&child->kobj);
	ASSERT_EQ(kobject_add(&child->kobj), 0);
	char *path = kobject_get_path(&child->kobj, 0);
	EXPECT_STREQ(path, "/a/b");
	kfree(path);

	// The parent's last own reference goes first; the child keeps it alive.
	kobject_del(&parent->kobj);
	kobject_put(&parent->kobj);
	EXPECT_TRUE(release_log.empty());
	kobject_del(&child->kobj);
	kobject_put(&child->kobj);
	EXPECT_EQ(release_log, (std::vector<std::string>{"b", "a"}));
}

TEST_F(KobjectTest, FailedAddDropsTheParentReferenceOnce)
{
	Obj *parent = new_obj("p");
	kobject_init(&parent->kobj);
	ASSERT_EQ(kobject_add(&parent->kobj), 0);
	Obj *first = new_obj("same", &parent->kobj);
	kobject_init(&first->kobj);
	ASSERT_EQ(kobject_add(&first->kobj), 0);
	// Includes the hold that first has on its parent. Both failed adds below must return to
	// exactly this number: higher is a leaked reference, lower a second drop.
	int before = refs(&parent->kobj);

	Obj *second = new_obj("same", &parent->kobj);
	kobject_init(&second->kobj);
	EXPECT_EQ(kobject_add(&second->kobj), -EEXIST);
	EXPECT_NE(printk_log().find("kobject_add failed for same with -EEXIST, don't try to register things with "
				    "the same name in the same directory."),
		  std::string::npos);
	EXPECT_EQ(refs(&second->kobj), 1) << "only the caller's reference is left";
	kobject_put(&second->kobj);
	EXPECT_EQ(refs(&parent->kobj), before);
	EXPECT_EQ(dirs.count({&parent->kobj, "same"}), 1u) << "the first is intact";

	// The same through a failing directory of a registered bare directory.
	dir_failures = 1;
	// The injected failure makes the directory creation return -ENOMEM; the half-made object must
	// be gone again, since the test gets no pointer to free.
	EXPECT_EQ(kobject_add_dir(&parent->kobj, "d"), nullptr);
	EXPECT_EQ(refs(&parent->kobj), before);

	kobject_unregister(&first->kobj);
	kobject_unregister(&parent->kobj);
	EXPECT_EQ(release_log, (std::vector<std::string>{"same", "same", "p"}));
}

TEST_F(KobjectTest, NamesAndPaths)
{
	Obj *o = new_obj(nullptr);
	kobject_init(&o->kobj);
	EXPECT_EQ(kobject_add(&o->kobj), 0);
	EXPECT_STREQ(kobject_name(&o->kobj), "NO_NAME");
	kobject_del(&o->kobj);
	kobject_put(&o->kobj);

	Obj *e = new_obj("");
	kobject_init(&e->kobj);
	// An empty name is refused, unlike a missing one, but the object still belongs to the caller
	// and needs its put.
	EXPECT_EQ(kobject_add(&e->kobj), -EINVAL);
	EXPECT_EQ(stubs::dump_stack_calls, 1);
	kobject_put(&e->kobj);

	// A nameless ancestor leaves no path.
	struct kobject bare = {};
	kobject_init(&bare);
	Obj *c = new_obj("c", &bare);
	EXPECT_EQ(kobject_get_path(&c->kobj, 0), nullptr);
	// This object was never initialised or added, so no put may release it: it is freed by hand,
	// the name first because its pointer lives in the record.
	kfree(c->kobj.k_name);
	kfree(c);

	// A name longer than any fixed field, and a second naming freeing the first.
	std::string longname(300, 'x');
	Obj *l = new_obj(longname.c_str());
	EXPECT_EQ(kobject_name(&l->kobj), longname);
	EXPECT_EQ(kobject_set_name(&l->kobj, "n%d", 2), 0);
	EXPECT_STREQ(kobject_name(&l->kobj), "n2");
	// The one allocation that fails is the new name's. The old name must survive, so the new one
	// has to be built before the old is freed.
	tracking::fail_next(1);
	EXPECT_EQ(kobject_set_name(&l->kobj, "x"), -ENOMEM);
	EXPECT_STREQ(kobject_name(&l->kobj), "n2");
	kobject_init(&l->kobj);
	kobject_put(&l->kobj);
}

TEST_F(KobjectTest, StaticObjectKeepsItsName)
{
	static struct kobject k;
	kobject_init(&k);
	ASSERT_EQ(kobject_set_name(&k, "static"), 0);
	long live = tracking::live();
	kobject_put(&k);
	EXPECT_EQ(tracking::live(), live) << "a kobject without release keeps its name";
	kfree(k.k_name);
	k.k_name = nullptr;
}

struct kset *make_set(const char *name, const struct kset_uevent_ops *ops = nullptr)
{
	auto *s = (struct kset *)kzalloc(sizeof(struct kset), 0);
	EXPECT_EQ(kobject_set_name(&s->kobj, "%s", name), 0);
	s->uevent_ops = ops;
	EXPECT_EQ(kset_register(s), 0);
	return s;
}

// A set's kobject has no type: it is freed by hand after its last put.
void drop_set(struct kset *s)
{
	const char *name = s->kobj.k_name;
	kset_unregister(s);
	kfree(name);
	kfree(s);
}

TEST_F(KobjectTest, SetMembersAndRename)
{
	struct kset *s = make_set("set");
	int set_refs = refs(&s->kobj);
	Obj *a = new_obj("a", nullptr, s);
	Obj *b = new_obj("b", nullptr, s);
	ASSERT_EQ(kobject_register(&a->kobj), 0);
	ASSERT_EQ(kobject_register(&b->kobj), 0);
	EXPECT_EQ(a->kobj.parent, &s->kobj) << "the set's directory is the parent";
	// Two members with two references each, one through kset and one through parent: 2 * 2 = 4.
	// The two unregistrations below must give all four back.
	EXPECT_EQ(refs(&s->kobj), set_refs + 4) << "each member holds the set and its parent";

	struct kobject *found = kset_find_obj(s, "b");
	EXPECT_EQ(found, &b->kobj);
	kobject_put(found);
	EXPECT_EQ(kset_find_obj(s, "nosuch"), nullptr);

	int brefs = refs(&b->kobj);
	EXPECT_EQ(kobject_rename(&b->kobj, "a"), -EINVAL);
	EXPECT_NE(printk_log().find("kobject 'b' cannot be renamed to 'a' as 'a' is already in existence."),
		  std::string::npos);
	EXPECT_EQ(refs(&b->kobj), brefs);
	EXPECT_EQ(kobject_rename(&b->kobj, "c"), 0);
	EXPECT_STREQ(kobject_name(&b->kobj), "c");
	// The move event names the old path.
	ASSERT_FALSE(helper_calls.empty());
	// This refers into the vector, so it must be read before a later event can append to it and
	// move the elements.
	const Call &mv = helper_calls.back();
	EXPECT_EQ(mv.envp[0], "ACTION=move");
	EXPECT_EQ(mv.envp[1], "DEVPATH=/set/c");
	// envp[2] is the SUBSYSTEM key; the extra strings follow it, which puts DEVPATH_OLD at index
	// 3.
	EXPECT_EQ(mv.envp[3], "DEVPATH_OLD=/set/b");

	kobject_unregister(&a->kobj);
	kobject_unregister(&b->kobj);
	EXPECT_EQ(refs(&s->kobj), set_refs);
	drop_set(s);
}

// ---- uevents ----

int filter_answer = 1;
int set_filter(struct kset *, struct kobject *) { return filter_answer; }
int set_keys(struct kset *, struct kobject *, struct kobj_uevent_env *env) { return add_uevent_var(env, "MINE=1"); }
const struct kset_uevent_ops event_ops = {.filter = set_filter, .name = nullptr, .uevent = set_keys};

TEST_F(KobjectTest, UeventEnvironment)
{
	struct kset *s = make_set("bus", &event_ops);
	Obj *o = new_obj("dev", nullptr, s);
	kobject_init(&o->kobj);
	ASSERT_EQ(kobject_add(&o->kobj), 0);
	helper_calls.clear();

	u64 seq = uevent_seqnum;
	// The %s must arrive unchanged: a caller's string used as a format instead of as data would
	// fetch an argument that does not exist.
	char extra[] = "EXTRA=%s";
	char *envp[] = {extra, nullptr};
	EXPECT_EQ(kobject_uevent_env(&o->kobj, KOBJ_CHANGE, envp), 0);
	ASSERT_EQ(helper_calls.size(), 1u);
	const Call &c = helper_calls[0];
	EXPECT_EQ(c.argv, (std::vector<std::string>{"/sbin/hotplug", "bus"}));
	std::vector<std::string> want = {"ACTION=change", "DEVPATH=/bus/dev", "SUBSYSTEM=bus", "EXTRA=%s", "MINE=1",
					 "SEQNUM=" + std::to_string(seq + 1), "HOME=/",
					 "PATH=/sbin:/bin:/usr/sbin:/usr/bin"};
	EXPECT_EQ(c.envp, want);

	// A filtered event uses no sequence number and reaches nobody.
	filter_answer = 0;
	EXPECT_EQ(kobject_uevent(&o->kobj, KOBJ_ADD), 0);
	filter_answer = 1;
	EXPECT_EQ(uevent_seqnum, seq + 1);
	EXPECT_EQ(helper_calls.size(), 1u);

	// With the helper switched off the event still counts.
	char saved[UEVENT_HELPER_PATH_LEN];
	memcpy(saved, uevent_helper, sizeof(saved));
	// An empty path switches the helper off. The path is shared by all tests, so the saved copy is
	// put back afterwards.
	uevent_helper[0] = 0;
	EXPECT_EQ(kobject_uevent(&o->kobj, KOBJ_ADD), 0);
	EXPECT_EQ(uevent_seqnum, seq + 2);
	EXPECT_EQ(helper_calls.size(), 1u);
	memcpy(uevent_helper, saved, sizeof(saved));

	// No set anywhere up the chain: no event.
	struct kobject lone = {};
	kobject_init(&lone);
	EXPECT_EQ(kobject_uevent(&lone, KOBJ_ADD), -EINVAL);

	kobject_del(&o->kobj);
	kobject_put(&o->kobj);
	drop_set(s);
}

TEST_F(KobjectTest, UeventKeyLimits)
{
	auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), 0);
	for (int i = 0; i < UEVENT_NUM_ENVP; i++)
		ASSERT_EQ(add_uevent_var(env, "K%d=v", i), 0);
	EXPECT_EQ(add_uevent_var(env, "ONE=more"), -ENOMEM);
	EXPECT_NE(printk_log().find("add_uevent_var: too many keys"), std::string::npos);
	// Clears the slot index as well as the text, so the size limit is tested from an empty
	// environment.
	memset(env, 0, sizeof(*env));
	std::string big(UEVENT_BUFFER_SIZE - 10, 'v');
	// "A=" with the value and its terminating null takes UEVENT_BUFFER_SIZE - 7 bytes (2 + size -
	// 10 + 1). Seven are left, and "B=123456789" needs 12.
	EXPECT_EQ(add_uevent_var(env, "A=%s", big.c_str()), 0);
	EXPECT_EQ(add_uevent_var(env, "B=123456789"), -ENOMEM);
	EXPECT_NE(printk_log().find("add_uevent_var: buffer size too small"), std::string::npos);
	EXPECT_EQ(env->envp_idx, 1);
	kfree(env);
}

TEST_F(KobjectTest, ActionNames)
{
	// One trailing newline is ignored, so "change\n" matches. The match must cover the whole word:
	// "chang" and "changes" both fail, as does a newline that is not last; empty text names no
	// action.
	struct {
		const char *text;
		size_t len;
		int want; // -1: refused
	} cases[] = {
		{"add", 3, KOBJ_ADD},       {"change\n", 7, KOBJ_CHANGE}, {"offline", 7, KOBJ_OFFLINE},
		{"chang", 5, -1},           {"changes", 7, -1},           {"", 0, -1},
		{"\n", 1, -1},              {"start", 5, KOBJ_START},     {"move\nx", 6, -1},
	};
	for (auto &c : cases) {
		// KOBJ_MAX is none of the wanted values, so a call that returns 0 without storing an
		// action is caught.
		enum kobject_action a = KOBJ_MAX;
		int r = kobject_action_type(c.text, c.len, &a);
		if (c.want < 0) {
			EXPECT_EQ(r, -EINVAL) << c.text;
		} else {
			EXPECT_EQ(r, 0) << c.text;
			EXPECT_EQ(a, c.want) << c.text;
		}
	}
}

} // namespace
