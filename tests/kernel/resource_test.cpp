// Resource trees: conflicts, nesting into windows, adoption by insert,
// aligned allocation in gaps, resizing in place, busy regions and "reserve=".
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_printk.h"
// Bound to the string that collects kernel log output, so a test can compare messages whole; SetUp
// empties it before each test.
static std::string &logged = printk_log();

#include "hosted.h"
#include <kavix/errno.h>
#include <kavix/ioport.h>
#include <kavix/slab.h>
#include <kavix/spinlock.h>

// The tree lock: a counter that shows the lock is always released again.
static int write_depth;
// Only the write side moves the counter. A path in the resource code that returns with the lock
// held leaves write_depth above zero, which TearDown reports.
extern "C" void _write_lock(rwlock_t *) { write_depth++; }
extern "C" void _write_unlock(rwlock_t *) { write_depth--; }
// The listings' side, which these tests never open.
extern "C" void _read_lock(rwlock_t *) {}
extern "C" void _read_unlock(rwlock_t *) {}

// Addresses handed out by kzalloc and not yet freed. Comparing its size before and after a test's
// work shows leaked records.
static std::multiset<const void *> live;
// While true, kzalloc returns null, so a test can drive the out-of-memory path. The test sets it
// back itself, as the fixture does not.
static bool fail_alloc;
extern "C" void *kzalloc(size_t size, gfp_t)
{
	if (fail_alloc)
		return nullptr;
	void *p = calloc(1, size);
	live.insert(p);
	return p;
}
extern "C" void kfree(const void *p)
{
	// Freeing null is a legal no-op in the kernel. It returns before the lookup, which would
	// otherwise report it as an unknown record.
	if (!p)
		return;
	auto it = live.find(p);
	ASSERT_NE(it, live.end()) << "freeing a record the allocator never handed out";
	// Erasing through the iterator removes this one entry. The assertion above returns from kfree
	// on an unknown pointer, so free() never sees it.
	live.erase(it);
	free(const_cast<void *>(p));
}

extern "C" int reserve_setup(char *str);

namespace {

// A resource built in one line. Value-initialising the base makes the parent, sibling and child
// links null, so the record starts in no tree. Both bounds are inclusive (0x1000-0x10ff is 0x100
// addresses) and are not checked, which lets a test build a backwards range.
struct res : resource {
	res(resource_size_t s, resource_size_t e, const char *n = "r", unsigned long f = 0) : resource()
	{
		start = s;
		end = e;
		name = n;
		flags = f;
	}
};

// Children of a node as "start-end" strings, and a full structural check.
std::vector<std::string> kids(const resource *r)
{
	// Lists one level only, in sibling order, so comparing the result checks the sorting as well
	// as the membership.
	std::vector<std::string> out;
	for (const resource *c = r->child; c; c = c->sibling) {
		std::ostringstream os;
		os << std::hex << c->start << "-" << c->end;
		out.push_back(os.str());
	}
	return out;
}

// Walks the whole tree recursively. Each child must point back to its parent, lie within it and
// start strictly after the previous sibling ends: 0x1000-0x10ff followed by 0x1100 passes,
// followed by 0x10ff fails.
void check_tree(const resource *r)
{
	const resource *prev = nullptr;
	for (const resource *c = r->child; c; c = c->sibling) {
		ASSERT_EQ(c->parent, r);
		ASSERT_LE(c->start, c->end);
		ASSERT_GE(c->start, r->start);
		ASSERT_LE(c->end, r->end);
		if (prev)
			ASSERT_GT(c->start, prev->end);
		check_tree(c);
		prev = c;
	}
}

class Resource : public ::testing::Test {
protected:
	// Built anew for each test, unlike the global ioport_resource and iomem_resource, which a test
	// has to empty itself.
	res root{0x1000, 0x1fff, "window", IORESOURCE_MEM};
	void SetUp() override { logged.clear(); }
	// Runs after the test body's local records are gone, so root must not list them any more.
	// Tests therefore release their records or clear root.child before they end.
	void TearDown() override
	{
		check_tree(&root);
		EXPECT_EQ(write_depth, 0);
	}
};

TEST_F(Resource, RequestConflictsAndRelease)
{
	// overlap shares 0x10f0-0x10ff with a, outside ends past the window's 0x1fff, and c exactly
	// fills the hole between a and b.
	res a(0x1000, 0x10ff), b(0x1200, 0x12ff), overlap(0x10f0, 0x11ff), outside(0x1f00, 0x20ff),
		backwards(0x1500, 0x14ff), c(0x1100, 0x11ff);
	// The higher range goes in first, so the request for a has to link in front of it.
	EXPECT_EQ(request_resource(&root, &b), 0);
	EXPECT_EQ(request_resource(&root, &a), 0);
	EXPECT_EQ(request_resource(&root, &overlap), -EBUSY);
	EXPECT_EQ(request_resource(&root, &outside), -EBUSY);
	EXPECT_EQ(request_resource(&root, &backwards), -EBUSY);
	EXPECT_EQ(request_resource(&root, &c), 0);
	EXPECT_EQ(kids(&root), (std::vector<std::string>{"1000-10ff", "1100-11ff", "1200-12ff"}));

	EXPECT_EQ(release_resource(&c), 0);
	EXPECT_EQ(c.parent, nullptr);
	EXPECT_EQ(release_resource(&c), -EINVAL) << "an unlinked record";
	EXPECT_EQ(kids(&root), (std::vector<std::string>{"1000-10ff", "1200-12ff"}));

	// A record whose parent no longer lists it.
	res stray(0x1400, 0x14ff);
	stray.parent = &root;
	EXPECT_EQ(release_resource(&stray), -EINVAL);
	stray.parent = nullptr;
	(void)release_resource(&a);
	(void)release_resource(&b);
}

TEST_F(Resource, InsertAdoptsContainedRanges)
{
	res a(0x1100, 0x11ff), b(0x1800, 0x18ff);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	// Covers a and b completely. A plain request would conflict with them; insert makes them its
	// children instead.
	res wrap(0x1000, 0x1eff);
	EXPECT_EQ(insert_resource(&root, &wrap), 0);
	EXPECT_EQ(kids(&root), (std::vector<std::string>{"1000-1eff"}));
	EXPECT_EQ(kids(&wrap), (std::vector<std::string>{"1100-11ff", "1800-18ff"}));
	EXPECT_EQ(a.parent, &wrap);

	// Strictly inside an existing node: descends and adopts there.
	res mid(0x1100, 0x18ff);
	EXPECT_EQ(insert_resource(&root, &mid), 0);
	EXPECT_EQ(mid.parent, &wrap);
	EXPECT_EQ(kids(&mid), (std::vector<std::string>{"1100-11ff", "1800-18ff"}));

	// Exactly equal to an existing node: wraps it.
	res same(0x1100, 0x11ff);
	// The chain is now root, wrap, mid, same, a: the newcomer goes above the node it equals.
	EXPECT_EQ(insert_resource(&root, &same), 0);
	EXPECT_EQ(a.parent, &same);
	EXPECT_EQ(same.parent, &mid);

	// partial begins inside a and ends beyond it, so it can neither contain a nor be contained;
	// out ends past the root.
	res partial(0x1180, 0x12ff), out(0x1f00, 0x20ff);
	EXPECT_EQ(insert_resource(&root, &partial), -EBUSY);
	EXPECT_EQ(insert_resource(&root, &out), -EBUSY);
	check_tree(&root);
	root.child = nullptr;
}

TEST_F(Resource, InsertWithPartialOverlapFails)
{
	res a(0x1100, 0x11ff);
	// n contains a completely but cuts d at 0x1f00. The refusal must come before any adoption, so
	// both children stay directly under r0.
	res r0(0x0, 0xffff), n(0x1000, 0x1fff), d(0x1f00, 0x20ff);
	ASSERT_EQ(request_resource(&r0, &a), 0);
	ASSERT_EQ(request_resource(&r0, &d), 0);
	EXPECT_EQ(insert_resource(&r0, &n), -EBUSY);
	EXPECT_EQ(kids(&r0), (std::vector<std::string>{"1100-11ff", "1f00-20ff"}));
	check_tree(&r0);
}

TEST_F(Resource, AllocateFindsAlignedGaps)
{
	res first(0x1000, 0x10ff);
	ASSERT_EQ(request_resource(&root, &first), 0);
	res n1(0, 0), n2(0, 0), n3(0, 0), n4(0, 0);
	EXPECT_EQ(allocate_resource(&root, &n1, 0x100, 0, ~0ULL, 0x100, nullptr, nullptr), 0);
	EXPECT_EQ(n1.start, 0x1100u);
	EXPECT_EQ(n1.end, 0x11ffu);

	// Alignment skips the rest of a gap that starts unaligned.
	res odd(0x1200, 0x1210);
	ASSERT_EQ(request_resource(&root, &odd), 0);
	// The free space starts at 0x1211, and rounding up to a multiple of 0x200 gives 0x1400.
	EXPECT_EQ(allocate_resource(&root, &n2, 0x200, 0, ~0ULL, 0x200, nullptr, nullptr), 0);
	EXPECT_EQ(n2.start, 0x1400u);

	// min and max bound the window; nothing fits: -EBUSY.
	EXPECT_EQ(allocate_resource(&root, &n3, 0x100, 0x1800, 0x18ff, 1, nullptr, nullptr), 0);
	EXPECT_EQ(n3.start, 0x1800u);
	EXPECT_EQ(allocate_resource(&root, &n4, 0x1000, 0, ~0ULL, 1, nullptr, nullptr), -EBUSY);
	EXPECT_EQ(n4.parent, nullptr);

	// The alignment hook may move the candidate.
	res n5(0, 0);
	// Runs on the already aligned candidate: 0x1a00 plus 0x40 gives 0x1a40, which is not aligned
	// again. The lambda captures nothing, so it converts to a plain function pointer and gets the
	// offset through data.
	auto hook = [](void *data, resource *r, resource_size_t, resource_size_t) {
		r->start += *static_cast<resource_size_t *>(data);
	};
	resource_size_t bump = 0x40;
	EXPECT_EQ(allocate_resource(&root, &n5, 0x10, 0x1a00, ~0ULL, 0x100, hook, &bump), 0);
	EXPECT_EQ(n5.start, 0x1a40u);

	// A one-address gap is never taken, even for size 1.
	res tight(0x0, 0x2), l(0x0, 0x0), r(0x2, 0x2), one(0, 0);
	ASSERT_EQ(request_resource(&tight, &l), 0);
	ASSERT_EQ(request_resource(&tight, &r), 0);
	EXPECT_EQ(allocate_resource(&tight, &one, 1, 0, ~0ULL, 1, nullptr, nullptr), -EBUSY);
	root.child = nullptr;
}

TEST_F(Resource, AdjustInPlace)
{
	res a(0x1000, 0x10ff), b(0x1400, 0x14ff), c(0x1800, 0x18ff), kid(0x1480, 0x148f);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	ASSERT_EQ(request_resource(&root, &c), 0);
	ASSERT_EQ(request_resource(&b, &kid), 0);

	// Grows b both ways to 0x1100-0x17ff, touching a and c without overlap and still containing
	// kid.
	EXPECT_EQ(adjust_resource(&b, 0x1100, 0x700), 0);
	EXPECT_EQ(b.end, 0x17ffu);
	// Every entry must be refused with b unchanged. For example, 0x1400 + 0x401 - 1 is 0x1800, the
	// first address of c.
	struct {
		resource_size_t start, size;
	} bad[] = {
		{0x10ff, 0x100},  // reaches the previous sibling
		{0x1400, 0x401},  // reaches the next sibling
		{0x1490, 0x100},  // leaves a child outside
		{0x1400, 0},      // empty
		{0x1f00, 0x200},  // beyond the parent
	};
	for (auto &x : bad) {
		EXPECT_EQ(adjust_resource(&b, x.start, x.size), -EBUSY) << std::hex << x.start << "+" << x.size;
		EXPECT_EQ(b.start, 0x1100u);
		EXPECT_EQ(b.end, 0x17ffu);
	}
	EXPECT_EQ(adjust_resource(&a, 0x1000, 0x100), 0) << "first child: no previous sibling";
	res loose(0x3000, 0x3fff);
	EXPECT_EQ(adjust_resource(&loose, 0x3000, 0x10), -EBUSY) << "not in any tree";
	root.child = nullptr;
}

TEST_F(Resource, BusyRegions)
{
	size_t before = live.size();
	resource *uart = request_region(0x3f8, 8, "serial");
	ASSERT_NE(uart, nullptr);
	EXPECT_EQ(uart->flags, IORESOURCE_BUSY);
	EXPECT_STREQ(uart->name, "serial");
	EXPECT_EQ(request_region(0x3f8, 8, "serial"), nullptr);
	EXPECT_EQ(request_region(0x3fc, 1, "inner"), nullptr) << "nothing nests in a busy region";
	EXPECT_EQ(check_region(0x3f8, 8), -EBUSY);
	EXPECT_EQ(check_region(0x2f8, 8), 0);
	EXPECT_EQ(ioport_resource.child, uart) << "check-region leaves nothing behind";

	// A non-busy bridge window: regions inside descend into it, regions
	// overlapping it partly fail.
	res bridge(0x1000, 0x1fff, "bridge", IORESOURCE_IO);
	ASSERT_EQ(request_resource(&ioport_resource, &bridge), 0);
	resource *dev = request_region(0x1100, 0x10, "dev");
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->parent, &bridge);
	// 0x1ff0-0x200f crosses the bridge's end at 0x1fff, so it fits neither inside the bridge nor
	// beside it.
	EXPECT_EQ(request_region(0x1ff0, 0x20, "straddle"), nullptr);
	EXPECT_EQ(request_region(0x10000, 1, "past the port space"), nullptr);

	fail_alloc = true;
	EXPECT_EQ(request_region(0x500, 1, "no memory"), nullptr);
	fail_alloc = false;

	// Release finds the region inside the window and frees it.
	release_region(0x1100, 0x10);
	EXPECT_EQ(bridge.child, nullptr);
	EXPECT_TRUE(logged.empty());

	release_region(0x3f8, 4); // not the exact claim
	// A failed release only logs; the claim stays, which is why the exact release below succeeds
	// silently.
	EXPECT_EQ(logged, "<4>Trying to free nonexistent resource <00000000000003f8-00000000000003fb>\n");
	logged.clear();
	release_region(0x3f8, 8);
	EXPECT_TRUE(logged.empty());
	// Equal counts show that the refused requests and the check_region probes gave their records
	// back too.
	EXPECT_EQ(live.size(), before);

	// bridge is a local linked into a global tree, so it has to leave before the test returns.
	EXPECT_EQ(release_resource(&bridge), 0);
	EXPECT_EQ(ioport_resource.child, nullptr);

	// Memory regions above 4 GB in the memory tree.
	resource *hi = request_mem_region(0x100000000ULL, 0x1000, "high");
	ASSERT_NE(hi, nullptr);
	release_mem_region(0x100000000ULL, 0x1000);
	EXPECT_EQ(iomem_resource.child, nullptr);
}

TEST_F(Resource, RandomRequestsNeverOverlap)
{
	std::vector<res *> held;
	unsigned seed = 11;
	for (int i = 0; i < 500; i++) {
		// A fixed seed and wrapping unsigned arithmetic give the same sequence on each run.
		seed = seed * 1103515245 + 12345;
		resource_size_t s = 0x1000 + (seed >> 8) % 0x1000, len = 1 + (seed >> 20) % 0x80;
		auto *r = new res(s, s + len - 1);
		// The expected answer comes from a plain scan of the held ranges, independent of the tree.
		// Starts reach 0x1fff and lengths 0x80, so some ranges run past the window and must fail.
		bool free_range = r->end <= root.end;
		for (res *h : held)
			if (!(h->end < r->start || h->start > r->end))
				free_range = false;
		int err = request_resource(&root, r);
		ASSERT_EQ(err, free_range ? 0 : -EBUSY) << std::hex << s << "+" << len;
		if (err) {
			delete r;
		} else {
			held.push_back(r);
		}
		// Regular releases reopen holes, so later requests also land between existing neighbours.
		if (i % 7 == 0 && !held.empty()) {
			res *victim = held[(seed >> 4) % held.size()];
			ASSERT_EQ(release_resource(victim), 0);
			held.erase(std::find(held.begin(), held.end(), victim));
			delete victim;
		}
	}
	check_tree(&root);
	for (res *h : held) {
		ASSERT_EQ(release_resource(h), 0);
		delete h;
	}
	EXPECT_EQ(root.child, nullptr);
}

TEST_F(Resource, ReserveOption)
{
	// Pairs of start and size: 0x300,32 becomes 300-31f, and 0xd0000 goes to the memory tree. The
	// array is writable because reserve_setup takes a non-const string.
	char arg[] = "0x300,32,0x310,4,0xd0000,0x1000,0x400,8,0x480,8,0x500,8";
	EXPECT_EQ(reserve_setup(arg), 1);
	EXPECT_EQ(kids(&ioport_resource), (std::vector<std::string>{"300-31f", "400-407", "480-487"}));
	EXPECT_STREQ(ioport_resource.child->name, "reserved");
	EXPECT_EQ(ioport_resource.child->flags, IORESOURCE_BUSY);
	EXPECT_EQ(kids(&iomem_resource), (std::vector<std::string>{"d0000-d0fff"}));
	// 0x310 collided and did not count; 0x500 came after the fourth.
	for (resource *r = ioport_resource.child; r;) {
		// Read before r leaves the list. The global tree is emptied because its records outlive
		// this test.
		resource *next = r->sibling;
		(void)release_resource(r);
		r = next;
	}
	(void)release_resource(iomem_resource.child);
}

} // namespace
