// Device permissions of environments: which record applies (one device
// before a whole major before all devices, then the defaults), the
// translation of requests into mask bits, records set in place and
// cleaned, and the listing.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include "fake_printk.h"
#include "fake_slab.h"
#include "hosted.h"
#include "bc_fakes.h"
#include <kavix/devperms.h>
#include <kavix/ve.h>
#include <kavix/fs.h>
#include <kavix/seq_file.h>
#include <kavix/errno.h>

extern "C" {
struct ve_struct ve0;
}

namespace {

constexpr u32 CHR = 0x2000, BLK = 0x6000; // the file types of character and block devices
constexpr int R = MAY_DEV_READ, W = MAY_DEV_WRITE, Q = MAY_DEV_QUOTACTL;

struct ve_struct env;

class Devperms : public ::testing::Test {
protected:
	void SetUp() override
	{
		bcfake::reset_task();
		for (struct hlist_head &h : devperms_hash)
			h.first = nullptr;
		ASSERT_EQ(init_devperms_hash(), 0);
		env = {};
		env.veid = 101;
		enter(&ve0);
	}
	void enter(struct ve_struct *ve) { bcfake::task.ve_task_info.exec_env = ve; }
	static int get(u32 type, unsigned major, unsigned minor, int access)
	{
		return get_device_perms_ve((int)type, MKDEV(major, minor), access);
	}
	// The listing, through its file operations.
	static std::string listing()
	{
		struct file f = {};
		EXPECT_EQ(proc_devperms_ops.open(nullptr, &f), 0);
		std::string out;
		char buf[256];
		loff_t pos = 0;
		for (;;) {
			ssize_t n = proc_devperms_ops.read(&f, buf, sizeof(buf), &pos);
			if (n <= 0)
				break;
			out.append(buf, (size_t)n);
		}
		proc_devperms_ops.release(nullptr, &f);
		return out;
	}
};

TEST_F(Devperms, TheHostMayOpenEveryDeviceAndRunQuotaOnBlockDevices)
{
	EXPECT_EQ(get(CHR, 1, 1, R | W), 0);
	EXPECT_EQ(get(CHR, 200, 7, R | W), 0);
	EXPECT_EQ(get(CHR, 1, 1, Q), -EACCES);
	EXPECT_EQ(get(BLK, 8, 1, R | W | Q), 0);
	// Both at the head of bucket 0, the later first.
	EXPECT_EQ(listing(), "Version: 2.7\n         0 b 016 *:*\n         0 c 006 *:*\n");
}

// One device before its major, the major before all devices, whatever
// the masks say; the first that applies decides.
TEST_F(Devperms, TheNarrowestRecordDecidesWhateverTheMasks)
{
	ASSERT_EQ(set_device_perms_ve(101, CHR, 0, 006), 0);
	ASSERT_EQ(set_device_perms_ve(101, CHR | VE_USE_MAJOR, MKDEV(1, 0), 002), 0);
	ASSERT_EQ(set_device_perms_ve(101, CHR | VE_USE_MASK, MKDEV(1, 3), 004), 0);
	enter(&env);
	struct row {
		unsigned major, minor;
		int access, result;
	} rows[] = {
		{1, 3, R, 0},        {1, 3, W, -EACCES}, // the device's own record: read only
		{1, 4, W, 0},        {1, 4, R, -EACCES}, // the major's: write only
		{2, 0, R | W, 0},    {2, 0, Q, -EACCES}, // all devices
		{1, 3, R | W, -EACCES},
	};
	for (const row &r : rows)
		EXPECT_EQ(get(CHR, r.major, r.minor, r.access), r.result) << r.major << ":" << r.minor << " " << r.access;
	// Another kind has no record of this environment.
	EXPECT_EQ(get(BLK, 1, 3, R), -ENODEV);
}

// Without records the default tables apply only with the feature bit; an
// open for neither reading nor writing is checked as a read.
TEST_F(Devperms, DefaultsApplyWithTheFeatureAndAnIoctlOnlyOpenIsARead)
{
	enter(&env);
	EXPECT_EQ(get(CHR, 1, 3, R | W), -ENODEV);
	env.features = VE_FEATURE_DEF_PERMS;
	struct row {
		u32 type;
		unsigned major, minor;
		int access, result;
	} rows[] = {
		{CHR, 1, 3, R | W, 0},  {CHR, 1, 9, R, 0},     {CHR, 1, 8, W, -EACCES}, {CHR, 136, 5, R | W, 0},
		{CHR, 5, 2, R | W, 0},  {CHR, 4, 1, R, -EACCES}, {BLK, 8, 0, R, -EACCES}, {CHR, 1, 3, 0, 0},
		{CHR, 4, 1, 0, -EACCES}, {CHR, 1, 1, 0, -EACCES},
	};
	for (const row &r : rows)
		EXPECT_EQ(get(r.type, r.major, r.minor, r.access), r.result) << r.major << ":" << r.minor << " " << r.access;
}

TEST_F(Devperms, ARecordSetTwiceChangesInPlaceAndCleaningRemovesTheEnvironment)
{
	ASSERT_EQ(set_device_perms_ve(101, CHR | VE_USE_MASK, MKDEV(1, 3), 004), 0);
	ASSERT_EQ(set_device_perms_ve(101, CHR | VE_USE_MASK, MKDEV(1, 3), 0x106), 0); // the low byte
	// A major-wide record keys minor 0 whatever minor it is given.
	ASSERT_EQ(set_device_perms_ve(101, CHR | VE_USE_MAJOR, MKDEV(4, 7), 002), 0);
	ASSERT_EQ(set_device_perms_ve(101, CHR | VE_USE_MAJOR, MKDEV(4, 0), 006), 0);
	ASSERT_EQ(set_device_perms_ve(101, BLK, MKDEV(8, 1), 010), 0);
	ASSERT_EQ(set_device_perms_ve(102, CHR, 0, 004), 0);
	std::string list = listing();
	EXPECT_NE(list.find("       101 c 006 1:3\n"), std::string::npos) << list;
	EXPECT_NE(list.find("       101 c 006 4:*\n"), std::string::npos) << list;
	EXPECT_NE(list.find("       101 b 010 *:*\n"), std::string::npos) << list;
	EXPECT_NE(list.find("       102 c 004 *:*\n"), std::string::npos) << list;
	EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 7);
	enter(&env);
	EXPECT_EQ(get(CHR, 4, 9, R | W), 0);

	fakeslab::fail_next(1);
	EXPECT_EQ(set_device_perms_ve(101, CHR | VE_USE_MASK, MKDEV(9, 9), 006), -ENOMEM);
	EXPECT_EQ(listing(), list);

	clean_device_perms_ve(101);
	list = listing();
	EXPECT_EQ(list.find(" 101 "), std::string::npos) << list;
	EXPECT_NE(list.find("       102 c 004 *:*\n"), std::string::npos) << list;
	EXPECT_EQ(get(CHR, 1, 3, R), -ENODEV);
	EXPECT_EQ(fakeslab::run_rcu(), 3); // its three records, freed after a grace period
}

} // namespace
