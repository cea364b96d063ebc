// The initramfs unpacker against archives written here (a small cpio
// "newc" writer, with gzip members built from stored blocks), creating into
// a fake file tree behind the file calls it uses: every entry type, hard
// links, several archives in a row, padding, and corrupt or hostile input.
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "fake_slab.h"
#include "fake_printk.h"
#include "hosted.h"
#include "fake_cpu.h"
// The C library's stat macros would rename the kernel layouts' fields.
#undef st_atime
#undef st_mtime
#undef st_ctime
#include <kavix/initramfs.h>
#include <kavix/syscalls.h>
#include <kavix/stat.h>
#include <kavix/fs.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>

using Bytes = std::string;

namespace {

// ---- the fake tree behind the file calls --------------------------------------------

struct Node {
	// Holds the file type bits and the permission bits together, as st_mode does.
	unsigned mode;
	unsigned uid = 0, gid = 0;
	unsigned rdev = 0;
	std::string data; // file contents or link target
};

// Hard links are two names in the map that share one node. A descriptor holds its own reference to
// the node plus a write offset, so it stays usable after the name is removed.
struct Tree {
	std::map<std::string, std::shared_ptr<Node>> nodes;
	std::map<int, std::pair<std::shared_ptr<Node>, size_t>> fds;
	int next_fd = 3;
	// Records only the calls that make, link or remove names. Opens, writes and changes of owner
	// or mode leave no trace here.
	std::vector<std::string> calls;
	// The count test comes first because indexing the map with an unknown path would insert an
	// empty entry and upset the tests that check the tree is empty.
	std::shared_ptr<Node> at(const std::string &p) { return nodes.count(p) ? nodes[p] : nullptr; }
} tree;

std::string path_of(const char *p) { return std::string(p); }

} // namespace

extern "C" {
char __initramfs_start[4]; // a built-in archive of padding only; its end is set at link time
unsigned long initrd_start, initrd_end;
std::vector<std::pair<unsigned long, unsigned long>> freed_initrd;
void free_initrd_mem(unsigned long s, unsigned long e) { freed_initrd.push_back({s, e}); }

// Fills in only the mode; the other fields read as zero.
long sys_newlstat(const char *filename, struct kernel_stat_new *st)
{
	auto n = tree.at(filename);
	if (!n)
		return -ENOENT;
	memset(st, 0, sizeof(*st));
	st->st_mode = (unsigned short)n->mode;
	return 0;
}
long sys_mkdir(const char *p, int mode)
{
	// Logged before the existence test, so an attempt that ends in -EEXIST is recorded too.
	tree.calls.push_back("mkdir " + path_of(p));
	if (tree.at(p))
		return -EEXIST;
	tree.nodes[p] = std::make_shared<Node>(Node{S_IFDIR | (unsigned)(mode & 07777)});
	return 0;
}
long sys_rmdir(const char *p)
{
	tree.calls.push_back("rmdir " + path_of(p));
	// Erases just this one name: neither the node's type nor entries below the path are looked at.
	return tree.nodes.erase(p) ? 0 : -ENOENT;
}
long sys_unlink(const char *p)
{
	tree.calls.push_back("unlink " + path_of(p));
	return tree.nodes.erase(p) ? 0 : -ENOENT;
}
long sys_mknod(const char *p, int mode, unsigned dev)
{
	tree.calls.push_back("mknod " + path_of(p));
	if (tree.at(p))
		return -EEXIST;
	auto n = std::make_shared<Node>(Node{(unsigned)mode});
	n->rdev = dev;
	tree.nodes[p] = n;
	return 0;
}
long sys_symlink(const char *target, const char *p)
{
	tree.calls.push_back("symlink " + path_of(p));
	if (tree.at(p))
		return -EEXIST;
	auto n = std::make_shared<Node>(Node{S_IFLNK | 0777});
	n->data = target;
	tree.nodes[p] = n;
	return 0;
}
long sys_link(const char *old, const char *p)
{
	tree.calls.push_back("link " + path_of(p));
	auto n = tree.at(old);
	if (!n)
		return -ENOENT;
	// Both names now hold the same node, so a write or a change of mode through one shows through
	// the other.
	tree.nodes[p] = n;
	return 0;
}
long sys_open(const char *p, int flags, int mode)
{
	auto n = tree.at(p);
	if (!n) {
		// The mode argument counts only when the file is created here; opening an existing file
		// leaves its mode alone.
		if (!(flags & O_CREAT))
			return -ENOENT;
		n = std::make_shared<Node>(Node{S_IFREG | (unsigned)(mode & 07777)});
		tree.nodes[p] = n;
	}
	// Without O_TRUNC the old contents stay and writing starts over them at offset 0, which the
	// hard link test depends on.
	if (flags & O_TRUNC)
		n->data.clear();
	int fd = tree.next_fd++;
	tree.fds[fd] = {n, 0};
	return fd;
}
long sys_write(unsigned int fd, const char *buf, size_t count)
{
	// An unknown descriptor makes at() throw, so a write after close fails the test loudly.
	auto &f = tree.fds.at(fd);
	std::string &d = f.first->data;
	// Grows the file only when the write passes its end. Three bytes written at offset 0 of a
	// ten-byte file replace the first three and keep the other seven.
	if (d.size() < f.second + count)
		d.resize(f.second + count);
	d.replace(f.second, count, buf, count);
	f.second += count;
	return (long)count;
}
long sys_close(unsigned int fd) { return tree.fds.erase(fd) ? 0 : -EBADF; }
static long set_owner(std::shared_ptr<Node> n, uid_t u, gid_t g)
{
	if (!n)
		return -ENOENT;
	n->uid = u;
	n->gid = g;
	return 0;
}
long sys_fchown(unsigned int fd, uid_t u, gid_t g) { return set_owner(tree.fds.at(fd).first, u, g); }
long sys_chown(const char *p, uid_t u, gid_t g) { return set_owner(tree.at(p), u, g); }
// Same as sys_chown, because the tree never follows a symbolic link: the path names the link's own
// node.
long sys_lchown(const char *p, uid_t u, gid_t g) { return set_owner(tree.at(p), u, g); }
long sys_fchmod(unsigned int fd, unsigned int mode)
{
	auto n = tree.fds.at(fd).first;
	// Keeps the type bits and replaces only the permission bits, so a chmod cannot turn a file
	// into something else.
	n->mode = (n->mode & S_IFMT) | (mode & 07777);
	return 0;
}
long sys_chmod(const char *p, unsigned int mode)
{
	auto n = tree.at(p);
	if (!n)
		return -ENOENT;
	n->mode = (n->mode & S_IFMT) | (mode & 07777);
	return 0;
}
}

namespace {

// ---- the archive writer ------------------------------------------------------------

struct Entry {
	std::string name;
	unsigned mode;
	std::string body;
	// The tests fill entries by position, so the order of these fields matters: {"dev/console",
	// mode, "", 2, 1, 0, 0, 5, 1} means inode 2, one link, owner 0:0 and device 5:1.
	unsigned ino = 1, nlink = 1, uid = 0, gid = 0, rmaj = 0, rmin = 0;
	unsigned namesize = 0; // 0: the name's length plus its terminator
	// When false, the name goes out without its zero byte and the computed namesize does not count
	// one.
	bool terminate = true;
};

std::string hex8(unsigned v)
{
	char b[9];
	snprintf(b, sizeof(b), "%08x", v);
	return b;
}

std::string pad4(std::string s, size_t base = 0)
{
	// Pads to a multiple of four, counting base bytes ahead of the string. The 110-byte header
	// with "dev" and its terminator makes 114 bytes, so two zeros follow.
	while ((base + s.size()) % 4)
		s.push_back('\0');
	return s;
}

std::string cpio(const std::vector<Entry> &entries, bool trailer = true, const char *magic = "070701")
{
	std::string out;
	// Every entry has a length divisible by four, so the next one starts aligned and its header
	// and body can each be padded on their own.
	auto put = [&](const Entry &e) {
		std::string name = e.name;
		if (e.terminate)
			name.push_back('\0');
		// A namesize set by the test changes only the number in the header; the name bytes written
		// stay the same, which lets an entry lie about its length.
		unsigned ns = e.namesize ? e.namesize : (unsigned)name.size();
		// The header is the six magic characters and thirteen fields of eight hex digits, 6 + 13 *
		// 8 = 110 bytes. Times, the file's own device numbers and the checksum are written as
		// zero.
		std::string h = magic;
		for (unsigned v : {e.ino, e.mode, e.uid, e.gid, e.nlink, 0u, (unsigned)e.body.size(), 0u, 0u, e.rmaj,
				   e.rmin, ns, 0u})
			h += hex8(v);
		out += pad4(h + name);
		out += pad4(e.body);
	};
	for (auto &e : entries)
		put(e);
	if (trailer)
		put(Entry{"TRAILER!!!", 0});
	return out;
}

unsigned crc32(const std::string &s)
{
	// Works bit by bit without a table. The register starts inverted and is inverted again at the
	// end, so an empty string gives 0.
	unsigned c = ~0u;
	for (unsigned char ch : s) {
		c ^= ch;
		for (int k = 0; k < 8; k++)
			c = c & 1 ? (c >> 1) ^ 0xedb88320u : c >> 1;
	}
	return ~c;
}

// A gzip member of stored blocks, split at odd places to cross windows.
std::string gzip_stored(const std::string &data)
{
	// The ten-byte member header: two magic bytes, method 8 (deflate), a flags byte of 0 so that
	// no optional fields follow, then time, extra flags and system.
	std::string g = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
	size_t pos = 0;
	// The body runs at least once, so empty data still yields the final block that a deflate
	// stream must have.
	do {
		// A stored block's length field has 16 bits, so a block must stay below 65536 bytes. An
		// archive of 70236 bytes becomes blocks of 40000 and 30236.
		size_t n = std::min<size_t>(data.size() - pos, 40000);
		bool last = pos + n == data.size();
		// Bit 0 marks the last block and the type bits above it are 0 for "stored". A whole byte
		// can be written because stored data ends on a byte boundary.
		g.push_back(last ? 1 : 0);
		// The length goes out low byte first, followed by its complement, which the decoder
		// compares: 40000 is 0x9c40, giving 40 9c bf 63.
		g.push_back((char)(n & 0xff));
		g.push_back((char)(n >> 8));
		g.push_back((char)(~n & 0xff));
		g.push_back((char)((~n >> 8) & 0xff));
		g += data.substr(pos, n);
		pos += n;
	} while (pos < data.size());
	// The member ends with the checksum and the length of the uncompressed data, both low byte
	// first.
	for (unsigned v : {crc32(data), (unsigned)data.size()})
		for (int i = 0; i < 4; i++)
			g.push_back((char)((v >> (8 * i)) & 0xff));
	return g;
}

// Returns null on success, otherwise the error text. The archive is a copy, so changes to the
// buffer never reach the caller's string. With check set, the image is only validated.
const char *unpack(std::string archive, bool check = false)
{
	return unpack_to_rootfs(archive.data(), archive.size(), check);
}

class Initramfs : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A test that unpacks several images into fresh trees must reset the tree itself; this
		// runs only once per test.
		tree = Tree();
		// Gives the limit a known value, so that the tear-down can tell whether unpacking put it
		// back.
		fakecpu::thread.addr_limit = USER_DS;
	}
	void TearDown() override
	{
		EXPECT_TRUE(tree.fds.empty()) << "a file was left open";
		EXPECT_EQ(fakeslab::live(), 0) << "buffers or link records leaked";
		EXPECT_EQ(fakecpu::thread.addr_limit.seg, USER_DS.seg) << "the address limit is restored";
	}
};

TEST_F(Initramfs, EveryEntryType)
{
	std::string a = cpio({
		{"dev", S_IFDIR | 0755},
		{"dev/console", S_IFCHR | 0600, "", 2, 1, 0, 0, 5, 1},
		{"dev/sda", S_IFBLK | 0660, "", 3, 1, 0, 6, 8, 0x123},
		{"etc", S_IFDIR | 0700, "", 4, 2, 5, 6},
		{"etc/motd", S_IFREG | 0644, "hello\n", 5, 1, 7, 8},
		{"etc/empty", S_IFREG | 0600, "", 6},
		{"etc/link", S_IFLNK | 0777, "motd", 7, 1, 9, 9},
		{"fifo", S_IFIFO | 0644, "", 8},
		{"sock", S_IFSOCK | 0644, "", 9},
	});
	EXPECT_EQ(unpack(a), nullptr);
	// Stops the test here if a node is missing, since the lines below dereference the lookups.
	ASSERT_TRUE(tree.at("dev") && tree.at("etc/motd") && tree.at("etc/link") && tree.at("sock"));
	EXPECT_EQ(tree.at("dev")->mode, S_IFDIR | 0755u);
	EXPECT_EQ(tree.at("dev/console")->mode, S_IFCHR | 0600u);
	// Major 5 and minor 1 give 0x501; the wider minor of dev/sda gives 0x100823.
	EXPECT_EQ(tree.at("dev/console")->rdev, 5u << 8 | 1);
	// The 32-bit number mknod expects: minor's high bits above the major.
	EXPECT_EQ(tree.at("dev/sda")->rdev, 0x23u | 8u << 8 | 0x100u << 12);
	EXPECT_EQ(tree.at("etc")->uid, 5u);
	EXPECT_EQ(tree.at("etc/motd")->data, "hello\n");
	EXPECT_EQ(tree.at("etc/motd")->gid, 8u);
	EXPECT_EQ(tree.at("etc/empty")->data, "");
	EXPECT_EQ(tree.at("etc/link")->data, "motd");
	EXPECT_EQ(tree.at("etc/link")->uid, 9u);
	EXPECT_EQ(tree.at("fifo")->mode, S_IFIFO | 0644u);
}

TEST_F(Initramfs, HardLinksShareOneFileWrittenFromTheStart)
{
	std::string a = cpio({
		{"one", S_IFREG | 0644, "first text", 42, 2},
		{"two", S_IFREG | 0644, "2nd", 42, 2}, // same inode: a link, not truncated
		{"dev1", S_IFCHR | 0600, "", 43, 2, 0, 0, 1, 3},
		{"dev2", S_IFCHR | 0600, "", 43, 2, 0, 0, 1, 3},
		{"other", S_IFREG | 0644, "x", 42, 1}, // nlink 1: its own file
	});
	EXPECT_EQ(unpack(a), nullptr);
	ASSERT_TRUE(tree.at("one") && tree.at("two") && tree.at("dev2"));
	// Compares the node pointers, so equal contents in two separate files would not pass.
	EXPECT_EQ(tree.at("one"), tree.at("two"));
	// "2nd" overwrites the first three of the ten bytes in "first text", which shows that the
	// second entry was written from offset 0 without truncation.
	EXPECT_EQ(tree.at("one")->data, "2ndst text");
	EXPECT_EQ(tree.at("dev1"), tree.at("dev2"));
	EXPECT_NE(tree.at("other"), tree.at("one"));
}

TEST_F(Initramfs, ArchivesInARowPlainAndCompressed)
{
	std::string first = cpio({{"a", S_IFREG | 0644, "A"}});
	std::string second = cpio({{"b", S_IFREG | 0644, std::string(70000, 'b'), 2}});
	// Two complete archives end to end, so a trailer in the middle of a member must not end the
	// unpacking.
	std::string third = cpio({{"c", S_IFDIR | 0755, "", 3}}) + cpio({{"d", S_IFDIR | 0755, "", 4}});
	// plain, zero padding, a gzip member, another member holding two archives
	std::string image = first + std::string(8, '\0') + gzip_stored(second) + gzip_stored(third) + std::string(3, '\0');
	EXPECT_EQ(unpack(image, true), nullptr) << "the check pass accepts it";
	EXPECT_TRUE(tree.nodes.empty()) << "and creates nothing";
	EXPECT_EQ(unpack(image), nullptr);
	ASSERT_TRUE(tree.at("a") && tree.at("b") && tree.at("c") && tree.at("d"));
	EXPECT_EQ(tree.at("b")->data, std::string(70000, 'b'));
}

TEST_F(Initramfs, ExistingEntriesAreReplacedOrMerged)
{
	EXPECT_EQ(unpack(cpio({{"x", S_IFDIR | 0755}, {"y", S_IFREG | 0644, "old"}})), nullptr);
	// Drops the calls of the first archive, leaving only what the second one does to existing
	// entries.
	tree.calls.clear();
	EXPECT_EQ(unpack(cpio({{"x", S_IFDIR | 0700}, {"y", S_IFREG | 0600, "new"}, {"x", S_IFREG | 0644, "f"}})),
		  nullptr);
	// A directory over a directory merges; a file over one removes it first.
	std::vector<std::string> want = {"mkdir x", "rmdir x"};
	// The mkdir is logged although x already exists. Nothing appears for y, so it was rewritten in
	// place and not unlinked first.
	EXPECT_EQ(tree.calls, want);
	EXPECT_EQ(tree.at("y")->data, "new");
	EXPECT_EQ(tree.at("x")->data, "f");
}

TEST_F(Initramfs, RefusesWhatIsNoArchive)
{
	struct {
		std::string image;
		const char *error;
	} cases[] = {
		{cpio({{"a", S_IFREG | 0644, "A"}}, true, "070707"), "incorrect cpio method used: use -H newc option"},
		{cpio({{"a", S_IFREG | 0644, "A"}}, true, "070702"), "no cpio magic"},
		{std::string(120, '0'), "no cpio magic"},
		{cpio({{"a", S_IFREG | 0644, "A"}}) + std::string("\0\0x", 3), "broken padding"},
		{gzip_stored(cpio({{"a", S_IFREG | 0644, "A"}}).substr(0, 50)), "junk in gzipped archive"},
		{gzip_stored(cpio({{"a", S_IFREG | 0644, "A"}}) + "xyz"), "junk in compressed archive"},
		{"\x1f\x8b\x08\x20" + std::string(20, '\0'), "Input is encrypted"},
		{"garbage that is not gzip", "bad gzip magic numbers"},
	};
	// Both passes must report the same error, but only the check pass must leave the tree empty: a
	// real pass can create entries before it reaches the bad bytes.
	for (auto &c : cases) {
		tree = Tree();
		EXPECT_STREQ(unpack(c.image, true), c.error);
		EXPECT_TRUE(tree.nodes.empty());
		EXPECT_STREQ(unpack(c.image), c.error);
	}
}

TEST_F(Initramfs, HostileEntriesAreSkippedOrCutShort)
{
	// One length on each side of the limit for a link target: 4096 bytes is accepted, 4097 is
	// skipped.
	std::string target4096(4096, 't'), target4097(4097, 't');
	Entry unterminated{"noterm", S_IFREG | 0644, "data"};
	// The header and the six name bytes make 116, already a multiple of four, so no padding zero
	// follows that could pass for a terminator.
	unterminated.terminate = false;
	Entry bad_len{"badlen", S_IFREG | 0644, "data"};
	// More than the whole archive holds, so skipping that many bytes also swallows the entry after
	// it.
	bad_len.namesize = 5000;
	std::string a = cpio({
		unterminated,
		{"long", S_IFLNK | 0777, target4096},
		{"toolong", S_IFLNK | 0777, target4097},
		{"after", S_IFDIR | 0755},
	});
	EXPECT_EQ(unpack(a), nullptr);
	EXPECT_EQ(tree.nodes.size(), 2u) << "a name must end within its namesize bytes";
	ASSERT_TRUE(tree.at("long"));
	EXPECT_EQ(tree.at("long")->data.size(), 4096u);
	EXPECT_FALSE(tree.at("toolong"));
	EXPECT_TRUE(tree.at("after"));

	// A name longer than a path is skipped with what it claims to cover.
	tree = Tree();
	EXPECT_EQ(unpack(cpio({bad_len, {"next", S_IFDIR | 0755}})), nullptr);
	EXPECT_TRUE(tree.nodes.empty());

	// A file that claims gigabytes in an archive that ends early: what
	// arrived is written and the file is closed (the tear-down sees it).
	tree = Tree();
	std::string huge = cpio({{"big", S_IFREG | 0644, "xyz"}}, false);
	// The body size is the seventh header field, after the magic and six fields of eight digits,
	// so it starts at offset 54.
	huge.replace(6 + 6 * 8, 8, "fffffff0");
	EXPECT_EQ(unpack(huge), nullptr);
	ASSERT_TRUE(tree.at("big"));
	// The bound leaves room for the padding after "xyz", which the false size turns into file
	// contents.
	EXPECT_LE(tree.at("big")->data.size(), 8u);
	// Checked here because resetting the tree below also discards its descriptors, out of the
	// tear-down's sight.
	EXPECT_TRUE(tree.fds.empty());

	// The same inside a compressed member: closed, and the member is junk.
	tree = Tree();
	// The header and name take 116 bytes, so 2884 of the promised 5000 content bytes remain.
	std::string cut = cpio({{"part", S_IFREG | 0644, std::string(5000, 'p')}}, false).substr(0, 3000);
	EXPECT_STREQ(unpack(gzip_stored(cut)), "junk in gzipped archive");
	ASSERT_TRUE(tree.at("part"));
	EXPECT_TRUE(tree.fds.empty());

	// A trailing partial header.
	tree = Tree();
	// Twelve characters of a 110-byte header: the magic is right but the rest never comes, and
	// this is not reported as an error.
	std::string partial = cpio({{"p", S_IFDIR | 0755}}) + std::string("070701000000");
	EXPECT_EQ(unpack(partial), nullptr);
	EXPECT_TRUE(tree.at("p"));
}

TEST_F(Initramfs, TheLoadersImageIsCheckedThenUnpackedOrKept)
{
	std::string archive = cpio({{"init", S_IFREG | 0755, "#!"}});
	// The image is passed by address, so the string must stay alive and unchanged until
	// populate_rootfs returns.
	initrd_start = (unsigned long)archive.data();
	initrd_end = initrd_start + archive.size();
	freed_initrd.clear();
	printk_log().clear();
	EXPECT_EQ(populate_rootfs(), 0);
	EXPECT_TRUE(tree.at("init"));
	EXPECT_EQ(printk_log(), "<6>checking if image is initramfs... it is\n");
	ASSERT_EQ(freed_initrd.size(), 1u);
	EXPECT_EQ(initrd_start, 0u);

	tree = Tree();
	// Starts with neither a cpio nor a gzip magic, so the check fails and the image is kept as a
	// file, byte for byte.
	std::string disk(1000, 'R');
	initrd_start = (unsigned long)disk.data();
	initrd_end = initrd_start + disk.size();
	printk_log().clear();
	EXPECT_EQ(populate_rootfs(), 0);
	EXPECT_EQ(printk_log(), "<6>checking if image is initramfs...it isn't (bad gzip magic numbers); looks like an initrd\n");
	ASSERT_TRUE(tree.at("/initrd.image"));
	EXPECT_EQ(tree.at("/initrd.image")->data, disk);
	EXPECT_EQ(tree.at("/initrd.image")->mode, S_IFREG | 0700u);
}

} // namespace
