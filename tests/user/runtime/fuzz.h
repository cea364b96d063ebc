// What the fuzzers share: their generator, their count of slab bytes and
// of the free pages the CPUs keep.
// Kept out of ulib so that the programs in the image do not carry them.
#pragma once
#include "runtime/ulib.h"

// The fuzzers' generator, xorshift32: a run is a function of its seed.
struct urng {
	u32 s;
	u32 next()
	{
		s ^= s << 13;
		s ^= s >> 17;
		s ^= s << 5;
		return s;
	}
	u32 below(u32 n) { return n ? next() % n : 0; }
	bool one_in(u32 n) { return below(n) == 0; }
	template <typename T, unsigned long N> T pick(const T (&a)[N]) { return a[below(N)]; }
};

// The file at path read to its end (or until buf is full), NUL-terminated;
// its length or an error. A seq_file in /proc gives a page a read, so one
// read (uslurp) sees only the first page's lines; first_page stops there.
inline long uslurp_all(const char *path, char *buf, long size, bool first_page = false)
{
	long fd = sc(__NR_open, (long)path, 0, 0);
	if (fd < 0)
		return fd;
	long got = 0;
	for (long n; got < size - 1 && (n = sc(__NR_read, fd, (long)(buf + got), size - 1 - got)) > 0;) {
		got += n;
		if (first_page)
			break;
	}
	sc(__NR_close, fd);
	buf[got] = 0;
	return got;
}

// Each cache's line of a slabinfo text: fn(name, its length, bytes in
// use, which are active objects times object size).
template <typename Fn> inline void uslab_each(const char *text, Fn fn)
{
	for (const char *line = text; *line;) {
		const char *end = line;
		while (*end && *end != '\n')
			end++;
		if (*line != '#' && umemcmp(line, "slabinfo", 8)) {
			// name, active objects, objects, object size
			const char *p = line;
			while (*p && *p != ' ')
				p++;
			long name_len = p - line, v[3] = {};
			for (int k = 0; k < 3; k++) {
				while (*p == ' ')
					p++;
				while (*p >= '0' && *p <= '9')
					v[k] = v[k] * 10 + (*p++ - '0');
			}
			fn(line, name_len, v[0] * v[2]);
		}
		line = *end ? end + 1 : end;
	}
}

// Bytes the object caches hold in use, summed over the caches of the
// slabinfo file at path; -1 when unread. All of the file is read unless
// first_page asks for the caches of its first page only.
inline long uslab_bytes(const char *path, bool first_page = false)
{
	static char text[65536];
	if (uslurp_all(path, text, sizeof(text), first_page) <= 0)
		return -1;
	long total = 0;
	uslab_each(text, [&](const char *, long, long bytes) { total += bytes; });
	return total;
}

// Free kB on the CPUs' own page lists (the "count:" of each per-CPU list in
// the zoneinfo file at path); -1 when unread. MemFree leaves these pages
// out, and how many sit there moves with every allocation and free, so a
// comparison of free memory before and after a run counts them too.
inline long ucpu_lists_free_kb(const char *path)
{
	static char text[16384];
	if (uslurp_all(path, text, sizeof(text)) <= 0)
		return -1;
	long pages = 0;
	for (const char *p = text; *p; p++)
		if (!umemcmp(p, "count:", 6))
			pages += unumber_after(p, "count:");
	return pages * (4096 / 1024);
}

// Settles the object caches before a count of them: every cache under the
// sysfs slab folder sys_slab gives its CPU slabs back, which slabinfo counts
// as full whatever they hold (else a run's count grows by a slab for each
// cache and CPU it merely touched); then the unused dentries and inodes go
// (drop_caches is the path of vm.drop_caches). False when either cannot be
// written.
inline bool uslab_settle(const char *drop_caches, const char *sys_slab)
{
	long dir = sc(__NR_open, (long)sys_slab, 0200000 /* O_RDONLY | O_DIRECTORY */, 0);
	if (dir < 0)
		return false;
	static char buf[4096];
	char path[160];
	unsigned long base = ustrlen(sys_slab);
	int shrunk = 0;
	for (long got; (got = sc(__NR_getdents64, dir, (long)buf, sizeof(buf))) > 0;) {
		for (long off = 0; off < got;) {
			auto *d = (const udirent64 *)(buf + off);
			off += d->reclen;
			unsigned long n = ustrlen(d->name);
			if (d->name[0] == '.' || base + n + 8 > sizeof(path))
				continue;
			umemcpy(path, sys_slab, base);
			path[base] = '/';
			umemcpy(path + base + 1, d->name, n);
			umemcpy(path + base + 1 + n, "/shrink", 8);
			long f = sc(__NR_open, (long)path, 1 /* O_WRONLY */, 0);
			if (f >= 0) {
				shrunk += sc(__NR_write, f, (long)"1", 1) == 1;
				sc(__NR_close, f);
			}
		}
	}
	sc(__NR_close, dir);
	long fd = sc(__NR_open, (long)drop_caches, 1 /* O_WRONLY */, 0);
	bool dropped = fd >= 0 && sc(__NR_write, fd, (long)"2", 1) == 1;
	if (fd >= 0)
		sc(__NR_close, fd);
	// Closed files and pruned dentries are freed after a grace period.
	usleep_ms(100);
	return dropped && shrunk > 0;
}

// n in decimal at out, ended with a null; the end of the digits.
inline char *uput_dec(char *out, unsigned long n)
{
	char digits[12];
	int k = 0;
	do
		digits[k++] = (char)('0' + n % 10);
	while (n /= 10);
	while (k)
		*out++ = digits[--k];
	*out = 0;
	return out;
}
