// Partition tables: every format over crafted images (the slots filled,
// the line printed, the refusals), then each image corrupted and cut
// short at random. Sectors come from pages with a guard page behind them,
// so a parser reading past the 512 bytes it was given faults the test.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fake_printk.h"
#include "fake_slab.h"

#include "hosted.h"
#include <kavix/blkdev.h>
#include <kavix/err.h>
#include <kavix/fs.h>
#include <kavix/genhd.h>
#include <kavix/string.h>
#include <kavix/slab.h>
#include "../../block/partitions/check.h"

namespace {

using Sector = std::array<uint8_t, 512>;

// A sparse disk: absent sectors read as zeros, sectors at or past `size`
// and those in `bad` fail.
struct Image {
	// Counted in 512-byte sectors, whatever sector size the scan is told the disk has.
	uint64_t size = 0;
	std::map<uint64_t, Sector> data;
	std::set<uint64_t> bad;
	// Hands out the sector for writing, creating it as zeros if absent. It does not look at
	// `size`, so an image can hold sectors that reads then refuse. Map nodes stay put, so a
	// pointer from one call survives later ones.
	uint8_t *at(uint64_t n)
	{
		auto it = data.find(n);
		if (it == data.end())
			it = data.emplace(n, Sector{}).first;
		return it->second.data();
	}
};

// The image read_dev_sector serves from. It has no parameter of its own for it, so scan() points
// this at its image before calling check_partition.
Image *current;

// Sector buffers end where a PROT_NONE page begins.
struct GuardedSector {
	uint8_t *base = nullptr;
	bool used = false;
	// The last 512 bytes of the first page: byte 511 is readable, byte 512 is the first of the
	// guard page.
	uint8_t *buf() { return base + 4096 - 512; }
};
// Also the limit on sectors held at once: a ninth read without a put is reported as a failure.
GuardedSector guards[8];
// Reads not yet matched by put_dev_sector; scan() expects it back at zero.
int outstanding;

// Maps the buffers once and keeps them for the life of the process; later calls find `base` set
// and do nothing. It returns void because the ASSERT macros leave the function with a bare return.
void map_guards()
{
	for (auto &g : guards)
		if (!g.base) {
			void *p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			ASSERT_NE(p, MAP_FAILED);
			g.base = (uint8_t *)p;
			ASSERT_EQ(mprotect(g.base + 4096, 4096, PROT_NONE), 0);
		}
}

// The scan's only way to the disk, and the names it prints.
extern "C" unsigned char *read_dev_sector(struct block_device *, sector_t n, struct page **pagep)
{
	*pagep = nullptr;
	// A refused read takes no buffer and leaves *pagep null, so the caller has nothing to give
	// back.
	if (n >= current->size || current->bad.count(n))
		return nullptr;
	for (size_t i = 0; i < std::size(guards); i++)
		if (!guards[i].used) {
			guards[i].used = true;
			outstanding++;
			// find() and not at(): a read must not add sectors to the image, or the list of
			// written sectors would grow with each scan.
			auto it = current->data.find(n);
			if (it == current->data.end())
				memset(guards[i].buf(), 0, 512);
			else
				memcpy(guards[i].buf(), it->second.data(), 512);
			*pagep = (struct page *)(uintptr_t)(i + 1);
			// The page handle set above is no real page but the buffer's index plus one, so that
			// buffer 0 does not come out as a null pointer.
			return guards[i].buf();
		}
	ADD_FAILURE() << "more than " << std::size(guards) << " sectors held at once";
	return nullptr;
}

extern "C" void put_dev_sector(struct page *page)
{
	// Undoes the index-plus-one handle. A null page wraps round to the largest value and fails the
	// bound below.
	const uintptr_t i = (uintptr_t)page - 1;
	ASSERT_LT(i, std::size(guards));
	// Catches a sector put back twice.
	ASSERT_TRUE(guards[i].used);
	guards[i].used = false;
	outstanding--;
}

// The partition number is ignored: the bare disk name comes back for any of them.
extern "C" char *disk_name(struct gendisk *hd, int, char *buf)
{
	strcpy(buf, hd->disk_name);
	return buf;
}

extern "C" const char *bdevname(struct block_device *bdev, char *buf)
{
	strcpy(buf, bdev->bd_disk->disk_name);
	return buf;
}

// ---- writing the formats ----

void le16(uint8_t *p, uint32_t v) { p[0] = v, p[1] = v >> 8; }
// le16 keeps the low 16 bits of what it is given, so the whole word can be passed for the lower
// half.
void le32(uint8_t *p, uint32_t v) { le16(p, v), le16(p + 2, v >> 16); }
void le64(uint8_t *p, uint64_t v) { le32(p, (uint32_t)v), le32(p + 4, (uint32_t)(v >> 32)); }
void be16(uint8_t *p, uint32_t v) { p[0] = v >> 8, p[1] = v; }
void be32(uint8_t *p, uint32_t v) { be16(p, v >> 16), be16(p + 2, v); }

// Written out bit by bit, apart from the kernel's table.
uint32_t crc32_ref(const uint8_t *p, size_t n)
{
	uint32_t c = ~0U;
	while (n--) {
		c ^= *p++;
		// -(c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
		// applied just for set bits without a branch.
		for (int k = 0; k < 8; k++)
			c = c >> 1 ^ (0xEDB88320 & -(c & 1));
	}
	return ~c;
}

// One MS-DOS entry. Start and count are written as given; whether they are relative, and in what
// sector size, depends on where the table sits and how the scan is run.
struct Dos {
	uint8_t boot = 0, type;
	uint32_t start, count;
};
// Fills the slots in order from byte 446. Four entries of 16 bytes end at 510, where the signature
// starts, so a list may hold at most four.
void mbr(uint8_t *s, std::initializer_list<Dos> es)
{
	int i = 0;
	for (const Dos &e : es) {
		uint8_t *p = s + 446 + 16 * i++;
		p[0] = e.boot, p[4] = e.type;
		le32(p + 8, e.start), le32(p + 12, e.count);
	}
	s[510] = 0x55, s[511] = 0xAA;
}

// `index` counts from 0 and becomes partition index + 1. `last` is inclusive: 2048 to 4095 is 2048
// sectors.
struct GptEntry {
	int index;
	uint64_t first, last;
	bool raid = false;
};
// In on-disk order, where the first three fields of a GUID are little-endian: 0fc63daf is stored
// as af 3d c6 0f.
constexpr uint8_t LINUX_GUID[16] = {0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47,
				    0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4};
constexpr uint8_t RAID_GUID[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
				   0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

// The defaults fit together: 128 entries of 128 bytes are 16384 bytes or 32 sectors, so with the
// header in sector 1 the array takes 2 to 33 and 34 is the first usable one.
struct GptLayout {
	uint32_t num_entries = 128, entry_size = 128, header_size = 92;
	uint64_t first_usable = 34;
};

// One header at `lba` with its array at `entry_lba`.
void gpt_copy(Image &d, uint64_t lba, uint64_t alt, uint64_t entry_lba, const std::vector<GptEntry> &es,
	      const GptLayout &l)
{
	// The array is built in one piece because its checksum runs over all of it, empty entries
	// included. Each index must be below num_entries.
	std::vector<uint8_t> arr((size_t)l.num_entries * l.entry_size);
	for (const GptEntry &e : es) {
		uint8_t *p = arr.data() + (size_t)e.index * l.entry_size;
		memcpy(p, e.raid ? RAID_GUID : LINUX_GUID, 16);
		// One non-zero byte is enough to give each entry a unique GUID of its own, the same in
		// both copies.
		p[16] = (uint8_t)(e.index + 1);
		le64(p + 32, e.first), le64(p + 40, e.last);
	}
	for (size_t off = 0; off < arr.size(); off += 512)
		memcpy(d.at(entry_lba + off / 512), arr.data() + off, std::min<size_t>(512, arr.size() - off));
	uint8_t *h = d.at(lba);
	memcpy(h, "EFI PART", 8);
	le32(h + 8, 0x10000), le32(h + 12, l.header_size);
	le64(h + 24, lba), le64(h + 32, alt);
	// With the default array the alternate header is at size - 1 and its entries start at size -
	// 33, which leaves size - 34 as the last usable sector.
	le64(h + 40, l.first_usable), le64(h + 48, d.size - 34);
	memset(h + 56, 0x5A, 16);
	le64(h + 72, entry_lba), le32(h + 80, l.num_entries), le32(h + 84, l.entry_size);
	// The array's checksum has to be in place before the header's is taken, since the header's
	// covers it.
	le32(h + 88, crc32_ref(arr.data(), arr.size()));
	// The header's checksum is computed with its own field zero.
	le32(h + 16, 0);
	// The cap keeps the sum inside the sector when a case asks for a header of 600 bytes.
	le32(h + 16, crc32_ref(h, std::min<uint32_t>(l.header_size, 512)));
}

// Writes both copies, each naming the other as its alternate. For 65536 sectors and the default
// layout the primary is at 1 with entries at 2, the alternate at 65535 with entries at 65535 - 32
// = 65503.
Image gpt_disk(uint64_t size, const std::vector<GptEntry> &es, const GptLayout &l = {})
{
	Image d;
	d.size = size;
	// The protective entry covers the disk from sector 1, its count held to what 32 bits can
	// store.
	mbr(d.at(0), {{0, 0xEE, 1, (uint32_t)std::min<uint64_t>(size - 1, 0xFFFFFFFF)}});
	const uint64_t arr_sectors = ((uint64_t)l.num_entries * l.entry_size + 511) / 512;
	gpt_copy(d, 1, size - 1, 2, es, l);
	gpt_copy(d, size - 1, 1, size - 1 - arr_sectors, es, l);
	return d;
}

// Big-endian words summing to zero, the sum kept in the word at `at`.
void be_sum(uint8_t *s, unsigned words, unsigned at)
{
	// `words` counts 32-bit words but `at` is a byte offset. The old sum is cleared first so that
	// it does not count towards the new one.
	be32(s + at, 0);
	uint32_t sum = 0;
	for (unsigned i = 0; i < words; i++) {
		uint32_t w = (uint32_t)s[4 * i] << 24 | s[4 * i + 1] << 16 | s[4 * i + 2] << 8 | s[4 * i + 3];
		sum += w;
	}
	// Negated modulo 2^32, so adding up all the words, this one included, gives zero.
	be32(s + at, -sum);
}

Image sgi_disk()
{
	Image d;
	d.size = 8192;
	uint8_t *s = d.at(0);
	be32(s, 0x0BE5A941);
	// Slots are 12 bytes: count, start, type, in that order. The first becomes partition 1 at 100
	// with 1000 sectors; index 3 becomes partition 4, the two between left empty.
	uint8_t *p = s + 312;
	be32(p, 1000), be32(p + 4, 100), be32(p + 8, 0x83);
	p = s + 312 + 12 * 3;
	be32(p, 2000), be32(p + 4, 3000), be32(p + 8, 0xFD);
	// Last, as a later write to the label would break the sum.
	be_sum(s, 128, 504);
	return d;
}

// XORs the big-endian half-words before byte 510 and stores the result there, so that the whole
// sector XORs to zero.
void sun_sum(uint8_t *s)
{
	be16(s + 510, 0);
	uint16_t x = 0;
	for (int i = 0; i < 510; i += 2)
		x ^= (uint16_t)(s[i] << 8 | s[i + 1]);
	be16(s + 510, x);
}

Image sun_disk(bool vtoc)
{
	Image d;
	d.size = 1 << 20;
	uint8_t *s = d.at(0);
	be16(s + 508, 0xDABE);
	if (vtoc) {
		be32(s + 128, 1), be16(s + 140, 8), be32(s + 188, 0x600DDEEE);
		be16(s + 142 + 4 * 2, 5);    // slice 3 is the whole disk
		be16(s + 142 + 4 * 4, 0xFD); // slice 5 an array member
	}
	be16(s + 436, 16), be16(s + 438, 63); // 1008 sectors a cylinder
	// Starts are in cylinders, sizes in sectors: slice 5 at cylinder 10 begins at 10 * 1008 =
	// 10080 and is 5000 sectors long.
	be32(s + 444 + 8 * 0, 0), be32(s + 444 + 8 * 0 + 4, 2016);
	be32(s + 444 + 8 * 2, 0), be32(s + 444 + 8 * 2 + 4, 1 << 20);
	be32(s + 444 + 8 * 4, 10), be32(s + 444 + 8 * 4 + 4, 5000);
	sun_sum(s);
	return d;
}

// Entries of 16 bytes, size before offset, start 64 + 148 = 212 bytes into the sector. 18 of them
// end at byte 500; 19 would end at 516, past the sector, which the case with that count relies on.
Image osf_disk(unsigned count)
{
	Image d;
	d.size = 4096;
	uint8_t *l = d.at(0) + 64;
	le32(l, 0x82564557), le32(l + 132, 0x82564557), le16(l + 138, count);
	le32(l + 148, 100), le32(l + 148 + 4, 16);
	// The third entry. The second stays zero, so partition 2 is expected to be missing and this
	// one to keep number 3.
	le32(l + 148 + 32, 300), le32(l + 148 + 32 + 4, 200);
	return d;
}

// An RDB in block 2 and partition blocks 5 and 7 (the second a DOS\1).
Image amiga_disk()
{
	Image d;
	d.size = 1 << 16;
	uint8_t *r = d.at(2);
	memcpy(r, "RDSK", 4), be32(r + 4, 64), be32(r + 16, 512), be32(r + 28, 5);
	be_sum(r, 64, 8);
	// A `next` of -1 is stored as all ones and ends the chain.
	auto part = [&](uint64_t blk, int next, uint32_t lo, uint32_t hi, const char *dostype) {
		uint8_t *p = d.at(blk);
		memcpy(p, "PART", 4), be32(p + 4, 64), be32(p + 16, (uint32_t)next);
		uint8_t *env = p + 128;
		// 2 surfaces of 32 blocks make 64 sectors a cylinder. Cylinders 2 to 11 thus start at 128
		// and hold 10 * 64 = 640 sectors; 12 to 99 start at 768 and hold 5632.
		be32(env + 4 * 3, 2), be32(env + 4 * 4, 1), be32(env + 4 * 5, 32), be32(env + 4 * 6, 2);
		be32(env + 4 * 9, lo), be32(env + 4 * 10, hi);
		memcpy(env + 4 * 16, dostype, 4);
		be_sum(p, 64, 8);
	};
	part(5, 7, 2, 11, "DOS\x01");
	part(7, -1, 12, 99, "UFS1");
	return d;
}

Image mac_disk(unsigned blocksize)
{
	Image d;
	d.size = 1 << 16;
	be16(d.at(0), 0x4552), be16(d.at(0) + 2, blocksize);
	// Map entry n sits in block n, so with 2048-byte blocks it is in sector 4n. 1000 / 512 rounds
	// down to 1, so that image has its entries in consecutive sectors and differs from the 512 one
	// just in the size it declares.
	const unsigned spb = blocksize / 512 ? blocksize / 512 : 1;
	auto entry = [&](unsigned blk, uint32_t start, uint32_t count, const char *type) {
		uint8_t *e = d.at((uint64_t)blk * spb);
		// Each entry repeats the number of entries in the map, 3. Start and count are in blocks:
		// 64 and 1000 become 256 and 4000 sectors when blocks are 2048 bytes.
		be16(e, 0x504D), be32(e + 4, 3), be32(e + 8, start), be32(e + 12, count);
		strcpy((char *)e + 48, type);
	};
	entry(1, 1, 63, "Apple_partition_map");
	entry(2, 64, 1000, "Apple_HFS");
	entry(3, 1064, 2000, "kavix_raid_member");
	return d;
}

Image karma_disk()
{
	Image d;
	d.size = 1 << 16;
	uint8_t *s = d.at(0);
	le16(s + 510, 0xAB56);
	// Entries are 12 bytes apart from byte 270: type at 1, start at 4, size at 8.
	s[270 + 1] = 0x4D, le32(s + 270 + 4, 100), le32(s + 270 + 8, 500);
	s[282 + 1] = 0x4C, le32(s + 282 + 4, 700), le32(s + 282 + 8, 500); // not the player's
	return d;
}

// ---- running a scan ----

struct Slot {
	// A partition as the scan stored it, in 512-byte sectors. In the tables below flags are 1 for
	// a raid member and 2 for the Sun slice that is the whole disk.
	int n;
	uint64_t from, size;
	int flags = 0;
};

// The few kernel objects check_partition is handed, tied together by pointers into this same
// object, so it must not be copied or moved.
struct Disk {
	struct gendisk gd {};
	struct request_queue q {};
	struct inode ino {};
	struct block_device bdev {};
	Disk(const char *name, int minors, uint64_t size, unsigned hardsect)
	{
		strcpy(gd.disk_name, name);
		gd.minors = minors;
		q.hardsect_size = (unsigned short)hardsect;
		gd.queue = &q;
		// The inode has the size in bytes, bd_nr_sectors has it in sectors; both must tell the
		// same story.
		ino.i_size = (loff_t)(size * 512);
		bdev.bd_inode = &ino;
		bdev.bd_nr_sectors = size;
		bdev.bd_disk = &gd;
	}
};

// Three outcomes: `error` for an error pointer, `found` for a table, and neither when the result
// was null.
struct Scan {
	std::string log;
	bool error = false, found = false;
	std::vector<Slot> slots;
};

// Runs check_partition over the image and checks what must hold for any input, good or corrupt:
// sectors put back, nothing leaked, slots in range, the printed line ended. Callers compare the
// log and slots themselves, or ignore them.
Scan scan(Image &img, const char *name = "sda", int minors = 16, unsigned hardsect = 512)
{
	map_guards();
	current = &img;
	Disk disk(name, minors, img.size, hardsect);
	printk_log().clear();
	// Compared after the scan as a difference, so allocations from before it do not matter.
	const long live = fakeslab::live();
	struct parsed_partitions *st = check_partition(&disk.gd, &disk.bdev);
	Scan r;
	r.log = printk_log();
	r.error = IS_ERR(st);
	r.found = st && !IS_ERR(st);
	if (r.found) {
		// Walks all 256 slots and not just the first `minors`, so that an entry stored past the
		// limit is seen and reported.
		for (int i = 0; i < 256; i++)
			if (st->parts[i].size || st->parts[i].from || st->parts[i].flags) {
				EXPECT_GT(i, 0) << "slot 0 is the whole disk";
				EXPECT_LT(i, minors) << "slot past the limit";
				r.slots.push_back({i, st->parts[i].from, st->parts[i].size, st->parts[i].flags});
			}
		// Freed before the count of live allocations is compared; an error pointer or null never
		// gets here.
		kfree(st);
	}
	EXPECT_EQ(outstanding, 0) << "sectors not put back";
	EXPECT_EQ(fakeslab::live(), live) << "result leaked";
	EXPECT_FALSE(r.log.empty() || r.log.back() != '\n') << "line left open: " << r.log;
	return r;
}

bool operator==(const Slot &a, const Slot &b)
{
	return a.n == b.n && a.from == b.from && a.size == b.size && a.flags == b.flags;
}
// Lets a failed EXPECT_EQ print the slots as they are written in the tables.
std::ostream &operator<<(std::ostream &o, const Slot &s)
{
	return o << "{" << s.n << ", " << s.from << ", " << s.size << ", " << s.flags << "}";
}

// ---- the formats ----

struct Case {
	const char *what;
	// Makes the image afresh on each call, so one test can corrupt it without the next seeing
	// that.
	std::function<Image()> make;
	const char *log; // the whole text printed
	std::vector<Slot> slots;
	const char *name = "sda";
	unsigned hardsect = 512;
};

Image dos(std::initializer_list<Dos> es, uint64_t size = 1 << 20)
{
	Image d;
	d.size = size;
	mbr(d.at(0), es);
	return d;
}

// Primaries 1 and 2, the extended partition at 2048 with links at 2048
// and 2248, one logical in each.
Image dos_extended(uint32_t ext_count)
{
	// Partition 1 ends at 63 + 1985 = 2048, right where the extended one begins.
	Image d = dos({{0, 0x83, 63, 1985}, {0, 0x05, 2048, ext_count}});
	// A data entry counts from its own table's sector, a link from the start of the extended
	// partition: the logical is at 2048 + 63 = 2111, the next table at 2048 + 200 = 2248.
	mbr(d.at(2048), {{0, 0x83, 63, 100}, {0, 0x05, 200, 300}});
	mbr(d.at(2248), {{0, 0xFD, 63, 50}});
	return d;
}

// A slice of type `type` at 100 with a BSD label listing a, the whole
// slice as c, and an entry outside the slice.
Image bsd_slice(uint8_t type)
{
	Image d = dos({{0, 0x83, 1, 99}, {0, type, 100, 1000}});
	// The label is in the second sector of the slice, which starts at 100.
	uint8_t *l = d.at(101);
	le32(l, 0x82564557), le16(l + 138, 3);
	// Size comes before offset, and offsets count from the start of the disk: a is 500 sectors at
	// 100.
	le32(l + 148, 500), le32(l + 148 + 4, 100), l[148 + 12] = 7;
	le32(l + 164, 1000), le32(l + 164 + 4, 100), l[164 + 12] = 8;
	// Sectors 10 to 59 lie wholly before the slice, which is why this entry is refused.
	le32(l + 180, 10), le32(l + 180 + 4, 50), l[180 + 12] = 7;
	return d;
}

Image solaris(uint32_t version)
{
	Image d = dos({{0x80, 0x82, 1000, 9000}});
	uint8_t *v = d.at(1001);
	le32(v + 12, 0x600DDEEE), le32(v + 16, version), le16(v + 30, 8);
	// Slices of 12 bytes with starts relative to the partition: s0 begins at 1000 and s2 at 1000 +
	// 600 = 1600. s1 is left empty and uses up no partition number.
	le32(v + 72 + 4, 0), le32(v + 72 + 8, 500);
	le32(v + 72 + 24 + 4, 600), le32(v + 72 + 24 + 8, 800);
	return d;
}

Image unixware()
{
	Image d = dos({{0, 0x63, 100, 9000}});
	// 29 sectors into the partition: 100 + 29 = 129.
	uint8_t *v = d.at(129);
	le32(v + 4, 0xCA5E600D), le32(v + 156, 0x600DDEEE);
	le16(v + 216, 1), le32(v + 216 + 4, 100), le32(v + 216 + 8, 9000); // slice 0: the disk
	le16(v + 216 + 12, 2), le32(v + 216 + 16, 200), le32(v + 216 + 20, 300);
	// The entry before this one is empty and skipped, so this slice gets number 6. Starts here
	// count from the disk, not from the partition.
	le16(v + 216 + 36, 4), le32(v + 216 + 40, 600), le32(v + 216 + 44, 100);
	return d;
}

Image minix()
{
	Image d = dos({{0, 0x81, 100, 9000}});
	// Starts count from the disk. The middle entry is of another type and is passed over, so the
	// third becomes partition 6.
	mbr(d.at(100), {{0, 0x81, 101, 4000}, {0, 0x83, 4101, 10}, {0, 0x81, 5000, 4000}});
	return d;
}

const std::vector<Case> &format_cases()
{
	static const std::vector<Case> cases = {
		{"msdos primaries", [] { return dos({{0x80, 0x83, 63, 1000}, {0, 0x82, 1063, 500}}); },
		 "<6> sda: sda1 sda2\n", {{1, 63, 1000}, {2, 1063, 500}}},
		{"a name ending in a digit numbers with p",
		 [] { return dos({{0, 0x83, 63, 1000}, {0, 0x83, 1063, 500}}); }, "<6> md0: p1 p2\n",
		 {{1, 63, 1000}, {2, 1063, 500}}, "md0"},
		{"msdos in 4096-byte sectors", [] { return dos({{0, 0x83, 10, 20}}); }, "<6> sda: sda1\n",
		 {{1, 80, 160}}, "sda", 4096},
		{"raid and the DM and EZD marks",
		 [] { return dos({{0, 0xFD, 63, 100}, {0, 0x54, 200, 10}, {0, 0x55, 300, 10}}); },
		 "<6> sda: sda1 sda2[DM] sda3[EZD]\n", {{1, 63, 100, 1}, {2, 200, 10}, {3, 300, 10}}},
		{"extended chain from 5", [] { return dos_extended(1000); }, "<6> sda: sda1 sda2 < sda5 sda6 >\n",
		 {{1, 63, 1985}, {2, 2048, 2}, {5, 2111, 100}, {6, 2311, 50, 1}}},
		{"an extended partition of one sector", [] { return dos_extended(1); },
		 "<6> sda: sda1 sda2 < sda5 sda6 >\n", {{1, 63, 1985}, {2, 2048, 1}, {5, 2111, 100}, {6, 2311, 50, 1}}},
		{"a link looping on itself with no data",
		 [] {
			 Image d = dos({{0, 0x05, 2048, 1000}});
			 // The link's start of 0 leads back to this same table. With no data entry no slot is
			 // ever used up, so the slot limit alone could not end the walk.
			 mbr(d.at(2048), {{0, 0x05, 0, 1000}});
			 return d;
		 },
		 "<6> sda: sda1 < >\n", {{1, 2048, 2}}},
		{"a loop that keeps giving partitions stops at the limit",
		 [] {
			 Image d = dos({{0, 0x05, 2048, 1000}});
			 // Each time round adds the partition at 2049 again. With 16 minors that gives 5 to
			 // 15, eleven copies, before the slots run out.
			 mbr(d.at(2048), {{0, 0x83, 1, 10}, {0, 0x05, 0, 1000}});
			 return d;
		 },
		 "<6> sda: sda1 < sda5 sda6 sda7 sda8 sda9 sda10 sda11 sda12 sda13 sda14 sda15 >\n",
		 {{1, 2048, 2}, {5, 2049, 10}, {6, 2049, 10}, {7, 2049, 10}, {8, 2049, 10}, {9, 2049, 10},
		  {10, 2049, 10}, {11, 2049, 10}, {12, 2049, 10}, {13, 2049, 10}, {14, 2049, 10}, {15, 2049, 10}}},
		{"a link's third entry outside its area is ignored",
		 [] {
			 Image d = dos({{0, 0x05, 2048, 1000}});
			 // 500 + 900 = 1400 runs past the 1000 sectors of the extended partition.
			 mbr(d.at(2048), {{0, 0x83, 1, 10}, {0, 0, 0, 0}, {0, 0x83, 500, 900}});
			 return d;
		 },
		 "<6> sda: sda1 < sda5 >\n", {{1, 2048, 2}, {5, 2049, 10}}},
		{"a protective MBR alone is no table", [] { return dos({{0, 0xEE, 1, 1000}}); },
		 "<6> sda: unknown partition table\n", {}},
		{"a FAT boot sector is no table", [] { return dos({{0x29, 0x83, 63, 1000}}); },
		 "<6> sda: unknown partition table\n", {}},
		{"an AIX disk",
		 [] {
			 Image d = dos({{0, 0x41, 63, 1000}});
			 memcpy(d.at(0), "\xC9\xC2\xD4\xC1", 4);
			 memcpy(d.at(7), "_LVM", 4);
			 return d;
		 },
		 "<6> sda: [AIX] unknown partition table\n", {}},
		{"FreeBSD label: the whole slice not repeated, the stray refused", [] { return bsd_slice(0xA5); },
		 "<6> sda: sda1 sda2\n sda2: <bsd: sda5bad subpartition - ignored\n >\n",
		 {{1, 1, 99}, {2, 100, 1000}, {5, 100, 500}}},
		{"OpenBSD label", [] { return bsd_slice(0xA6); },
		 "<6> sda: sda1 sda2\n sda2: <openbsd: sda5bad subpartition - ignored\n >\n",
		 {{1, 1, 99}, {2, 100, 1000}, {5, 100, 500}}},
		{"Solaris x86 slices", [] { return solaris(1); },
		 "<6> sda: sda1\n sda1: <solaris: sda5 [s0] sda6 [s2] >\n",
		 {{1, 1000, 9000}, {5, 1000, 500}, {6, 1600, 800}}},
		{"Solaris x86 of another version", [] { return solaris(2); },
		 "<6> sda: sda1\n sda1: <solaris:  cannot handle version 2 vtoc>\n", {{1, 1000, 9000}}},
		{"UnixWare slices", unixware, "<6> sda: sda1\n sda1: <unixware: sda5 sda6 >\n",
		 {{1, 100, 9000}, {5, 200, 300}, {6, 600, 100}}},
		{"Minix subpartitions", minix, "<6> sda: sda1\n sda1: <minix: sda5 sda6 >\n",
		 {{1, 100, 9000}, {5, 101, 4000}, {6, 5000, 4000}}},
		{"GPT: by entry index, gaps kept, raid marked",
		 [] { return gpt_disk(1 << 16, {{0, 2048, 4095}, {2, 4096, 8191, true}}); }, "<6> sda: sda1 sda3\n",
		 {{1, 2048, 2048}, {3, 4096, 4096, 1}}},
		{"GPT: entries 256 bytes apart",
		 [] {
			 GptLayout l;
			 // 64 entries of 256 bytes take the same 32 sectors as the default array, so just the
			 // spacing changes.
			 l.entry_size = 256, l.num_entries = 64;
			 return gpt_disk(1 << 16, {{0, 2048, 4095}, {1, 4096, 8191}}, l);
		 },
		 "<6> sda: sda1 sda2\n", {{1, 2048, 2048}, {2, 4096, 4096}}},
		{"GPT: entries past the disk, or ending before they start, skipped",
		 [] { return gpt_disk(1 << 16, {{0, 2048, 1 << 16}, {1, 5000, 4999}, {2, 100, 199}}); },
		 "<6> sda: sda3\n", {{3, 100, 100}}},
		{"GPT: the alternate gone",
		 [] {
			 Image d = gpt_disk(1 << 16, {{0, 2048, 4095}});
			 // Breaks the first byte of the alternate's signature; the primary stays good.
			 d.at((1 << 16) - 1)[0] ^= 1;
			 return d;
		 },
		 "<6> sda:<4>Alternate GPT is invalid, using primary GPT.\n sda1\n", {{1, 2048, 2048}}},
		{"GPT: copies that differ are named",
		 [] {
			 Image d = gpt_disk(1 << 16, {{0, 2048, 4095}});
			 GptLayout l;
			 l.first_usable = 40;
			 // Rewrites the alternate with valid checksums of its own: both copies pass, and
			 // differ in the first usable sector.
			 gpt_copy(d, (1 << 16) - 1, 1, (1 << 16) - 33, {{0, 2048, 4095}}, l);
			 return d;
		 },
		 "<6> sda:<4>GPT:first_usable_lbas don't match.\n<4>GPT:34 != 40\n"
		 "<4>GPT: Use GNU Parted to correct GPT errors.\n sda1\n",
		 {{1, 2048, 2048}}},
		{"GPT: a bad primary is not GPT without the option",
		 [] {
			 Image d = gpt_disk(1 << 16, {{0, 2048, 4095}});
			 // Byte 60 is inside the disk GUID, which runs from 56 to 71, so the header's checksum
			 // is what gives it away.
			 d.at(1)[60] ^= 1;
			 return d;
		 },
		 "<6> sda: unknown partition table\n", {}},
		{"GPT: a header larger than its sector",
		 [] {
			 GptLayout l;
			 l.header_size = 600;
			 return gpt_disk(1 << 16, {{0, 2048, 4095}}, l);
		 },
		 "<6> sda: unknown partition table\n", {}},
		{"GPT: entries narrower than 128 bytes",
		 [] {
			 GptLayout l;
			 l.entry_size = 64;
			 return gpt_disk(1 << 16, {{0, 2048, 4095}}, l);
		 },
		 "<6> sda: unknown partition table\n", {}},
		{"GPT: an entry size crossing sectors",
		 [] {
			 GptLayout l;
			 // The third entry would run from byte 384 to 576, across a sector boundary.
			 l.entry_size = 192, l.num_entries = 8;
			 return gpt_disk(1 << 16, {{0, 2048, 4095}}, l);
		 },
		 "<6> sda: unknown partition table\n", {}},
		{"GPT: an entry array running off the disk",
		 [] {
			 Image d = gpt_disk(128, {{0, 40, 60}});
			 GptLayout l;
			 l.num_entries = 1000;
			 // 1000 entries are 250 sectors, from 2 to 251 on a disk of 128. The image stores them
			 // all, but reads from 128 on fail. The array also overwrites the alternate header at
			 // 127.
			 gpt_copy(d, 1, 127, 2, {{0, 40, 60}}, l);
			 return d;
		 },
		 "<6> sda: unknown partition table\n", {}},
		{"SGI", sgi_disk, "<6> sda: sda1 sda4\n", {{1, 100, 1000}, {4, 3000, 2000, 1}}},
		{"SGI with a bad checksum",
		 [] {
			 Image d = sgi_disk();
			 // Byte 400 is in neither of the two slots in use, so just the sum is wrong.
			 d.at(0)[400] ^= 1;
			 return d;
		 },
		 "<6> sda:<4>Dev sda SGI disklabel: csum bad, label corrupted\n unknown partition table\n", {}},
		{"Sun with a VTOC", [] { return sun_disk(true); }, "<6> sda: sda1 sda3 sda5\n",
		 {{1, 0, 2016}, {3, 0, 1 << 20, 2}, {5, 10080, 5000, 1}}},
		{"Sun without one", [] { return sun_disk(false); }, "<6> sda: sda1 sda3 sda5\n",
		 {{1, 0, 2016}, {3, 0, 1 << 20}, {5, 10080, 5000}}},
		{"Sun with a bad checksum",
		 [] {
			 Image d = sun_disk(true);
			 d.at(0)[300] ^= 1;
			 return d;
		 },
		 "<6> sda:Dev sda Sun disklabel: Csum bad, label corrupted\n unknown partition table\n", {}},
		{"OSF", [] { return osf_disk(3); }, "<6> sda: sda1 sda3\n", {{1, 16, 100}, {3, 200, 300}}},
		{"OSF with more entries than its sector holds", [] { return osf_disk(19); },
		 "<6> sda: unknown partition table\n", {}},
		{"Amiga", amiga_disk, "<6> sda: RDSK (512) sda1 (DOS^A)(res 2 spb 1) sda2 (UFS1)(res 2 spb 1)\n",
		 {{1, 128, 640}, {2, 768, 5632}}},
		{"Amiga with a trashed word at 0xdc",
		 [] {
			 Image d = amiga_disk();
			 // The word was zero when the sum was taken, so the sum fails as it stands and holds
			 // again once this word is left out. The table is then read as usual, after the
			 // warning.
			 d.at(2)[0xDC] = 0x77;
			 return d;
		 },
		 "<6> sda:Warning: Trashed word at 0xd0 in block 2 ignored in checksum calculation\n"
		 " RDSK (512) sda1 (DOS^A)(res 2 spb 1) sda2 (UFS1)(res 2 spb 1)\n",
		 {{1, 128, 640}, {2, 768, 5632}}},
		{"Amiga with a bad checksum",
		 [] {
			 Image d = amiga_disk();
			 d.at(2)[40] ^= 1;
			 return d;
		 },
		 "<6> sda:Dev sda: RDB in block 2 has bad checksum\n unknown partition table\n", {}},
		{"Amiga partition blocks that fail their sum",
		 [] {
			 Image d = amiga_disk();
			 // Past the fields the part() helper fills in, so the geometry is intact and the sum
			 // alone rejects the block.
			 d.at(5)[200] ^= 1;
			 d.at(7)[200] ^= 1;
			 return d;
		 },
		 "<6> sda: RDSK (512)\n unknown partition table\n", {}},
		{"Mac", [] { return mac_disk(512); }, "<6> sda: [mac] sda1 sda2 sda3\n",
		 {{1, 1, 63}, {2, 64, 1000}, {3, 1064, 2000, 1}}},
		{"Mac in 2048-byte blocks", [] { return mac_disk(2048); }, "<6> sda: [mac] sda1 sda2 sda3\n",
		 {{1, 4, 252}, {2, 256, 4000}, {3, 4256, 8000, 1}}},
		{"Mac with a block size crossing sectors", [] { return mac_disk(1000); },
		 "<6> sda: unknown partition table\n", {}},
		{"Karma", karma_disk, "<6> sda: sda1\n", {{1, 100, 500}}},
		{"zeros", [] { Image d; d.size = 100; return d; }, "<6> sda: unknown partition table\n", {}},
		{"sector 0 unreadable",
		 [] {
			 Image d = dos({{0, 0x83, 63, 100}});
			 d.bad.insert(0);
			 return d;
		 },
		 "<6> sda:Dev sda: unable to read RDB block 0\n unable to read partition table\n", {}},
	};
	return cases;
}

TEST(PartitionFormats, Table)
{
	for (const Case &c : format_cases()) {
		SCOPED_TRACE(c.what);
		Image img = c.make();
		Scan r = scan(img, c.name, 16, c.hardsect);
		EXPECT_EQ(r.log, c.log);
		EXPECT_EQ(r.slots, c.slots);
		// A case with no slots expects no table at all, not a table that is empty.
		EXPECT_EQ(r.found, !c.slots.empty());
	}
}

TEST(PartitionFormats, ReadErrorIsAnErrorResult)
{
	Image d = dos({{0, 0x83, 63, 100}});
	d.bad.insert(0);
	EXPECT_TRUE(scan(d).error);
	// Sector 7 fails the Amiga search, which comes after MS-DOS: a table
	// recognised first is no error.
	d.bad = {7};
	EXPECT_FALSE(scan(d).error);
	// With the MS-DOS table wiped the search goes on as far as sector 7, and the same bad sector
	// now makes the result an error.
	memset(d.at(0), 0, 512);
	EXPECT_TRUE(scan(d).error);
}

TEST(PartitionFormats, ForcedGptTakesTheAlternate)
{
	Image d = gpt_disk(1 << 16, {{0, 2048, 4095}, {1, 4096, 6000}});
	d.at(1)[60] ^= 1;
	// A global of the partition code, set just around the scan: left on, it would change what
	// later cases accept.
	force_gpt = 1;
	Scan r = scan(d);
	force_gpt = 0;
	EXPECT_EQ(r.log, "<6> sda:<4>Primary GPT is invalid, using alternate GPT.\n sda1 sda2\n");
	// The last sector is inclusive: 6000 - 4096 + 1 = 1905.
	EXPECT_EQ(r.slots, (std::vector<Slot>{{1, 2048, 2048}, {2, 4096, 1905}}));
	// Forced, no protective MBR is needed either.
	Image n = gpt_disk(1 << 16, {{0, 2048, 4095}});
	memset(n.at(0), 0, 512);
	force_gpt = 1;
	r = scan(n);
	force_gpt = 0;
	EXPECT_EQ(r.slots, (std::vector<Slot>{{1, 2048, 2048}}));
}

TEST(PartitionFormats, OneMinorStoresNothing)
{
	Image d = dos_extended(1000);
	// One minor leaves room for slot 0 alone, the whole disk. The table is still recognised and
	// the extended chain entered, as the printed brackets show, but no partition is stored.
	Scan r = scan(d, "sda", 1);
	EXPECT_TRUE(r.found);
	EXPECT_TRUE(r.slots.empty());
	EXPECT_EQ(r.log, "<6> sda: < >\n");
}

// An image with random bytes of its table sectors changed, and cut short
// at every length: whatever is printed, nothing is read past a sector,
// every sector goes back, slots stay below the limit and inside 2^32
// sectors of the disk for the 32-bit formats.
void corrupt_and_truncate(const Image &base, const char *name, unsigned hardsect, std::mt19937 &rng)
{
	// Changes go to the sectors the image holds, since a random sector of a mostly empty disk
	// would rarely be one a parser reads.
	std::vector<uint64_t> written;
	for (auto &kv : base.data)
		written.push_back(kv.first);
	// The all-zero image holds no sectors, and without the check for that the remainder below
	// would divide by zero.
	for (int round = 0; round < 300 && !written.empty(); round++) {
		Image img = base;
		const int flips = 1 + (int)(rng() % 8);
		for (int f = 0; f < flips; f++) {
			uint8_t *s = img.at(written[rng() % written.size()]);
			const unsigned at = rng() % 512;
			// Odd rounds put in a random byte, which may equal the old one; even rounds flip a
			// single bit, the change a weak check is likeliest to miss.
			s[at] = (round & 1) ? (uint8_t)rng() : (uint8_t)(s[at] ^ (1u << (rng() % 8)));
		}
		// The result is dropped, as the checks inside scan() are the test. The limit varies from 1
		// to 64 minors to exercise the slot bound too.
		scan(img, name, 1 + (int)(rng() % 64), hardsect);
	}
	std::set<uint64_t> sizes;
	for (uint64_t size = 0; size <= 8; size++)
		sizes.insert(size);
	for (uint64_t k : written)
		sizes.insert({k, k + 1});
	for (uint64_t size : sizes) {
		Image img = base;
		// Never larger than the image already was, so this can just shorten it.
		img.size = std::min(img.size, size);
		Scan r = scan(img, name, 16, hardsect);
		// With no sectors at all the first read fails, and that has to come out as an error, not
		// as an unknown table.
		if (size == 0)
			EXPECT_TRUE(r.error);
	}
}

TEST(PartitionFormats, CorruptAndTruncatedImages)
{
	// A fixed seed, so a failure comes back on the next run.
	std::mt19937 rng(51);
	for (const Case &c : format_cases()) {
		SCOPED_TRACE(c.what);
		corrupt_and_truncate(c.make(), c.name, c.hardsect, rng);
	}
}

// A disk image file as a sparse image: the sectors holding anything.
Image load(const std::string &file)
{
	Image img;
	FILE *f = fopen((std::string(PARTITION_FIXTURES) + "/" + file).c_str(), "rb");
	EXPECT_NE(f, nullptr) << file;
	// EXPECT does not stop the function, so a file that is missing gives an empty image here and
	// the caller's comparisons fail.
	if (!f)
		return img;
	Sector s;
	static const Sector zero{};
	// The step sets `size` to the number of whole sectors read so far; a shorter tail is dropped.
	for (uint64_t n = 0; fread(s.data(), 1, 512, f) == 512; n++, img.size = n)
		if (s != zero)
			img.data[n] = s;
	fclose(f);
	return img;
}

// Tables the partitioning programs wrote: the slots they were told to make,
// then the same images corrupted and cut short.
TEST(PartitionFormats, ProgramsImages)
{
	constexpr int RAID = ADDPART_FLAG_RAID;
	// Shared by two images, the plain one and the hybrid one, which must give the same slots.
	const std::vector<Slot> sgdisk = {{1, 2048, 8192}, {2, 10240, 16384}, {3, 26624, 38879, RAID}};
	const struct {
		const char *file, *log;
		std::vector<Slot> slots;
	} cases[] = {
		{"sfdisk-dos.img",
		 "<6> sda: sda1 sda2 < sda5 sda6 sda7 > sda3\n",
		 {{1, 2048, 8192}, {2, 10240, 2}, {3, 51200, 16384, RAID}, {5, 12288, 4096}, {6, 18432, 8192}, {7, 28672, 2048}}},
		{"sfdisk-gpt.img", "<6> sda: sda1 sda2 sda3\n", {{1, 2048, 8192}, {2, 10240, 20480, RAID}, {3, 30720, 4096}}},
		{"sgdisk-gpt.img", "<6> sda: sda1 sda2 sda3\n", sgdisk},
		// The protective entry beside an MS-DOS one still means GPT.
		{"sgdisk-hybrid.img", "<6> sda: sda1 sda2 sda3\n", sgdisk},
	};
	std::mt19937 rng(5151);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		Image img = load(c.file);
		Scan r = scan(img);
		EXPECT_EQ(r.log, c.log);
		EXPECT_EQ(r.slots, c.slots);
		// The loaded image holds its non-zero sectors, so anything but zeros in the partitions'
		// own data is open to change as well as the tables.
		corrupt_and_truncate(img, "sda", 512, rng);
	}
}

} // namespace
