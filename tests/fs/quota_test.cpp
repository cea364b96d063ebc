// Disk quotas without a kernel around them: the limit and grace decisions
// on a fake clock, and the format-2 file (tree, data blocks, free lists,
// damaged pointers) over a byte array standing in for the quota file.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "fake_printk.h"
#include "fake_slab.h"
#include "hosted.h"
#include <kavix/fs.h>
#include <kavix/quota.h>
#include <kavix/bitops.h>
#include <kavix/errno.h>
#include <kavix/string.h>

namespace {
// Two layers are tested through one Fixture. The limit tests fill a dquot by hand, set fake_now
// and exempt, and look at the verdict, the warning and the grace deadline left behind. The format
// tests go through v2_quota_format's operations, whose reads and writes reach qfile by way of
// file_sops, and then inspect the raw bytes or read the record into a fresh dquot. For these,
// V2::SetUp must load the file information before any record is stored or read.
unsigned long fake_now;
bool exempt;
std::vector<unsigned char> qfile;
} // namespace

extern "C" {
spinlock_t dq_data_lock;
struct dqstats dqstats;
// Time stands still unless a test moves it, so deadlines can be compared exactly.
unsigned long get_seconds(void) { return fake_now; }
int dquot_ignore_hardlimit(struct dquot *) { return exempt; }
struct mem_dqinfo *dquot_info(struct dquot *dquot) { return &dquot->dq_sb->s_dquot.info[dquot->dq_type]; }
int register_quota_format(struct quota_format_type *) { return 0; }
// Only the flag is set and nothing is written, so a test that wants the information in the file
// calls write_file_info itself.
void mark_info_dirty(struct super_block *sb, int type)
{
	sb->s_dquot.info[type].dqi_flags |= DQF_INFO_DIRTY;
}
}

namespace {

ssize_t file_read(struct super_block *, int, char *data, size_t len, loff_t off)
{
	// This comes before the subtraction below, which would wrap for an offset past the end. A
	// block number beyond the file thus reads as 0 bytes, which the format code has to notice.
	if ((size_t)off >= qfile.size())
		return 0;
	const size_t n = std::min(len, qfile.size() - (size_t)off);
	memcpy(data, qfile.data() + off, n);
	return (ssize_t)n;
}
ssize_t file_write(struct super_block *, int, const char *data, size_t len, loff_t off)
{
	// A write past the end grows the file and zero-fills any gap, which is how new blocks come
	// into being. The resize may move the storage, so no pointer into qfile may be kept across a
	// write.
	if (qfile.size() < (size_t)off + len)
		qfile.resize((size_t)off + len);
	memcpy(qfile.data() + off, data, len);
	return (ssize_t)len;
}
const struct super_operations file_sops = {.quota_read = file_read, .quota_write = file_write};

struct Fixture : ::testing::Test {
	struct super_block sb = {};
	struct inode file_inode = {};
	std::vector<struct dquot *> dquots;

	void SetUp() override
	{
		fake_now = 1000;
		exempt = false;
		sb.s_op = &file_sops;
		strcpy(sb.s_id, "qtest");
		sb.s_dquot.files[USRQUOTA] = &file_inode;
		// The two grace periods differ so that a mix-up shows: from a clock of 1000, block
		// deadlines are 1100 and inode deadlines 1050.
		sb.s_dquot.info[USRQUOTA].dqi_bgrace = 100;
		sb.s_dquot.info[USRQUOTA].dqi_igrace = 50;
		sb.s_dquot.info[USRQUOTA].dqi_format = &v2_quota_format;
	}
	void TearDown() override
	{
		for (auto *d : dquots)
			delete d;
	}
	// The fixture owns the result and deletes it in TearDown. Every call gives a new zeroed
	// object, even for an id used before, so reading into it cannot succeed on values left in
	// memory.
	struct dquot *make(u32 id)
	{
		auto *d = new dquot{};
		d->dq_sb = &sb;
		d->dq_type = USRQUOTA;
		d->dq_id = id;
		dquots.push_back(d);
		return d;
	}
};

// ---- limits and grace ----

struct BlockCase {
	// Limits are in blocks of 1024 bytes, while curspace and bytes are in bytes. btime is the
	// second at which the grace ends, with 0 for no grace running; a warn of 0 means no warning.
	const char *name;
	u32 bsoft, bhard;
	u64 curspace;
	s32 btime;
	unsigned long now;
	u64 bytes;
	int prealloc;
	bool exempt, fake;
	int result, warn;
	s32 btime_after;
};

// Usage is rounded up to whole blocks before it is compared: 4096 + 1 bytes make 5 blocks, over a
// limit of 4, while 3072 + 1024 make exactly 4 and pass. The deadline itself is already too late:
// with btime 1100, a clock of 1099 passes and 1100 is refused.
constexpr BlockCase block_cases[] = {
	{"usage brought exactly to the hard limit", 0, 4, 3072, 0, 1000, 1024, 0, false, false, QUOTA_OK, 0, 0},
	{"one byte past the hard limit", 0, 4, 4096, 0, 1000, 1, 0, false, false, NO_QUOTA, QUOTA_NL_BHARDWARN, 0},
	{"one byte is one block", 0, 1, 0, 0, 1000, 1, 0, false, false, QUOTA_OK, 0, 0},
	{"the second block of a one-block limit", 0, 1, 1, 0, 1000, 1024, 0, false, false, NO_QUOTA,
	 QUOTA_NL_BHARDWARN, 0},
	{"a preallocation past the hard limit warns nothing", 0, 4, 4096, 0, 1000, 1, 1, false, false, NO_QUOTA, 0,
	 0},
	{"the exempt pass the hard limit", 0, 4, 4096, 0, 1000, 1, 0, true, false, QUOTA_OK, 0, 0},
	{"first over the soft limit starts the grace", 2, 0, 2048, 0, 1000, 1, 0, false, false, QUOTA_OK,
	 QUOTA_NL_BSOFTWARN, 1100},
	{"a preallocation never starts the grace", 2, 0, 2048, 0, 1000, 1, 1, false, false, NO_QUOTA, 0, 0},
	{"within the grace", 2, 0, 3072, 1100, 1099, 1024, 0, false, false, QUOTA_OK, 0, 1100},
	{"a preallocation within the grace", 2, 0, 3072, 1100, 1099, 1024, 1, false, false, QUOTA_OK, 0, 1100},
	{"the grace over", 2, 0, 3072, 1100, 1100, 1, 0, false, false, NO_QUOTA, QUOTA_NL_BSOFTLONGWARN, 1100},
	{"a preallocation after the grace", 2, 0, 3072, 1100, 1100, 1, 1, false, false, NO_QUOTA, 0, 1100},
	{"the exempt after the grace", 2, 0, 3072, 1100, 2000, 1, 0, true, false, QUOTA_OK, 0, 1100},
	{"no limits: never refused", 0, 0, 1ull << 40, 0, 1000, 1ull << 30, 0, false, true, QUOTA_OK, 0, 0},
	{"nothing asked", 0, 1, 1ull << 20, 0, 1000, 0, 0, false, false, QUOTA_OK, 0, 0},
};

TEST_F(Fixture, BlockChecks)
{
	for (const auto &c : block_cases) {
		SCOPED_TRACE(c.name);
		struct dquot *d = make(7);
		d->dq_dqb.dqb_bsoftlimit = c.bsoft;
		d->dq_dqb.dqb_bhardlimit = c.bhard;
		d->dq_dqb.dqb_curspace = c.curspace;
		d->dq_dqb.dqb_btime = c.btime;
		if (c.fake)
			set_bit(DQ_FAKE, &d->dq_flags);
		fake_now = c.now;
		exempt = c.exempt;
		// The starting -1 is no valid warning, so an expected 0 also proves that the check set the
		// value.
		int warn = -1;
		EXPECT_EQ(check_bdq(d, c.bytes, c.prealloc, &warn), c.result);
		EXPECT_EQ(warn, c.warn);
		EXPECT_EQ(d->dq_dqb.dqb_btime, c.btime_after);
		EXPECT_EQ(d->dq_dqb.dqb_curspace, c.curspace); // checks charge nothing
	}
}

// Inodes are counted singly, so there is no rounding, and there is no preallocation case.
struct InodeCase {
	const char *name;
	u32 isoft, ihard, cur;
	s32 itime;
	unsigned long now;
	unsigned long n;
	bool exempt;
	int result, warn;
	s32 itime_after;
};

// With a soft limit of 2, the third inode starts the grace at 1000 + 50 = 1050. The last row asks
// for nothing and passes although 5 inodes are held against a hard limit of 1.
constexpr InodeCase inode_cases[] = {
	{"up to the hard limit", 0, 3, 2, 0, 1000, 1, false, QUOTA_OK, 0, 0},
	{"past the hard limit", 0, 3, 3, 0, 1000, 1, false, NO_QUOTA, QUOTA_NL_IHARDWARN, 0},
	{"the exempt past the hard limit", 0, 3, 3, 0, 1000, 1, true, QUOTA_OK, 0, 0},
	{"first over the soft limit", 2, 0, 2, 0, 1000, 1, false, QUOTA_OK, QUOTA_NL_ISOFTWARN, 1050},
	{"within the grace", 2, 0, 3, 1050, 1049, 1, false, QUOTA_OK, 0, 1050},
	{"the grace over", 2, 0, 3, 1050, 1050, 1, false, NO_QUOTA, QUOTA_NL_ISOFTLONGWARN, 1050},
	{"none asked", 0, 1, 5, 0, 1000, 0, false, QUOTA_OK, 0, 0},
};

TEST_F(Fixture, InodeChecks)
{
	for (const auto &c : inode_cases) {
		SCOPED_TRACE(c.name);
		struct dquot *d = make(7);
		d->dq_dqb.dqb_isoftlimit = c.isoft;
		d->dq_dqb.dqb_ihardlimit = c.ihard;
		d->dq_dqb.dqb_curinodes = c.cur;
		d->dq_dqb.dqb_itime = c.itime;
		fake_now = c.now;
		exempt = c.exempt;
		int warn = -1;
		EXPECT_EQ(check_idq(d, c.n, &warn), c.result);
		EXPECT_EQ(warn, c.warn);
		EXPECT_EQ(d->dq_dqb.dqb_itime, c.itime_after);
	}
}

TEST_F(Fixture, ReleasesFloorAtZeroAndEndTheGrace)
{
	struct dquot *d = make(7);
	// Hard limits come before soft ones in this order: no hard limit, 2 blocks soft, 3000 bytes
	// used, then no hard limit, 1 inode soft, 2 inodes used, and the two deadlines.
	d->dq_dqb = {0, 2, 3000, 0, 1, 2, 1100, 1050};
	set_bit(DQ_BLKS, &d->dq_flags);
	set_bit(DQ_INODES, &d->dq_flags);
	dquot_decr_space(d, 500); // 2500 bytes: three blocks, still over
	EXPECT_EQ(d->dq_dqb.dqb_btime, 1100);
	// The flag is dropped by this first release although the deadline stays.
	EXPECT_FALSE(test_bit(DQ_BLKS, &d->dq_flags));
	dquot_decr_space(d, 452); // 2048: at the soft limit
	EXPECT_EQ(d->dq_dqb.dqb_btime, 0);
	// More is released than the 2048 bytes left; the unsigned usage must stop at 0 instead of
	// wrapping to a huge value.
	dquot_decr_space(d, 1u << 20);
	EXPECT_EQ(d->dq_dqb.dqb_curspace, 0u);
	dquot_decr_inodes(d, 5);
	EXPECT_EQ(d->dq_dqb.dqb_curinodes, 0u);
	EXPECT_EQ(d->dq_dqb.dqb_itime, 0);
	EXPECT_FALSE(test_bit(DQ_INODES, &d->dq_flags));
}

TEST_F(Fixture, NewLimitsMoveTheGrace)
{
	struct dquot *d = make(7);
	d->dq_dqb.dqb_curspace = 4096;
	struct if_dqblk di = {};
	di.dqb_bsoftlimit = 4; // the usage reaches it: the grace starts now
	di.dqb_bhardlimit = 8;
	// Only the fields named in dqb_valid are taken over, so the zeros elsewhere in di change
	// nothing.
	di.dqb_valid = QIF_BLIMITS;
	dquot_apply_dqblk(d, &di);
	// Here 4096 bytes equal the soft limit of 4 blocks and the grace starts, whereas a release
	// that comes down to the limit ends it.
	EXPECT_EQ(d->dq_dqb.dqb_btime, 1100);
	EXPECT_FALSE(test_bit(DQ_FAKE, &d->dq_flags));
	di.dqb_valid = QIF_BLIMITS | QIF_BTIME; // a given time is kept
	di.dqb_btime = 5555;
	dquot_apply_dqblk(d, &di);
	EXPECT_EQ(d->dq_dqb.dqb_btime, 5555);
	di = {};
	// The soft limit of 4 blocks from before still holds, because the limits are not marked valid
	// this time; 1024 bytes are one block, below it.
	di.dqb_valid = QIF_SPACE; // below the soft limit: no grace
	di.dqb_curspace = 1024;
	set_bit(DQ_BLKS, &d->dq_flags);
	dquot_apply_dqblk(d, &di);
	EXPECT_EQ(d->dq_dqb.dqb_btime, 0);
	EXPECT_FALSE(test_bit(DQ_BLKS, &d->dq_flags));
	di = {};
	di.dqb_valid = QIF_BLIMITS | QIF_ILIMITS; // all four limits 0
	dquot_apply_dqblk(d, &di);
	// A dquot without any limit is flagged DQ_FAKE, while its usage stays, as shown by the next
	// check.
	EXPECT_TRUE(test_bit(DQ_FAKE, &d->dq_flags));
	EXPECT_EQ(d->dq_dqb.dqb_curspace, 1024u);
}

// ---- the format-2 file ----

constexpr u32 USR_MAGIC = 0xd9c01f11, GRP_MAGIC = 0xd9c01927;

// The copy avoids an unaligned access into the byte array. The offset is not checked, so it must
// lie at least four bytes before the end of the file.
u32 word(size_t off)
{
	u32 v;
	memcpy(&v, qfile.data() + off, 4);
	return v;
}
void set_word(size_t off, u32 v) { memcpy(qfile.data() + off, &v, 4); }

struct V2 : Fixture {
	const struct quota_format_ops *ops = v2_quota_format.qf_ops;

	void SetUp() override
	{
		Fixture::SetUp();
		// Two blocks of 1024 bytes: the header block and an empty tree root.
		qfile.assign(2048, 0);
		// After the magic and version come the two grace times, the flags, the block count of 2 at
		// byte 20, and the heads of the free-block and free-entry lists, where 0 means empty.
		const u32 head[8] = {USR_MAGIC, 0, 604800, 86400, 0, 2, 0, 0};
		memcpy(qfile.data(), head, sizeof(head));
		ASSERT_EQ(ops->check_quota_file(&sb, USRQUOTA), 1);
		ASSERT_EQ(ops->read_file_info(&sb, USRQUOTA), 0);
	}
	const struct v2_mem_dqinfo &info() { return sb.s_dquot.info[USRQUOTA].v2; }
	// A record stored with limits and usage taken from its id.
	struct dquot *store(u32 id)
	{
		struct dquot *d = make(id);
		d->dq_dqb = {id + 1, id, (u64)id * 1024, id + 3, id + 2, id % 7, 0, 0};
		EXPECT_EQ(ops->commit_dqblk(d), 0);
		// dq_off is the record's byte offset in the file; 0 stands for no record, since the header
		// lies there.
		EXPECT_NE(d->dq_off, 0);
		return d;
	}
	void expect_read_back(u32 id)
	{
		// The new dquot has no offset yet, so the read must find the record by walking the tree.
		struct dquot *d = make(id);
		ASSERT_EQ(ops->read_dqblk(d), 0);
		EXPECT_EQ(d->dq_dqb.dqb_bhardlimit, id + 1);
		EXPECT_EQ(d->dq_dqb.dqb_curspace, (u64)id * 1024);
		EXPECT_EQ(d->dq_dqb.dqb_curinodes, id % 7);
		EXPECT_FALSE(test_bit(DQ_FAKE, &d->dq_flags));
	}
	// Empties a stored record and releases it: the format deletes it.
	void remove(struct dquot *d)
	{
		d->dq_dqb = {};
		// The flag is set by hand because the limits are cleared directly and not through
		// dquot_apply_dqblk.
		set_bit(DQ_FAKE, &d->dq_flags);
		EXPECT_EQ(ops->release_dqblk(d), 0);
		EXPECT_EQ(d->dq_off, 0);
	}
};

TEST_F(V2, HeaderChecks)
{
	set_word(0, GRP_MAGIC);
	EXPECT_EQ(ops->check_quota_file(&sb, USRQUOTA), 0);
	EXPECT_EQ(ops->check_quota_file(&sb, GRPQUOTA), 1);
	set_word(4, 1);
	EXPECT_EQ(ops->check_quota_file(&sb, GRPQUOTA), 0);
	// Six bytes cut the 8-byte magic and version short, and the information that starts at byte 8
	// is gone altogether.
	qfile.resize(6);
	EXPECT_EQ(ops->check_quota_file(&sb, GRPQUOTA), 0);
	EXPECT_EQ(ops->read_file_info(&sb, GRPQUOTA), -1);
}

TEST_F(V2, RecordsRoundTripThroughTheTree)
{
	// The ids cover two neighbours in one leaf block, one with four different index bytes, and one
	// near the top of the range.
	for (u32 id : {1000u, 1001u, 0x01020304u, 0xfffffffeu})
		store(id);
	for (u32 id : {1000u, 1001u, 0x01020304u, 0xfffffffeu})
		expect_read_back(id);
	struct dquot *absent = make(4242);
	// An id without a record is no error: the read succeeds and leaves a dquot with no limits and
	// no offset.
	EXPECT_EQ(ops->read_dqblk(absent), 0);
	EXPECT_TRUE(test_bit(DQ_FAKE, &absent->dq_flags));
	EXPECT_EQ(absent->dq_off, 0);
	// The information written back carries the grown file.
	EXPECT_EQ(ops->write_file_info(&sb, USRQUOTA), 0);
	EXPECT_EQ(word(20), info().dqi_blocks);
	EXPECT_EQ(qfile.size(), (size_t)info().dqi_blocks * 1024);
}

TEST_F(V2, IdsDifferingInTheLowByteShareTreeBlocks)
{
	store(0x100);
	const u32 after_one = info().dqi_blocks;
	EXPECT_EQ(after_one, 6u); // header, root, three tree levels, one data block
	// 0x100 and 0x101 differ only in the last index, so the second needs just another entry in the
	// same leaf block and another slot in the same data block.
	store(0x101);
	EXPECT_EQ(info().dqi_blocks, after_one);
}

TEST_F(V2, AnEmptyIdZeroRecordIsNotAFreeSlot)
{
	struct dquot *d = make(0);
	ASSERT_EQ(ops->commit_dqblk(d), 0);
	// An all-zero record for id 0 would look like an unused slot. The 1 sits at byte 40 of the
	// 48-byte record and is turned back into 0 on reading.
	EXPECT_EQ(word((size_t)d->dq_off + 40), 1u); // itime 1 marks it used
	struct dquot *back = make(0);
	ASSERT_EQ(ops->read_dqblk(back), 0);
	EXPECT_EQ(back->dq_off, d->dq_off);
	EXPECT_EQ(back->dq_dqb.dqb_itime, 0);
	EXPECT_TRUE(test_bit(DQ_FAKE, &back->dq_flags));
	// Another id stored with nothing keeps its id and its slot.
	struct dquot *other = make(9);
	ASSERT_EQ(ops->commit_dqblk(other), 0);
	EXPECT_NE(other->dq_off, d->dq_off);
	EXPECT_EQ(word((size_t)other->dq_off), 9u);
}

TEST_F(V2, DataBlocksMoveBetweenTheFreeLists)
{
	std::vector<struct dquot *> recs;
	// A data block has a 16-byte header and 48-byte records, so (1024 - 16) / 48 = 21 records fill
	// it exactly.
	for (u32 id = 1; id <= 21; id++)
		recs.push_back(store(id));
	const u32 data_blk = (u32)(recs[0]->dq_off / 1024);
	for (auto *d : recs)
		EXPECT_EQ(d->dq_off / 1024, data_blk);
	EXPECT_EQ(info().dqi_free_entry, 0u); // full: on neither list
	struct dquot *next = store(22);
	EXPECT_NE(next->dq_off / 1024, data_blk);
	const u32 second_blk = (u32)(next->dq_off / 1024);
	EXPECT_EQ(info().dqi_free_entry, second_blk);
	remove(recs[4]); // a slot frees: back at the head of the list
	EXPECT_EQ(info().dqi_free_entry, data_blk);
	EXPECT_EQ(word((size_t)data_blk * 1024 + 4), 0u);  // no previous
	EXPECT_EQ(word((size_t)second_blk * 1024 + 4), data_blk);
	struct dquot *reuse = store(23);
	// Id 5 was the fifth record stored, so its slot has index 4 and starts at byte 16 + 4 * 48 =
	// 208 of the block.
	EXPECT_EQ(reuse->dq_off, (loff_t)data_blk * 1024 + 16 + 4 * 48);
	remove(next); // its last record: the block goes to the free-block list
	EXPECT_EQ(info().dqi_free_blk, second_blk);
	const u32 blocks = info().dqi_blocks;
	store(0x7000000); // a new path reuses freed blocks before growing
	// The path for 0x7000000 takes three tree blocks and, as the first data block is full again,
	// one data block. One of these four comes from the free list, so the file grows by three at
	// most.
	EXPECT_LE(info().dqi_blocks, blocks + 3);
	for (u32 id = 1; id <= 21; id++)
		if (id != 5)
			expect_read_back(id);
}

TEST_F(V2, RemovingEveryRecordKeepsOnlyTheRoot)
{
	// The first two ids share the tree block under root entry 0 and the third has a path of its
	// own. That makes 3 + 2 + 3 tree blocks and one data block, nine in all to be freed.
	std::vector<struct dquot *> recs = {store(1000), store(0x00ff00aa), store(0x12345678)};
	for (auto *d : recs)
		remove(d);
	for (size_t i = 1024; i < 2048; i++)
		ASSERT_EQ(qfile[i], 0) << "root byte " << i;
	// Every other block is on the free-block list, reachable from its head.
	unsigned listed = 0;
	// The first word of a free block is the number of the next one, and 0 ends the list. The cap
	// of 100 stops the walk if the list runs in a circle.
	for (u32 blk = info().dqi_free_blk; blk && listed < 100; blk = word((size_t)blk * 1024))
		listed++;
	EXPECT_EQ(listed, info().dqi_blocks - 2);
}

TEST_F(V2, DamagedPointersEndInErrors)
{
	store(1000); // 0x000003e8: indexes 0, 0, 3 and 0xe8 down the tree
	// Each level is indexed by one byte of the id, highest first, with four bytes per entry; the
	// offsets of the first and last reference on the path are kept to be overwritten below.
	const u32 l1 = word(1024), l2 = word((size_t)l1 * 1024), l3 = word((size_t)l2 * 1024 + 3 * 4);
	const size_t root_ref = 1024, data_ref = (size_t)l3 * 1024 + 0xe8 * 4;
	// When the root is its own subtree, indexes 0 and 0 lead back to block 1 and index 3 finds an
	// empty entry there, so the id counts as absent. Taking block 1 for a data block instead finds
	// no record of id 1000, which is an error.
	struct {
		const char *name;
		size_t at;
		u32 value;
		int err;
	} cases[] = {
		{"a subtree past the end of the file", root_ref, 99999, -EIO},
		{"the root as its own subtree", root_ref, 1, 0}, // four levels at most: absent
		{"a data block without the id", data_ref, 1, -EIO},
		{"a data block past the end", data_ref, 12345, -EIO},
	};
	const std::vector<unsigned char> good = qfile;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each row starts from the intact file, so only one reference is damaged at a time.
		qfile = good;
		set_word(c.at, c.value);
		struct dquot *d = make(1000);
		EXPECT_EQ(ops->read_dqblk(d), c.err);
		// Absent or failed, the dquot must end up with no limits and no offset, so that no later
		// write goes to a wrong place.
		EXPECT_TRUE(test_bit(DQ_FAKE, &d->dq_flags));
		EXPECT_EQ(d->dq_off, 0);
	}
	qfile = good;
	// The restored file reads correctly again, which ties the errors above to the changed words
	// alone.
	expect_read_back(1000);
}

} // namespace
