// The file calls' common paths on rootfs: open and close of a file five
// directories deep (a walk of six components through the dentry cache, a
// file allocated and freed), stat of it, and the unpacking rate of a 16 MB
// archive, plain and gzip-compressed (stored blocks, so the figure is the
// unpacker's and the decompressor's own work, not compression's).
#include <kavix/bench.h>
#include <kavix/syscalls.h>
#include <kavix/stat.h>
#include <kavix/fs.h>
#include <kavix/initramfs.h>
#include <kavix/crc32.h>
#include <kavix/vmalloc.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <asm/uaccess.h>
#include <asm/tsc.h>
#include <asm/div64.h>

namespace {

constexpr unsigned long ARCHIVE = 16 << 20;

char *put_entry(char *p, const char *name, unsigned mode, const char *body, unsigned long len)
{
	unsigned long namesize = strlen(name) + 1;
	p += sprintf(p, "070701%08x%08x%08x%08x%08x%08x%08lx%08x%08x%08x%08x%08lx%08x", 1u, mode, 0u, 0u, 1u, 0u,
		     len, 0u, 0u, 0u, 0u, namesize, 0u);
	memcpy(p, name, namesize);
	p += namesize;
	while ((unsigned long)p & 3)
		*p++ = 0;
	if (body)
		memcpy(p, body, len);
	else
		memset(p, 'd', len);
	p += len;
	while ((unsigned long)p & 3)
		*p++ = 0;
	return p;
}

// A directory of 63 files of 256 KB each, about 16 MB of archive.
unsigned long build_archive(char *buf)
{
	char *p = put_entry(buf, "bench-unpack", 040755, "", 0);
	char name[32];
	for (int i = 0; p - buf + (256 << 10) + 256 < (long)ARCHIVE - 512; i++) {
		snprintf(name, sizeof(name), "bench-unpack/f%d", i);
		p = put_entry(p, name, 0100644, nullptr, 256 << 10);
	}
	p = put_entry(p, "TRAILER!!!", 0, "", 0);
	return p - buf;
}

// The same bytes as one gzip member of stored blocks.
unsigned long gzip_stored(const char *in, unsigned long len, char *out)
{
	static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
	char *p = out;
	memcpy(p, header, sizeof(header));
	p += sizeof(header);
	for (unsigned long pos = 0; pos < len;) {
		unsigned n = len - pos > 65535 ? 65535 : (unsigned)(len - pos);
		*p++ = pos + n == len ? 1 : 0;
		*p++ = n & 0xff;
		*p++ = n >> 8;
		*p++ = ~n & 0xff;
		*p++ = (~n >> 8) & 0xff;
		memcpy(p, in + pos, n);
		p += n;
		pos += n;
	}
	u32 crc = crc32_le(~0u, (const unsigned char *)in, len) ^ ~0u;
	const u32 trailer[2] = {crc, (u32)len};
	for (u32 v : trailer)
		for (int i = 0; i < 4; i++)
			*p++ = (char)(v >> (8 * i));
	return p - out;
}

void remove_unpacked(void)
{
	char name[32];
	for (int i = 0; i < 64; i++) {
		snprintf(name, sizeof(name), "/bench-unpack/f%d", i);
		sys_unlink(name);
	}
	sys_rmdir("/bench-unpack");
}


} // namespace

KBENCH_THREADS(fs)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	static const char *const dirs[] = {"/b", "/b/1", "/b/1/2", "/b/1/2/3", "/b/1/2/3/4"};
	for (const char *d : dirs)
		sys_mkdir(d, 0755);
	long fd = sys_open("/b/1/2/3/4/file", O_CREAT | O_WRONLY, 0644);
	sys_close(fd);

	const unsigned long N = 4096;
	u64 t0 = bench_cycles();
	for (unsigned long i = 0; i < N; i++)
		sys_close(sys_open("/b/1/2/3/4/file", O_RDONLY, 0));
	bench_report("fs", "open+close 5 deep", N, bench_cycles() - t0);

	struct kernel_stat64 st;
	t0 = bench_cycles();
	for (unsigned long i = 0; i < N; i++)
		sys_stat64("/b/1/2/3/4/file", &st);
	bench_report("fs", "stat64 5 deep", N, bench_cycles() - t0);

	sys_unlink("/b/1/2/3/4/file");
	for (int i = 4; i >= 0; i--)
		sys_rmdir(dirs[i]);

	char *plain = (char *)vmalloc(ARCHIVE);
	char *packed = (char *)vmalloc(ARCHIVE + ARCHIVE / 64 + 4096);
	if (plain && packed) {
		unsigned long len = build_archive(plain);
		t0 = bench_cycles();
		const char *err = unpack_to_rootfs(plain, len, 0);
		u64 cycles = bench_cycles() - t0;
		if (err)
			printk(KERN_ERR "bench fs: unpack failed: %s\n", err);
		(void)bench_report_rate("fs", "unpack 16 MB cpio", len, cycles);
		remove_unpacked();

		unsigned long glen = gzip_stored(plain, len, packed);
		t0 = bench_cycles();
		err = unpack_to_rootfs(packed, glen, 0);
		cycles = bench_cycles() - t0;
		if (err)
			printk(KERN_ERR "bench fs: unpack failed: %s\n", err);
		(void)bench_report_rate("fs", "unpack 16 MB gzip", glen, cycles);
		remove_unpacked();
	}
	vfree(plain);
	vfree(packed);
	set_fs(old_fs);
}
