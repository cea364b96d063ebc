// The descriptor checks and encoding of modify_ldt and set_thread_area: what
// each mode refuses, how a record becomes a descriptor and back, and which
// records clear an entry.
#include <gtest/gtest.h>

#include "hosted.h"
#include <asm/desc.h>

namespace {

user_desc record(unsigned entry, unsigned base, unsigned limit)
{
	user_desc d{};
	d.entry_number = entry;
	d.base_addr = base;
	d.limit = limit;
	d.seg_32bit = 1;
	return d;
}

TEST(LdtWrite, RefusesEntriesBeyondTheTableAndCodeSegmentsByMode)
{
	desc_struct out{};
	user_desc d = record(8191, 0x1000, 0xfff);
	EXPECT_EQ(ldt_encode_write(&d, false, &out), 0);
	d.entry_number = 8192;
	EXPECT_EQ(ldt_encode_write(&d, false, &out), -EINVAL);

	// A code segment: never in old mode; in new mode only not present.
	d = record(3, 0x1000, 0xfff);
	d.contents = MODIFY_LDT_CONTENTS_CODE;
	EXPECT_EQ(ldt_encode_write(&d, true, &out), -EINVAL);
	EXPECT_EQ(ldt_encode_write(&d, false, &out), -EINVAL);
	d.seg_not_present = 1;
	EXPECT_EQ(ldt_encode_write(&d, true, &out), -EINVAL);
	EXPECT_EQ(ldt_encode_write(&d, false, &out), 0);
	EXPECT_EQ((out.b >> 10) & 3, 3u);
	EXPECT_EQ(out.b & 0x8000, 0u) << "not present";
}

TEST(LdtWrite, EncodesAPrivilegeThreeSegment)
{
	desc_struct out{};
	user_desc d = record(1, 0x12345678, 0xabcde);
	d.limit_in_pages = 1;
	d.useable = 1;
	ASSERT_EQ(ldt_encode_write(&d, false, &out), 0);
	EXPECT_EQ(out.a, 0x5678bcdeu);
	// base 31-24 | base 23-16 | limit 19-16 | writable data | present | dpl 3 | avl | 32-bit | 4 KB
	EXPECT_EQ(out.b, 0x12000034u | 0xa0000 | (1u << 9) | 0x7000 | 0x8000 | (1u << 20) | (1u << 22) | (1u << 23));
	// Old mode drops the useable bit, new mode keeps it.
	desc_struct old{};
	ASSERT_EQ(ldt_encode_write(&d, true, &old), 0);
	EXPECT_EQ(old.b, out.b & ~(1u << 20));
	EXPECT_EQ(old.a, out.a);
}

TEST(LdtWrite, ClearingRecords)
{
	desc_struct out{1, 1};
	// Base and limit 0: old mode clears whatever the flags say...
	user_desc d = record(2, 0, 0);
	EXPECT_EQ(ldt_encode_write(&d, true, &out), 0);
	EXPECT_EQ(out.a | out.b, 0u);
	// ...new mode only for the empty record.
	out = {1, 1};
	EXPECT_EQ(ldt_encode_write(&d, false, &out), 0);
	EXPECT_NE(out.b, 0u);
	user_desc empty{};
	empty.entry_number = 2;
	empty.read_exec_only = 1;
	empty.seg_not_present = 1;
	EXPECT_TRUE(LDT_empty(&empty));
	EXPECT_EQ(ldt_encode_write(&empty, false, &out), 0);
	EXPECT_EQ(out.a | out.b, 0u);
}

TEST(TlsDescriptor, DecodingGivesBackTheRecord)
{
	struct {
		unsigned base, limit, seg32, contents, reo, pages, np, useable;
	} const cases[] = {
		{0xb7f00000, 0xfffff, 1, 0, 0, 1, 0, 1},
		{0x00001000, 0x00fff, 0, 1, 1, 0, 0, 0},
		{0xffff0000, 0x0ffff, 1, 2, 0, 0, 1, 0},
	};
	for (const auto &c : cases) {
		user_desc in{};
		in.base_addr = c.base;
		in.limit = c.limit;
		in.seg_32bit = c.seg32;
		in.contents = c.contents;
		in.read_exec_only = c.reo;
		in.limit_in_pages = c.pages;
		in.seg_not_present = c.np;
		in.useable = c.useable;
		desc_struct d = desc_from_user(&in);
		user_desc out{};
		desc_to_user(&d, &out);
		EXPECT_EQ(out.base_addr, c.base);
		EXPECT_EQ(out.limit, c.limit);
		EXPECT_EQ(out.seg_32bit, c.seg32);
		EXPECT_EQ(out.contents, c.contents);
		EXPECT_EQ(out.read_exec_only, c.reo);
		EXPECT_EQ(out.limit_in_pages, c.pages);
		EXPECT_EQ(out.seg_not_present, c.np);
		EXPECT_EQ(out.useable, c.useable);
	}
}

} // namespace
