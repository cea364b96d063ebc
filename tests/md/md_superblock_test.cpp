// The md superblock formats on the host: placement of both versions,
// the folded 0.90 checksum, the event-counter rule, images built by sync
// and read back by decode and validate, the refusals of bad images, the
// resync pacing arithmetic, both decoders fed random damage, and the
// superblocks Debian's mdadm writes in each format.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include <kavix/fs.h>
#include <kavix/string.h>
#include "../../drivers/md/md_super.h"
#include "../../drivers/md/md_calc.h"

// The decoders' seams: the image lives in the member's buffer, and the
// device number is kept where the block device would be.
void *md_sb_image(mdk_rdev_t *rdev) { return (void *)rdev->sb_page; }
dev_t md_rdev_devnum(mdk_rdev_t *rdev) { return (dev_t)(uintptr_t)rdev->bdev; }

namespace {

struct Member {
	mdk_rdev_t rdev{};
	alignas(4) unsigned char image[4096]{};
	Member(dev_t dev)
	{
		rdev.sb_page = (struct page *)image;
		rdev.bdev = (struct block_device *)(uintptr_t)dev;
		rdev.desc_nr = -1;
		rdev.raid_disk = -1;
		INIT_LIST_HEAD(&rdev.same_set);
	}
	mdp_super_t *sb90() { return (mdp_super_t *)image; }
	mdp_superblock_1 *sb1() { return (mdp_superblock_1 *)image; }
};

struct Array {
	mddev_t mddev{};
	Array()
	{
		INIT_LIST_HEAD(&mddev.members);
		mddev.reshape_position = MaxSector;
		mddev.resync_start = MaxSector;
	}
	void add(Member &m) { list_add_tail(&m.rdev.same_set, &mddev.members); }
};

constexpr sector_t DEV_SECTORS = 2 * 16384; // 16 MB members

int decode(int fmt, Member &m, Member *ref, int minor = 0, sector_t sectors = DEV_SECTORS)
{
	md_sb_target t = {sectors, 512, "memb", "refm"};
	return super_types[fmt].decode(&m.rdev, ref ? &ref->rdev : nullptr, minor, &t);
}

// A 0.90 mirror: members 0 and 1 in their slots, member 2 a spare.
struct Mirror90 {
	Array a;
	Member m[3] = {Member(MKDEV(1, 0)), Member(MKDEV(1, 1)), Member(MKDEV(1, 2))};
	Mirror90(u64 events = 41)
	{
		mddev_t &d = a.mddev;
		d.metadata_major = 0;
		d.metadata_minor = 90;
		d.persistent = 1;
		d.level = 1;
		d.raid_disks = 2;
		d.component_size = 16320;
		d.events = events;
		d.in_sync = 1;
		memcpy(d.uuid, "0123456789abcdef", 16);
		for (int i = 0; i < 3; i++) {
			a.add(m[i]);
			if (i < 2) {
				m[i].rdev.raid_disk = i;
				set_bit(In_sync, &m[i].rdev.state_flags);
			}
		}
		for (auto &x : m)
			super_types[0].sync(&d, &x.rdev);
	}
};

TEST(MdSuperblock, Placement)
{
	static const struct {
		u64 kb, want;
	} v090[] = {{1000000, 999936}, {1000050, 999936}, {128, 64}, {127, 0}, {16384, 16320}};
	for (const auto &c : v090)
		EXPECT_EQ(calc_sb_offset_90(c.kb), c.want) << c.kb;
	static const struct {
		u64 sectors;
		int minor;
		u64 want;
	} v1[] = {{2000000, 0, 1999984}, {2000007, 0, 1999984}, {2000000, 1, 0}, {2000000, 2, 8}, {2000000, 3, ~0ULL}};
	for (const auto &c : v1)
		EXPECT_EQ(calc_sb_1_sector(c.sectors, c.minor), c.want) << c.sectors << " minor " << c.minor;
}

TEST(MdSuperblock, EventRule)
{
	static const struct {
		u64 events;
		bool clean, skip;
		u64 want;
		bool skip_after;
	} cases[] = {
		{5, true, true, 4, true},    // back to the previous clean state
		{1, true, true, 2, true},    // 1 never goes down to 0
		{4, false, true, 5, true},   // clean to dirty: odd
		{4, true, false, 6, false},  // forced while clean: stays even
		{5, false, false, 7, false}, // dirty stays odd
		{6, true, true, 8, false},   // clean with nothing to undo
	};
	for (const auto &c : cases) {
		bool skip = c.skip;
		EXPECT_EQ(md_next_events(c.events, c.clean, &skip), c.want) << c.events;
		EXPECT_EQ(skip, c.skip_after) << c.events;
	}
}

TEST(MdSuperblock, Checksum90Folds)
{
	Mirror90 x;
	mdp_super_t *sb = x.m[0].sb90();
	EXPECT_EQ(sb->sb_csum, calc_sb_csum(sb));
	// A stored sum that differs but folds the same is accepted.
	const u32 c = sb->sb_csum;
	ASSERT_GT(c & 0xffff, 0u);
	sb->sb_csum = (c & 0xffff0000u) + 0x10000u + ((c & 0xffff) - 1);
	ASSERT_NE(sb->sb_csum, c);
	EXPECT_EQ(decode(0, x.m[0], nullptr), 1);
	sb->sb_csum = c + 1;
	printk_log().clear();
	EXPECT_EQ(decode(0, x.m[0], nullptr), -EINVAL);
	EXPECT_NE(printk_log().find("md: invalid superblock checksum on memb\n"), std::string::npos);
}

TEST(MdSuperblock, RoundTrip90)
{
	Mirror90 x(41);
	// The member with the higher count is fresher; nr_disks may differ.
	x.m[1].sb90()->events_lo = 43;
	x.m[1].sb90()->nr_disks = 2;
	x.m[1].sb90()->sb_csum = calc_sb_csum(x.m[1].sb90());
	EXPECT_EQ(decode(0, x.m[0], nullptr), 1);
	EXPECT_EQ(decode(0, x.m[1], &x.m[0]), 1);
	EXPECT_EQ(decode(0, x.m[2], &x.m[1]), 0);
	EXPECT_EQ(x.m[0].rdev.sb_offset, 16320u);
	EXPECT_EQ(x.m[0].rdev.size, 16320u);
	EXPECT_EQ(x.m[2].rdev.desc_nr, 2);

	Array b;
	mddev_t &d = b.mddev;
	EXPECT_EQ(super_types[0].validate(&d, &x.m[1].rdev), 0);
	EXPECT_EQ(d.level, 1);
	EXPECT_EQ(d.raid_disks, 2);
	EXPECT_EQ(d.component_size, 16320u);
	EXPECT_EQ(d.events, 43u);
	EXPECT_EQ(d.max_disks, 27);
	EXPECT_EQ(d.resync_start, MaxSector); // written clean
	EXPECT_EQ(memcmp(d.uuid, "0123456789abcdef", 16), 0);
	EXPECT_EQ(x.m[1].rdev.raid_disk, 1);
	EXPECT_TRUE(test_bit(In_sync, &x.m[1].rdev.state_flags));
	// One event behind joins; two behind is refused while assembling,
	// and only stays a spare in a running array.
	EXPECT_EQ(super_types[0].validate(&d, &x.m[2].rdev), -EINVAL);
	x.m[0].sb90()->events_lo = 42;
	EXPECT_EQ(super_types[0].validate(&d, &x.m[0].rdev), 0);
	EXPECT_EQ(x.m[0].rdev.raid_disk, 0);
	struct mdk_personality p{};
	d.personality = &p;
	EXPECT_EQ(super_types[0].validate(&d, &x.m[0].rdev), 0);
	EXPECT_EQ(x.m[0].rdev.raid_disk, -1);

	// Sync rebuilds descriptors: a failed slot-1 member and a spare.
	Mirror90 y;
	set_bit(Faulty, &y.m[1].rdev.state_flags);
	clear_bit(In_sync, &y.m[1].rdev.state_flags);
	y.m[1].rdev.raid_disk = -1;
	super_types[0].sync(&y.a.mddev, &y.m[0].rdev);
	const mdp_super_t *sb = y.m[0].sb90();
	EXPECT_EQ(sb->active_disks, 1u);
	EXPECT_EQ(sb->working_disks, 2u);
	EXPECT_EQ(sb->failed_disks, 1u); // the emptied slot 1; the faulty member is not counted
	EXPECT_EQ(sb->spare_disks, 1u);
	EXPECT_EQ(sb->disks[1].state, (1u << MD_DISK_REMOVED) | (1u << MD_DISK_FAULTY));
	EXPECT_EQ(sb->this_disk.number, 0u);
	EXPECT_EQ(sb->state & 1, 1u);
	// A dirty array records no clean bit and no checkpoint.
	y.a.mddev.in_sync = 0;
	super_types[0].sync(&y.a.mddev, &y.m[0].rdev);
	EXPECT_EQ(y.m[0].sb90()->state & 1, 0u);
	EXPECT_EQ(y.m[0].sb90()->recovery_cp, 0u);
}

TEST(MdSuperblock, Refusals90)
{
	static const struct {
		const char *what;
		void (*spoil)(mdp_super_t *);
		bool with_ref;
		const char *line; // null: refused without a message
	} cases[] = {
		{"magic", [](mdp_super_t *s) { s->md_magic = 0x12345678; }, false,
		 "md: invalid raid superblock magic on memb\n"},
		{"version", [](mdp_super_t *s) { s->minor_version = 89; }, false, "Bad version number 0.89 on memb\n"},
		{"no slots", [](mdp_super_t *s) { s->raid_disks = 0; }, false, nullptr},
		{"bitmap level", [](mdp_super_t *s) { s->state |= 1u << 8, s->level = 0; }, false,
		 "md: bitmaps not supported for this level.\n"},
		{"uuid", [](mdp_super_t *s) { s->set_uuid2 ^= 1; }, true, "md: memb has different UUID to refm\n"},
		{"same uuid", [](mdp_super_t *s) { s->raid_disks = 3; }, true,
		 "md: memb has same UUID but different superblock to refm\n"},
		{"too small", [](mdp_super_t *s) { s->level = 5, s->size = 20000; }, false, nullptr},
	};
	for (const auto &c : cases) {
		Mirror90 x;
		c.spoil(x.m[1].sb90());
		x.m[1].sb90()->sb_csum = calc_sb_csum(x.m[1].sb90());
		printk_log().clear();
		EXPECT_EQ(decode(0, x.m[1], c.with_ref ? &x.m[0] : nullptr), -EINVAL) << c.what;
		if (c.line)
			EXPECT_NE(printk_log().find(c.line), std::string::npos) << c.what << ": " << printk_log();
		else
			EXPECT_EQ(printk_log(), "") << c.what;
	}
}

// A 1.x image for minor 2 (4 KB in) of a 16 MB member.
void make_sb1(Member &m, int dev_number, u64 events)
{
	memset(m.image, 0, sizeof(m.image));
	mdp_superblock_1 *sb = m.sb1();
	sb->magic = MD_SB_MAGIC;
	sb->major_version = 1;
	memset(sb->set_uuid, 0x5a, 16);
	sb->level = 1;
	sb->chunksize = 0;
	sb->raid_disks = 2;
	sb->data_offset = 16;
	sb->data_size = DEV_SECTORS - 16;
	sb->size = DEV_SECTORS - 16;
	sb->super_offset = 8;
	sb->dev_number = dev_number;
	sb->events = events;
	sb->resync_offset = MaxSector;
	sb->max_dev = 3;
	sb1_roles(sb)[0] = 0;
	sb1_roles(sb)[1] = 1;
	sb1_roles(sb)[2] = MD_DISK_ROLE_SPARE;
	sb->sb_csum = calc_sb_1_csum(sb);
}

TEST(MdSuperblock, RoundTrip1)
{
	Member m0(MKDEV(1, 0)), m1(MKDEV(1, 1)), m2(MKDEV(1, 2));
	make_sb1(m0, 0, 10);
	make_sb1(m1, 1, 12);
	make_sb1(m2, 2, 12);
	EXPECT_EQ(decode(1, m0, nullptr, 2), 1);
	EXPECT_EQ(decode(1, m1, &m0, 2), 1);
	EXPECT_EQ(decode(1, m2, &m1, 2), 0);
	EXPECT_EQ(m0.rdev.sb_offset, 4u);
	EXPECT_EQ(m0.rdev.data_offset, 16u);
	EXPECT_EQ(m0.rdev.sb_size, 512);
	EXPECT_EQ(m0.rdev.preferred_minor, 0xffff);
	EXPECT_EQ(m0.rdev.size, (DEV_SECTORS - 16) / 2);

	Array a;
	mddev_t &d = a.mddev;
	EXPECT_EQ(super_types[1].validate(&d, &m1.rdev), 0);
	EXPECT_EQ(d.metadata_major, 1);
	EXPECT_EQ(d.max_disks, 1920);
	EXPECT_EQ(d.component_size, (DEV_SECTORS - 16) / 2);
	EXPECT_EQ(d.default_bitmap_offset, 2);
	EXPECT_EQ(super_types[1].validate(&d, &m0.rdev), -EINVAL); // two events behind
	EXPECT_EQ(super_types[1].validate(&d, &m2.rdev), 0);
	EXPECT_EQ(m2.rdev.raid_disk, -1);
	EXPECT_EQ(m1.rdev.raid_disk, 1);

	// Sync writes roles for faulty, in-sync and spare members and grows
	// max_dev to the highest descriptor.
	a.add(m1);
	a.add(m2);
	m2.rdev.desc_nr = 5;
	set_bit(Faulty, &m1.rdev.state_flags);
	clear_bit(In_sync, &m1.rdev.state_flags);
	d.events = 14;
	super_types[1].sync(&d, &m1.rdev);
	const mdp_superblock_1 *sb = m1.sb1();
	EXPECT_EQ(sb->max_dev, 6u);
	EXPECT_EQ(sb1_roles(sb)[1], MD_DISK_ROLE_FAULTY);
	EXPECT_EQ(sb1_roles(sb)[5], MD_DISK_ROLE_SPARE);
	EXPECT_EQ(sb1_roles(sb)[0], MD_DISK_ROLE_FAULTY); // no member: marked failed
	EXPECT_EQ(sb->events, 14u);
	EXPECT_EQ(sb->sb_csum, calc_sb_1_csum(sb));
	// A recovering member records how far it got.
	clear_bit(Faulty, &m1.rdev.state_flags);
	m1.rdev.recovery_offset = 1000;
	super_types[1].sync(&d, &m1.rdev);
	EXPECT_EQ(sb->feature_map, MD_FEATURE_RECOVERY_OFFSET);
	EXPECT_EQ(sb->recovery_offset, 1000u);
	EXPECT_EQ(sb1_roles(sb)[1], 1);
}

TEST(MdSuperblock, Refusals1)
{
	static const struct {
		const char *what;
		void (*spoil)(mdp_superblock_1 *);
		bool with_ref;
		const char *line;
	} cases[] = {
		{"feature bit 3", [](mdp_superblock_1 *s) { s->feature_map = 8; }, false, nullptr},
		{"max_dev", [](mdp_superblock_1 *s) { s->max_dev = 1921; }, false, nullptr},
		{"offset", [](mdp_superblock_1 *s) { s->super_offset = 0; }, false, nullptr},
		{"major", [](mdp_superblock_1 *s) { s->major_version = 2; }, false, nullptr},
		{"data_size", [](mdp_superblock_1 *s) { s->data_size = 9, s->size = 9; }, false,
		 "md: data_size too small on memb\n"},
		{"bitmap level", [](mdp_superblock_1 *s) { s->feature_map = 1, s->level = 0; }, false,
		 "md: bitmaps not supported for this level.\n"},
		{"past the device", [](mdp_superblock_1 *s) { s->data_size = DEV_SECTORS; }, false, nullptr},
		{"size above data", [](mdp_superblock_1 *s) { s->size = DEV_SECTORS; }, false, nullptr},
		{"uuid", [](mdp_superblock_1 *s) { s->set_uuid[3] ^= 1; }, true,
		 "md: memb has strangely different superblock to refm\n"},
	};
	for (const auto &c : cases) {
		Member ref(MKDEV(1, 0)), m(MKDEV(1, 1));
		make_sb1(ref, 0, 5);
		make_sb1(m, 1, 5);
		c.spoil(m.sb1());
		m.sb1()->sb_csum = calc_sb_1_csum(m.sb1());
		printk_log().clear();
		EXPECT_EQ(decode(1, m, c.with_ref ? &ref : nullptr, 2), -EINVAL) << c.what;
		if (c.line)
			EXPECT_NE(printk_log().find(c.line), std::string::npos) << c.what << ": " << printk_log();
		else
			EXPECT_EQ(printk_log(), "") << c.what;
	}
	Member m(MKDEV(1, 1));
	make_sb1(m, 1, 5);
	m.sb1()->sb_csum ^= 1;
	printk_log().clear();
	EXPECT_EQ(decode(1, m, nullptr, 2), -EINVAL);
	EXPECT_NE(printk_log().find("md: invalid superblock checksum on memb\n"), std::string::npos);
	EXPECT_EQ(decode(1, m, nullptr, 3), -EINVAL); // no placement for minor 3
}

// The 1.x checksum over an odd number of roles ends with a 16-bit word.
TEST(MdSuperblock, Checksum1OddRoles)
{
	Member m(MKDEV(1, 0));
	make_sb1(m, 0, 1);
	mdp_superblock_1 *sb = m.sb1();
	u64 sum = 0;
	const u8 *p = m.image;
	for (unsigned i = 0; i < 256 + 4; i += 4)
		if (i != 216)
			sum += (u32)p[i] | (u32)p[i + 1] << 8 | (u32)p[i + 2] << 16 | (u32)p[i + 3] << 24;
	sum += (u32)p[260] | (u32)p[261] << 8;
	EXPECT_EQ(sb->sb_csum, (u32)sum + (u32)(sum >> 32));
}

TEST(MdSuperblock, Pacing)
{
	static const struct {
		unsigned long speed;
		int min, max;
		bool idle, throttle;
	} cases[] = {
		{500, 1000, 200000, false, false},  // below the minimum: never held back
		{1000, 1000, 200000, false, false}, // at the minimum
		{5000, 1000, 200000, true, false},  // idle members: full speed
		{5000, 1000, 200000, false, true},  // other I/O on the members
		{250000, 1000, 200000, true, true}, // above the maximum
	};
	for (const auto &c : cases)
		EXPECT_EQ(md_sync_throttle(c.speed, c.min, c.max, c.idle), c.throttle) << c.speed << " " << c.idle;
	// 2000 sectors in 999 ms is one second's worth: 1000 KB/s plus one.
	EXPECT_EQ(md_sync_speed(2000, 999), 1001u);
	EXPECT_EQ(md_sync_speed(2000, 1000), 501u);
	EXPECT_EQ(md_per_milli(0, 1000), 0u);
	EXPECT_EQ(md_per_milli(524288, 1048576), 499u);
	EXPECT_EQ(md_per_milli(1048576, 1048576), 999u);
	// Huge arrays scale down instead of overflowing.
	EXPECT_EQ(md_per_milli(1ULL << 52, 1ULL << 53), 499u);
	EXPECT_EQ(md_finish_seconds(100000, 50000, 10, 20000), 49u); // 50000 / 101 per 10 s, in hundredths
}

// Random damage to good images never crashes a decoder, and whatever is
// accepted describes a member that fits the device.
TEST(MdSuperblock, Fuzz)
{
	std::mt19937 rng(53);
	for (int fmt = 0; fmt < 2; fmt++) {
		for (int round = 0; round < 20000; round++) {
			Mirror90 x;
			Member ref(MKDEV(1, 0)), m(MKDEV(1, 1));
			if (fmt == 0) {
				memcpy(ref.image, x.m[0].image, 4096);
				memcpy(m.image, x.m[1].image, 4096);
			} else {
				make_sb1(ref, 0, 3);
				make_sb1(m, 1, 3);
			}
			const int flips = 1 + rng() % 8;
			for (int i = 0; i < flips; i++) {
				unsigned at = rng() % (fmt == 0 ? 4096 : 300);
				m.image[at] ^= (unsigned char)(1u << (rng() % 8));
			}
			if (rng() % 2) { // keep the checksum right so the checks behind it run
				if (fmt == 0)
					m.sb90()->sb_csum = calc_sb_csum(m.sb90());
				else if (m.sb1()->max_dev <= MD_SB1_MAX_DEV)
					m.sb1()->sb_csum = calc_sb_1_csum(m.sb1());
			}
			const int r = decode(fmt, m, rng() % 2 ? &ref : nullptr, 2);
			ASSERT_TRUE(r == -EINVAL || r == 0 || r == 1) << r;
			if (r >= 0) {
				EXPECT_LE(m.rdev.size * 2, DEV_SECTORS);
				Array a;
				super_types[fmt].validate(&a.mddev, &m.rdev);
				EXPECT_LT(m.rdev.raid_disk, fmt == 0 ? (int)0x7fffffff : 0x10000);
			}
		}
	}
}

// Superblocks that Debian's mdadm wrote for a two-way mirror in each
// format (boot.md_images dumps each member's region with od): our
// placement finds them where mdadm put them, and both members load and
// validate into a clean mirror with its two slots.
struct Region {
	u64 base = 0;
	std::vector<unsigned char> bytes = std::vector<unsigned char>(65536);
};

// The regions of the console log by format and member; od's "*" repeats
// the previous line up to the next offset.
std::map<std::string, Region> read_mdadm_regions(const char *path)
{
	std::map<std::string, Region> out;
	FILE *f = fopen(path, "r");
	if (!f)
		return out;
	char line[256];
	Region *cur = nullptr;
	unsigned char last[16] = {};
	bool repeat = false;
	long prev = 0;
	while (fgets(line, sizeof(line), f)) {
		if (strncmp(line, "mdimg begin ", 12) == 0) {
			// "mdimg begin FORMAT MEMBER BASE"
			char *meta = line + 12, *p = strchr(meta, ' ');
			if (!p)
				continue;
			*p++ = 0;
			const long member = strtol(p, &p, 10);
			cur = &out[std::string(meta) + "/" + std::to_string(member)];
			cur->base = strtoull(p, nullptr, 10);
			repeat = false;
			continue;
		}
		if (!cur)
			continue;
		if (strncmp(line, "mdimg end", 9) == 0) {
			cur = nullptr;
			continue;
		}
		if (line[0] == '*') {
			repeat = true;
			continue;
		}
		char *p = line;
		long off = strtol(p, &p, 10);
		if (p == line || off < 0 || off > 65536)
			continue;
		for (long o = prev + 16; repeat && o < off; o += 16)
			memcpy(&cur->bytes[o], last, 16);
		repeat = false;
		int n = 0;
		for (unsigned v; n < 16 && off + n < 65536; n++) {
			char *q = p;
			v = (unsigned)strtoul(p, &p, 16);
			if (p == q)
				break;
			last[n] = (unsigned char)v;
			cur->bytes[off + n] = (unsigned char)v;
		}
		prev = off;
	}
	fclose(f);
	return out;
}

TEST(MdSuperblock, MdadmImages)
{
	const auto regions = read_mdadm_regions(MD_IMAGES_LOG);
	constexpr sector_t SECTORS = 2 * 4096; // 4 MB RAM disks
	static const struct {
		const char *meta;
		int fmt, minor;
	} formats[] = {{"0.90", 0, 0}, {"1.0", 1, 0}, {"1.1", 1, 1}, {"1.2", 1, 2}};
	for (const auto &fm : formats) {
		SCOPED_TRACE(fm.meta);
		Member m[2] = {Member(MKDEV(1, 0)), Member(MKDEV(1, 1))};
		u64 found[2] = {};
		for (int i = 0; i < 2; i++) {
			const auto it = regions.find(std::string(fm.meta) + "/" + std::to_string(i));
			ASSERT_NE(it, regions.end());
			const Region &r = it->second;
			size_t at = 0;
			while (at + 4096 <= r.bytes.size() && memcmp(&r.bytes[at], "\xfc\x4e\x2b\xa9", 4) != 0)
				at += 512;
			ASSERT_LE(at + 4096, r.bytes.size());
			memcpy(m[i].image, &r.bytes[at], 4096);
			found[i] = r.base + at;
		}
		EXPECT_GE(decode(fm.fmt, m[0], nullptr, fm.minor, SECTORS), 0);
		EXPECT_EQ(decode(fm.fmt, m[1], &m[0], fm.minor, SECTORS), 0);
		for (int i = 0; i < 2; i++)
			EXPECT_EQ((u64)m[i].rdev.sb_offset * 1024, found[i]);

		Array a;
		mddev_t &d = a.mddev;
		EXPECT_EQ(super_types[fm.fmt].validate(&d, &m[0].rdev), 0);
		EXPECT_EQ(super_types[fm.fmt].validate(&d, &m[1].rdev), 0);
		EXPECT_EQ(d.metadata_major, fm.fmt);
		EXPECT_EQ(d.level, 1);
		EXPECT_EQ(d.raid_disks, 2);
		EXPECT_EQ(d.resync_start, MaxSector);
		EXPECT_GT(d.component_size, 0u);
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(m[i].rdev.raid_disk, i);
			EXPECT_TRUE(test_bit(In_sync, &m[i].rdev.state_flags));
			EXPECT_GE(m[i].rdev.size, d.component_size);
		}

		// One flipped byte in mdadm's image is caught by the checksum.
		m[1].image[40] ^= 1;
		EXPECT_LT(decode(fm.fmt, m[1], &m[0], fm.minor, SECTORS), 0);
	}
}

} // namespace
