// The device-number map as a table of registrations and lookups: the most
// specific probe first, no fallback to a wider one once a probe has
// answered null, ranges over many majors, probes whose lock refuses, owners
// being unloaded, and the catch-all base probe.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tracking_alloc.h"
#include "hosted.h"
#include <kavix/kobj_map.h>
#include <kavix/kobject.h>
#include <kavix/module.h>
#include <kavix/mutex.h>
#include <kavix/fs.h>
#include <kavix/string.h>

namespace {
int mutex_depth;
}

extern "C" {
void mutex_lock(struct mutex *) { mutex_depth++; }
void mutex_unlock(struct mutex *) { mutex_depth--; }
bool try_module_get(struct module *mod) { return !mod || !module_is_going(mod); }
void module_put(struct module *) {}
}

namespace {

struct kobject objs[8];
std::vector<std::string> asked;

// The probe's data names it; "null" probes answer nothing.
struct kobject *probe(dev_t dev, int *index, void *data)
{
	const char *name = (const char *)data;
	asked.push_back(std::string(name) + ":" + std::to_string(*index));
	if (!strcmp(name, "null"))
		return nullptr;
	return &objs[name[0] - '0'];
}
int refuse(dev_t, void *) { return -1; }
struct kobject *base(dev_t, int *, void *)
{
	asked.push_back("base");
	return &objs[7];
}

TEST(KobjMapTest, Lookups)
{
	struct mutex m;
	struct kobj_map *map = kobj_map_init(base, &m);
	ASSERT_NE(map, nullptr);
	struct module going = {};
	going.state = MODULE_STATE_GOING;
	ASSERT_EQ(kobj_map(map, MKDEV(4, 0), 1u << 20, nullptr, probe, nullptr, (void *)"1"), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(4, 64), 1, nullptr, probe, nullptr, (void *)"2"), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(4, 65), 1, nullptr, probe, nullptr, (void *)"null"), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(4, 66), 1, nullptr, probe, refuse, (void *)"9"), 0);
	ASSERT_EQ(kobj_map(map, MKDEV(4, 67), 1, &going, probe, nullptr, (void *)"9"), 0);
	// 300 majors from 10 on: only 255 chains exist.
	ASSERT_EQ(kobj_map(map, MKDEV(10, 0), 300u << 20, nullptr, probe, nullptr, (void *)"3"), 0);

	struct {
		dev_t dev;
		int want;             // index into objs, -1 for null
		const char *trail;    // the probes asked, in order
	} cases[] = {
		{MKDEV(4, 64), 2, "2:0"},
		{MKDEV(4, 5), 1, "1:5"},
		{MKDEV(4, 65), -1, "null:0"},   // nothing less specific is tried
		{MKDEV(4, 66), -1, ""},         // its lock refused: no wider probe after it
		{MKDEV(4, 67), 1, "1:67"},      // its owner is going
		{MKDEV(200, 3), 3, "3:199229443"},
		{MKDEV(309, 0), 3, "3:313524224"},
		{MKDEV(5, 1), 7, "base"},
	};
	for (auto &c : cases) {
		asked.clear();
		int index = -1;
		struct kobject *k = kobj_lookup(map, c.dev, &index);
		EXPECT_EQ(k, c.want < 0 ? nullptr : &objs[c.want]) << MAJOR(c.dev) << ":" << MINOR(c.dev);
		std::string trail;
		for (auto &s : asked)
			trail += (trail.empty() ? "" : ",") + s;
		EXPECT_EQ(trail, c.trail) << MAJOR(c.dev) << ":" << MINOR(c.dev);
		EXPECT_EQ(mutex_depth, 0);
	}

	// Unmapping takes exactly the records of that registration.
	long live = tracking::live();
	kobj_unmap(map, MKDEV(4, 64), 1);
	kobj_unmap(map, MKDEV(10, 0), 300u << 20);
	EXPECT_EQ(tracking::live(), live - 2);
	int index;
	asked.clear();
	EXPECT_EQ(kobj_lookup(map, MKDEV(4, 64), &index), &objs[1]);
	EXPECT_EQ(kobj_lookup(map, MKDEV(200, 3), &index), &objs[7]);
	EXPECT_EQ(tracking::bad_frees(), 0);
}

} // namespace
