// iso9660 record parsing over hand-made records: recorded dates, the name
// translations, Joliet names through UTF-8 and a character table, and the
// Rock Ridge walk (names, attributes, link sizes, continuation areas and
// their loops) on a small fake disc of 2048-byte blocks.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include "../../fs/isofs/isofs.h"
#include <kavix/nls.h>
#include <kavix/errno.h>

namespace {

using bytes = std::vector<unsigned char>;

std::map<unsigned long, bytes> disc; // block number -> 2048 bytes

} // namespace

// The disc the Rock Ridge continuation areas are read from.
extern "C" struct buffer_head *__bread(struct block_device *, sector_t block, unsigned size)
{
	auto it = disc.find((unsigned long)block);
	if (it == disc.end() || size != 2048)
		return nullptr;
	auto *bh = new buffer_head{};
	bh->b_data = (char *)it->second.data();
	bh->b_size = size;
	bh->b_blocknr = block;
	return bh;
}
extern "C" void __brelse(struct buffer_head *bh) { delete bh; }
// Relocated directories and link pages are reached only through inodes the
// boot test reads; none of these tests gets there.
extern "C" struct inode *isofs_iget_relocated(struct super_block *, unsigned long, unsigned long)
{
	ADD_FAILURE() << "relocated inode read";
	return nullptr;
}
extern "C" void iput(struct inode *) { ADD_FAILURE() << "iput"; }
extern "C" void *kmap(struct page *) { return nullptr; }
extern "C" void kunmap(struct page *) {}
extern "C" void unlock_page(struct page *) {}

namespace {

// A directory record with this name, flags and system use area.
bytes record(const bytes &name, const bytes &sua = {}, unsigned char flags = 0)
{
	bytes r(33, 0);
	r[iso_dr::flags] = flags;
	r[iso_dr::name_len] = (unsigned char)name.size();
	r.insert(r.end(), name.begin(), name.end());
	if (r.size() & 1)
		r.push_back(0);
	r.insert(r.end(), sua.begin(), sua.end());
	r[0] = (unsigned char)r.size();
	return r;
}

bytes str(const std::string &s) { return bytes(s.begin(), s.end()); }

// One SUSP entry.
bytes entry(const char *sig, const bytes &payload)
{
	bytes e = {(unsigned char)sig[0], (unsigned char)sig[1], (unsigned char)(payload.size() + 4), 1};
	e.insert(e.end(), payload.begin(), payload.end());
	return e;
}

bytes both32(unsigned v)
{
	return {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24),
		(unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8), (unsigned char)v};
}

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

bytes nm(const std::string &text, unsigned char flags = 0) { return entry("NM", cat({{flags}, str(text)})); }
bytes ce(unsigned block, unsigned offset, unsigned len)
{
	return entry("CE", cat({both32(block), both32(offset), both32(len)}));
}

class IsofsTest : public ::testing::Test {
protected:
	super_block sb{};
	isofs_mount mount{};
	isofs_inode ei{};
	inode *ino = &ei.vfs_inode;

	void SetUp() override
	{
		sb.s_blocksize = 2048;
		sb.s_blocksize_bits = 11;
		sb.s_fs_info = &mount;
		mount.rock_state = 2;
		mount.rock_offset = 0;
		ino->i_sb = &sb;
		disc.clear();
		printk_log().clear();
	}

	std::string rr_name(const bytes &rec)
	{
		char buf[300];
		const int n = get_rock_ridge_filename(rec.data(), buf, ino);
		return n > 0 ? std::string(buf, n) : "<" + std::to_string(n) + ">";
	}
};

TEST(IsoDate, SecondsSinceTheEpochInUtc)
{
	struct {
		unsigned char d[7];
		int high_sierra, want;
	} cases[] = {
		{{100, 1, 1, 0, 0, 0, 0}, 0, 946684800},
		{{100, 1, 1, 0, 0, 0, 4}, 0, 946684800 - 3600},	   // one hour east of UTC
		{{100, 1, 1, 0, 0, 0, (unsigned char)-8}, 0, 946684800 + 7200},
		{{100, 1, 1, 0, 0, 0, 60}, 0, 946684800},	   // beyond 13 hours: ignored
		{{100, 1, 1, 0, 0, 0, 4}, 1, 946684800},	   // High Sierra has no offset byte
		{{130, 1, 1, 0, 0, 0, 0}, 0, 1893456000},	   // 2030
		{{100, 3, 1, 12, 30, 15, 0}, 0, 951913815},	   // after a leap February
		{{101, 3, 1, 0, 0, 0, 0}, 0, 983404800},	   // after a common one
		{{69, 12, 31, 23, 59, 59, 0}, 0, 0},		   // before 1970
	};
	for (const auto &c : cases)
		EXPECT_EQ(iso_date(c.d, c.high_sierra), c.want)
			<< (int)c.d[0] << "-" << (int)c.d[1] << " tz " << (int)(signed char)c.d[6];
}

TEST_F(IsofsTest, NameTranslationDropsTheVersionAndLowersCase)
{
	struct {
		const char *stored, *want;
	} cases[] = {
		{"README.TXT;1", "readme.txt"}, {"DIR.;1", "dir"}, {"A;2", "a.2"}, {"X;1Y", "x.1y"},
		{"NOVERSION", "noversion"}, {"A/B", "a.b"}, {"MiXeD", "mixed"},
	};
	for (const auto &c : cases) {
		const bytes rec = record(str(c.stored));
		char out[64];
		const int n = isofs_name_translate(rec.data(), out, ino);
		EXPECT_EQ(std::string(out, n), c.want) << c.stored;
	}
	const bytes nul = record(bytes{'A', 'B', 0, 'C'});
	char out[8];
	EXPECT_EQ(isofs_name_translate(nul.data(), out, ino), 2);
}

TEST_F(IsofsTest, AcornNamesNeedTheirWholeArea)
{
	bytes arc = str("ARCHIMEDES");
	arc.resize(32);
	arc[11] = 0x34, arc[12] = 0xf1, arc[13] = 0xff, arc[19] = 1;
	char out[64];
	bytes rec = record(str("_RUN;1"), arc);
	EXPECT_EQ(std::string(out, get_acorn_filename(rec.data(), out, ino)), "!run,134");
	rec = record(str("_RUN;1"), arc, ISO_FLAG_DIR); // directories carry no type
	EXPECT_EQ(std::string(out, get_acorn_filename(rec.data(), out, ino)), "!run");
	arc.push_back(0); // 33 bytes of area: not the Acorn form
	rec = record(str("_RUN;1"), arc);
	EXPECT_EQ(std::string(out, get_acorn_filename(rec.data(), out, ino)), "_run");
}

TEST_F(IsofsTest, JolietNamesThroughUtf8AndATable)
{
	auto ucs2 = [](const std::u16string &s) {
		bytes b;
		for (char16_t c : s) {
			b.push_back((unsigned char)(c >> 8));
			b.push_back((unsigned char)c);
		}
		return b;
	};
	ASSERT_EQ(init_nls_cp437(), 0);
	struct {
		std::u16string stored;
		bool utf8;
		std::string want;
	} cases[] = {
		{u"caf\u00e9 \u20ac.txt;1", true, "caf\xc3\xa9 \xe2\x82\xac.txt"},
		{u"caf\u00e9 \u20ac.txt;1", false, "caf\x82 ?.txt"}, // the euro is not in cp437
		{u"name...", true, "name"},
		{u".", true, "."},
		{u"a;1", true, "a"},
		{u"a\u0000b", true, "a"},
	};
	unsigned char out[1024];
	for (const auto &c : cases) {
		mount.utf8 = c.utf8;
		mount.iocharset_table = c.utf8 ? nullptr : load_nls("cp437");
		const bytes rec = record(ucs2(c.stored));
		const int n = get_joliet_filename(rec.data(), out, ino);
		EXPECT_EQ(std::string((char *)out, n), c.want);
		if (mount.iocharset_table)
			unload_nls(mount.iocharset_table);
	}
	// 110 three-byte characters: cut at the last whole one within 255 bytes
	// instead of wrapping the 8-bit length.
	mount.utf8 = 1;
	const bytes rec = record(ucs2(std::u16string(110, u'\u20ac')));
	const int n = get_joliet_filename(rec.data(), out, ino);
	EXPECT_EQ(n, 255);
	EXPECT_EQ(std::string((char *)out, 3), "\xe2\x82\xac");
	EXPECT_EQ(std::string((char *)out + 252, 3), "\xe2\x82\xac");
	exit_nls_cp437();
}

TEST_F(IsofsTest, RockRidgeNames)
{
	struct {
		const char *what;
		bytes sua;
		std::string want;
	} cases[] = {
		{"one NM", nm("hello"), "hello"},
		{"joined parts", cat({nm("con", 1), nm("tinued")}), "continued"},
		{"dot entries skipped", cat({nm("", 2), nm("real")}), "real"},
		{"RR without NM", cat({entry("RR", {0x81}), nm("ignored")}), "<0>"},
		{"RR with NM", cat({entry("RR", {0x89}), nm("kept")}), "kept"},
		{"relocated", cat({nm("moved"), entry("RE", {})}), "<-1>"},
		{"short entry ends quietly", cat({nm("ab"), bytes{'X', 'X', 2, 1}, nm("cd")}), "ab"},
		{"entry past the area ends quietly", cat({nm("ab"), bytes{'N', 'M', 40, 1, 0}}), "ab"},
		{"none", {}, "<0>"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rr_name(record(str("X.;1"), c.sua)), c.want) << c.what;
	// The part that would bring the name to 254 bytes, and all after it, go
	// (the parts go on in a continuation area: one record cannot hold them).
	const bytes rest = cat({nm(std::string(120, 'b'), 1), nm(std::string(20, 'c'), 1), nm("d")});
	disc[30] = rest;
	disc[30].resize(2048);
	const bytes longname = record(str("X"), cat({nm(std::string(120, 'a'), 1), ce(30, 0, (unsigned)rest.size())}));
	EXPECT_EQ(rr_name(longname), std::string(120, 'a') + std::string(120, 'b'));
	// A PX entry needs 32 bytes of payload: fewer left is corruption.
	EXPECT_EQ(rr_name(record(str("X"), cat({nm("x"), bytes{'P', 'X', 8, 1, 0, 0, 0, 0}}))),
		  "<" + std::to_string(-EIO) + ">");
	EXPECT_NE(printk_log().find("rock: directory entry would overflow storage"), std::string::npos);
	mount.rock_state = 0;
	EXPECT_EQ(rr_name(record(str("X"), nm("off"))), "<0>");
}

TEST_F(IsofsTest, ContinuationAreasAndTheirLoops)
{
	bytes blk(2048, 0);
	const bytes more = nm("-tail");
	std::copy(more.begin(), more.end(), blk.begin() + 100);
	disc[20] = blk;
	EXPECT_EQ(rr_name(record(str("X"), cat({nm("head", 1), ce(20, 100, (unsigned)more.size())}))), "head-tail");
	// An area that continues into itself is a loop, ended with an error.
	bytes loop(2048, 0);
	const bytes again = cat({nm("y", 1), ce(21, 0, 24 + 4 + 6)});
	std::copy(again.begin(), again.end(), loop.begin());
	disc[21] = loop;
	EXPECT_EQ(rr_name(record(str("X"), cat({nm("x", 1), ce(21, 0, (unsigned)again.size())}))),
		  "<" + std::to_string(-EIO) + ">");
	struct {
		unsigned block, offset, len;
	} bad[] = {{20, 2045, 2}, {20, 0, 2049}, {20, 2000, 100}, {99, 0, 10}};
	for (const auto &b : bad)
		EXPECT_EQ(rr_name(record(str("X"), cat({nm("a", 1), ce(b.block, b.offset, b.len)}))),
			  "<" + std::to_string(-EIO) + ">")
			<< b.block << " " << b.offset << " " << b.len;
	EXPECT_NE(printk_log().find("rock: corrupted directory entry. extent=20, offset=2045, size=2"),
		  std::string::npos);
}

TEST_F(IsofsTest, RockRidgeAttributes)
{
	const unsigned char date[7] = {100, 1, 1, 0, 0, 0, 0};
	const bytes d(date, date + 7);
	const bytes sua = cat({
		entry("PX", cat({both32(0120777), both32(3), both32(1000), both32(100)})),
		entry("PN", cat({both32(0), both32(0x11112c70)})),
		entry("TF", cat({{0x06}, d, d})),
		// root, "usr", "lib": /usr/lib
		entry("SL", {0, 8, 0, 0, 3, 'u', 's', 'r', 0, 3, 'l', 'i', 'b'}),
	});
	ASSERT_EQ(parse_rock_ridge_inode(record(str("L"), sua).data(), ino, 0), 0);
	EXPECT_EQ(ino->i_mode, 0120777);
	EXPECT_EQ(ino->i_nlink, 3u);
	EXPECT_EQ(ino->i_uid, 1000u);
	EXPECT_EQ(ino->i_gid, 100u);
	EXPECT_EQ(MAJOR(ino->i_rdev), 300u);
	EXPECT_EQ(MINOR(ino->i_rdev), 70000u);
	EXPECT_EQ(ino->i_mtime.tv_sec, 946684800);
	EXPECT_EQ(ino->i_atime.tv_sec, 946684800);
	EXPECT_EQ(ino->i_size, 8); // strlen("/usr/lib")

	struct {
		const char *what;
		bytes sl;
		long long size;
	} links[] = {
		{"../x", {0, 4, 0, 0, 0, 1, 'x'}, 4},
		{"./a", {0, 2, 0, 0, 1, 'a'}, 3},
		{"a continued in the next entry", {1, 0, 1, 'a'}, 2},
		{"component spilling past the entry", {0, 0, 9, 'a'}, 0},
	};
	for (const auto &l : links) {
		ino->i_size = 99;
		ASSERT_EQ(parse_rock_ridge_inode(record(str("L"), entry("SL", l.sl)).data(), ino, 0), 0);
		EXPECT_EQ(ino->i_size, l.size) << l.what;
	}
	// The 16-bit device form in the low word.
	ASSERT_EQ(parse_rock_ridge_inode(record(str("D"), entry("PN", cat({both32(0), both32(0x0801)}))).data(), ino, 0),
		  0);
	EXPECT_EQ(ino->i_rdev, MKDEV(8, 1));
}

TEST_F(IsofsTest, SpEntryAndItsOffset)
{
	mount.rock_offset = -1;
	// 14 bytes of a recorder's own before the SP entry: found on the retry.
	const bytes sua = cat({bytes(14, 0xee), entry("SP", {0xbe, 0xef, 0}),
			       entry("PX", cat({both32(040755), both32(2), both32(5), both32(6)}))});
	ASSERT_EQ(parse_rock_ridge_inode(record(bytes{0}, sua).data(), ino, 0), 0);
	EXPECT_EQ(mount.rock_offset, 0);
	EXPECT_EQ(ino->i_mode, 040755);
	EXPECT_EQ(ino->i_uid, 5u);
	// A wrong magic ends the walk before the attributes.
	mount.rock_offset = -1;
	ino->i_mode = 0;
	const bytes bad = cat({entry("SP", {0xbe, 0xee, 0}), bytes(14, 0),
			       entry("PX", cat({both32(040755), both32(2), both32(5), both32(6)}))});
	ASSERT_EQ(parse_rock_ridge_inode(record(bytes{0}, bad).data(), ino, 0), 0);
	EXPECT_EQ(mount.rock_offset, -1);
	EXPECT_EQ(ino->i_mode, 0);
}

TEST_F(IsofsTest, ZfEntries)
{
	struct {
		unsigned char a, b, shift;
		int nocompress, format;
		const char *message;
	} cases[] = {
		{'p', 'z', 15, 0, 2, nullptr},
		{'p', 'z', 17, 0, 2, nullptr},
		{'p', 'z', 18, 0, 0, "isofs: Can't handle ZF block size of 2^18"},
		{'p', 'z', 11, 0, 0, "isofs: Can't handle ZF block size of 2^11"},
		{'x', 'y', 15, 0, 0, "isofs: Unknown ZF compression algorithm: xy"},
		{'p', 'z', 15, 1, 0, nullptr},
	};
	for (const auto &c : cases) {
		printk_log().clear();
		ei.file_format = 0;
		ino->i_size = 1;
		mount.nocompress = (unsigned char)c.nocompress;
		const bytes zf = entry("ZF", cat({{c.a, c.b, 4, c.shift}, both32(200000)}));
		ASSERT_EQ(parse_rock_ridge_inode(record(str("Z"), zf).data(), ino, 0), 0);
		EXPECT_EQ(ei.file_format, c.format) << (int)c.shift;
		EXPECT_EQ(ino->i_size, c.format ? 200000 : 1);
		if (c.format)
			EXPECT_EQ(ei.format_parm[1], c.shift);
		if (c.message)
			EXPECT_NE(printk_log().find(c.message), std::string::npos) << c.message;
	}
}

} // namespace
