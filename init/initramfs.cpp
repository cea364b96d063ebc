// Filling rootfs from cpio "newc" archives: the one linked into the image,
// then the loader's initrd, each plain or gzip-compressed, several in a
// row. A small state machine eats the input in whatever chunks arrive
// (the decompressor hands over 32 KB windows) and creates what it finds
// through the file system calls. The loader's image is checked in full
// before anything is created, so a broken one leaves rootfs untouched.
#include <kavix/initramfs.h>
#include <kavix/inflate.h>
#include <kavix/syscalls.h>
#include <kavix/stat.h>
#include <kavix/fs.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/start_kernel.h>
#include <asm/uaccess.h>

namespace {

// The six-byte magic and thirteen fields of eight hex digits: 6 + 13 * 8 = 110.
constexpr unsigned HEADER_LEN = 110;

// Header plus name end on a multiple of four bytes.
constexpr unsigned N_ALIGN(unsigned len) { return ((len + 1) & ~3u) + 2; }

const char *message;
void error(const char *x)
{
	// Only the first error is kept, so a precise "no cpio magic" is not replaced by the general
	// "junk in gzipped archive" that follows from it.
	if (!message)
		message = x;
}

// Hard links: earlier names of (device, inode, type), for one archive.
struct link_hash {
	int ino, minor, major;
	unsigned mode;
	struct link_hash *next;
	char name[N_ALIGN(PATH_MAX)];
};
link_hash *head[32];

int hashfn(int major, int minor, int ino)
{
	unsigned tmp = ino + minor + (major << 3);
	// Folds higher bits into the five that pick a bucket: major 0, minor 1, inode 100 give 101,
	// plus 101 >> 5 = 3 makes 104, and 104 & 31 is bucket 8.
	tmp += tmp >> 5;
	return tmp & 31;
}

// Returns the earlier name of the same inode, or records this one and returns null. After a miss p
// points at the null link ending the chain, so the new entry is appended there.
const char *find_link(int major, int minor, int ino, unsigned mode, const char *name)
{
	link_hash **p;
	for (p = head + hashfn(major, minor, ino); *p; p = &(*p)->next) {
		if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major)
			continue;
		if (((*p)->mode ^ mode) & S_IFMT)
			continue;
		return (*p)->name;
	}
	link_hash *q = (link_hash *)kmalloc(sizeof(link_hash), GFP_KERNEL);
	if (!q)
		panic("can't allocate link hash entry");
	q->ino = ino;
	q->minor = minor;
	q->major = major;
	q->mode = mode;
	// Fits because do_header limits name_len to PATH_MAX and do_name has checked the terminating
	// NUL.
	strcpy(q->name, name);
	q->next = nullptr;
	*p = q;
	return nullptr;
}

void free_hash(void)
{
	for (auto &bucket : head) {
		while (bucket) {
			link_hash *q = bucket;
			bucket = q->next;
			kfree(q);
		}
	}
}

// The header being handled.
unsigned long ino, major, minor, nlink, mode, uid, gid, body_len, name_len, rdev;
unsigned long long this_header, next_header; // stream positions
bool dry_run;
int wfd;

// The input cursor: victim is the next unread byte and count what is left of the chunk. collected
// is the piece handed to the next state; collect and remains track one still being gathered.
char *victim;
unsigned long count;
char *collected;
unsigned long remains;
char *collect;
char *header_buf, *symlink_buf, *name_buf;

// An entry goes from Start through GotHeader to GotName or GotSymlink, with CopyFile for file
// data, then SkipIt and Reset. Collect comes in between when a piece is split across chunks.
enum state { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };
state cur_state, next_state;

void eat(unsigned long n)
{
	victim += n;
	this_header += n;
	count -= n;
}

// When the chunk holds the whole piece, collected points straight into the input and nothing is
// copied. Otherwise do_collect gathers it in buf, and next is entered once it is complete.
void read_into(char *buf, unsigned size, enum state next)
{
	if (count >= size) {
		collected = victim;
		eat(size);
		cur_state = next;
	} else {
		collect = collected = buf;
		remains = size;
		next_state = next;
		cur_state = Collect;
	}
}

void parse_header(char *s)
{
	unsigned long parsed[12];
	char buf[9];
	buf[8] = '\0';
	for (int i = 0; i < 12; i++) {
		// Field i starts at 6 + 8 * i, the name size (i = 11) at 94. The NUL in buf[8] stops the
		// conversion from running into the next field.
		memcpy(buf, s + 6 + i * 8, 8);
		parsed[i] = simple_strtoul(buf, nullptr, 16);
	}
	ino = parsed[0];
	mode = parsed[1];
	uid = parsed[2];
	gid = parsed[3];
	nlink = parsed[4];
	body_len = parsed[6];
	major = parsed[7];
	minor = parsed[8];
	// Packs the device number with the low minor byte at the bottom, the major above it and the
	// remaining minor bits from bit 20: major 8, minor 0x123 give 0x100823.
	rdev = (parsed[10] & 0xff) | (parsed[9] << 8) | ((parsed[10] & ~0xffUL) << 12);
	name_len = parsed[11];
}

int do_start(void)
{
	read_into(header_buf, HEADER_LEN, GotHeader);
	return 0;
}

int do_collect(void)
{
	// With 60 bytes left of a 110-byte header, 60 are copied, remains drops to 50 and the return
	// of 1 asks for the next chunk.
	unsigned long n = remains < count ? remains : count;
	memcpy(collect, victim, n);
	eat(n);
	collect += n;
	if ((remains -= n) != 0)
		return 1;
	cur_state = next_state;
	return 0;
}

int do_header(void)
{
	if (memcmp(collected, "070707", 6) == 0) {
		error("incorrect cpio method used: use -H newc option");
		return 1;
	}
	if (memcmp(collected, "070701", 6)) {
		error("no cpio magic");
		return 1;
	}
	parse_header(collected);
	// this_header already stands behind the header here. For an entry at 0 with name_len 5 and
	// body_len 10, 110 + 6 + 10 = 126 rounds up to 128.
	next_header = this_header + N_ALIGN(name_len) + body_len;
	next_header = (next_header + 3) & ~3ULL;
	cur_state = SkipIt;
	if (name_len == 0 || name_len > PATH_MAX)
		return 0;
	// A check reads just the name, for symlinks too; do_name then passes over the body without
	// creating anything.
	if (dry_run) {
		read_into(name_buf, N_ALIGN(name_len), GotName);
		return 0;
	}
	if (S_ISLNK(mode)) {
		if (body_len > PATH_MAX)
			return 0;
		// Always copied, even when the chunk holds it all: do_symlink writes a NUL behind the
		// target, which in the input could be the next header's first byte.
		collect = collected = symlink_buf;
		remains = N_ALIGN(name_len) + body_len;
		next_state = GotSymlink;
		cur_state = Collect;
		return 0;
	}
	if (S_ISREG(mode) || !body_len)
		read_into(name_buf, N_ALIGN(name_len), GotName);
	return 0;
}

int do_skip(void)
{
	if (this_header + count < next_header) {
		eat(count);
		return 1;
	}
	eat((unsigned long)(next_header - this_header));
	cur_state = next_state;
	return 0;
}

int do_reset(void)
{
	// Eats the NUL padding between archives, then returns 1 so that the caller decides what the
	// next byte begins.
	while (count && *victim == '\0')
		eat(1);
	if (count && (this_header & 3))
		error("broken padding");
	return 1;
}

// Returns 1 when the name was linked to an earlier one, -1 when linking failed, and 0 when the
// caller has to create the file itself.
int maybe_link(void)
{
	if (nlink >= 2) {
		const char *old = find_link((int)major, (int)minor, (int)ino, (unsigned)mode, collected);
		if (old)
			return sys_link(old, collected) < 0 ? -1 : 1;
	}
	return 0;
}

// Removes what stands at path when it is of another type than mode's.
void clean_path(const char *path, unsigned long m)
{
	struct kernel_stat_new st;
	if (!sys_newlstat(path, &st) && ((st.st_mode ^ m) & S_IFMT)) {
		if (S_ISDIR(st.st_mode))
			sys_rmdir(path);
		else
			sys_unlink(path);
	}
}

// A name must end within its namesize bytes; one that does not is skipped.
bool name_terminated(void) { return collected[name_len - 1] == '\0'; }

int do_name(void)
{
	// The default for every path below: pass over the body, then look for the next entry. Only a
	// regular file that opened changes it, to CopyFile.
	cur_state = SkipIt;
	next_state = Reset;
	if (!name_terminated())
		return 0;
	if (strcmp(collected, "TRAILER!!!") == 0) {
		free_hash();
		return 0;
	}
	if (dry_run)
		return 0;
	clean_path(collected, mode);
	if (S_ISREG(mode)) {
		int ml = maybe_link();
		if (ml >= 0) {
			int openflags = O_WRONLY | O_CREAT;
			// A name just linked shares its inode with an earlier one, and truncating would
			// destroy data already written through that name.
			if (ml != 1)
				openflags |= O_TRUNC;
			wfd = (int)sys_open(collected, openflags, (int)mode);
			if (wfd >= 0) {
				// Owner before mode, since changing the owner can clear the set-user-ID and
				// set-group-ID bits.
				sys_fchown(wfd, uid, gid);
				sys_fchmod(wfd, mode);
				cur_state = CopyFile;
			}
		}
	} else if (S_ISDIR(mode)) {
		sys_mkdir(collected, (int)mode);
		sys_chown(collected, uid, gid);
		sys_chmod(collected, mode);
	} else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
		if (maybe_link() == 0) {
			sys_mknod(collected, (int)mode, rdev);
			sys_chown(collected, uid, gid);
			sys_chmod(collected, mode);
		}
	}
	return 0;
}

int do_copy(void)
{
	// Also true for an empty body, so an empty file is closed at once, even with no input left.
	if (count >= body_len) {
		sys_write(wfd, victim, body_len);
		sys_close(wfd);
		eat(body_len);
		cur_state = SkipIt;
		return 0;
	}
	sys_write(wfd, victim, count);
	body_len -= count;
	eat(count);
	return 1;
}

int do_symlink(void)
{
	collected[N_ALIGN(name_len) + body_len] = '\0';
	cur_state = SkipIt;
	next_state = Reset;
	if (!name_terminated())
		return 0;
	// Type 0 matches no existing file, so whatever has this name is removed first; sys_symlink
	// would fail on an existing name.
	clean_path(collected, 0);
	sys_symlink(collected + N_ALIGN(name_len), collected);
	sys_lchown(collected, uid, gid);
	return 0;
}

// Indexed by enum state, so both must keep the same order. An action returns 0 to run the next
// state at once and 1 to stop, for more input or after an error.
int (*const actions[])(void) = {do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset};

unsigned long write_buffer(char *buf, unsigned long len)
{
	count = len;
	victim = buf;
	while (!actions[cur_state]())
		;
	return len - count;
}

void flush_buffer(struct inflate_state *, const u8 *cbuf, unsigned len)
{
	char *buf = (char *)cbuf;
	if (message)
		return;
	unsigned long written;
	// Stopping short without an error means do_reset met a byte other than NUL; a '0' there starts
	// another archive within the same compressed stream.
	while ((written = write_buffer(buf, len)) < len && !message) {
		char c = buf[written];
		if (c == '0') {
			buf += written;
			len -= written;
			cur_state = Start;
		} else if (c == 0) {
			buf += written;
			len -= written;
			cur_state = Reset;
		} else {
			error("junk in compressed archive");
		}
	}
}

void gunzip_error(struct inflate_state *, const char *x) { error(x); }

int do_retain_initrd;

} // namespace

KAPI const char *unpack_to_rootfs(char *buf, unsigned long len, int check_only)
{
	static struct inflate_state in;
	dry_run = check_only;
	header_buf = (char *)kmalloc(HEADER_LEN, GFP_KERNEL);
	// Room for the longest padded name, the longest target and the NUL that do_symlink adds.
	symlink_buf = (char *)kmalloc(PATH_MAX + N_ALIGN(PATH_MAX) + 1, GFP_KERNEL);
	name_buf = (char *)kmalloc(N_ALIGN(PATH_MAX), GFP_KERNEL);
	in.window = (u8 *)kmalloc(WSIZE, GFP_KERNEL);
	if (!header_buf || !symlink_buf || !name_buf || !in.window)
		panic("can't allocate buffers");
	cur_state = Start;
	this_header = 0;
	message = nullptr;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS); // the calls below take kernel buffers
	while (!message && len) {
		unsigned long long saved_offset = this_header;
		if (*buf == '0' && !(this_header & 3)) {
			cur_state = Start;
			unsigned long written = write_buffer(buf, len);
			buf += written;
			len -= written;
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			this_header++;
			continue;
		}
		// Positions inside the decompressed stream count from zero, because its entries are
		// aligned relative to its own start.
		this_header = 0;
		in.inbuf = (const u8 *)buf;
		in.insize = len;
		in.inptr = 0;
		in.fill_inbuf = nullptr;
		in.flush_output = flush_buffer;
		in.error = gunzip_error;
		in.outcnt = 0;
		in.bytes_out = 0;
		makecrc(&in);
		gunzip(&in);
		if (cur_state != Reset)
			error("junk in gzipped archive");
		// Back to positions in the outer image, advanced by the compressed bytes consumed, for the
		// alignment test on a following plain archive.
		this_header = saved_offset + in.inptr;
		buf += in.inptr;
		len -= in.inptr;
	}
	// Input that ends inside a file's data leaves it open: it must not
	// become a descriptor of the first process.
	if (cur_state == CopyFile)
		sys_close(wfd);
	set_fs(old_fs);
	free_hash();
	kfree(in.window);
	kfree(name_buf);
	kfree(symlink_buf);
	kfree(header_buf);
	return message;
}

static int __init retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	do_retain_initrd = 1;
	return 1;
}
__setup("retain_initrd", retain_initrd_param);

static void __init free_initrd(void)
{
	if (!do_retain_initrd)
		free_initrd_mem(initrd_start, initrd_end);
	// Cleared even when the memory is retained, so later code finds no initrd.
	initrd_start = 0;
	initrd_end = 0;
}

KAPI int __init populate_rootfs(void)
{
	const char *err = unpack_to_rootfs(__initramfs_start, __initramfs_end - __initramfs_start, 0);
	if (err)
		panic("%s", err);
	if (!initrd_start)
		return 0;
	printk(KERN_INFO "checking if image is initramfs...");
	err = unpack_to_rootfs((char *)initrd_start, initrd_end - initrd_start, 1);
	if (!err) {
		printk(" it is\n");
		unpack_to_rootfs((char *)initrd_start, initrd_end - initrd_start, 0);
		free_initrd();
		return 0;
	}
	printk("it isn't (%s); looks like an initrd\n", err);
	// sys_open and sys_write get kernel pointers here, and unpack_to_rootfs has already restored
	// the old limit.
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	int fd = (int)sys_open("/initrd.image", O_WRONLY | O_CREAT, 0700);
	if (fd >= 0) {
		sys_write(fd, (char *)initrd_start, initrd_end - initrd_start);
		sys_close(fd);
		free_initrd();
	}
	set_fs(old_fs);
	return 0;
}
rootfs_initcall(populate_rootfs);
