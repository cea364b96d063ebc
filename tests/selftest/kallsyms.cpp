// The kernel's symbol table: addresses to names, sizes and offsets (a
// symbol's start, inside it, the last one reaching to the image's end,
// aliases, addresses nobody covers), names to addresses, the printed form,
// and /proc/kallsyms read whole and in pieces.
#include <kavix/selftest.h>
#include <kavix/kallsyms.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/vmalloc.h>
#include <asm/sections.h>
#include <asm/uaccess.h>

namespace {

#define T __kt
constexpr int O_RDONLY_ = 0;

// A file-local function: its name is listed without its parameters.
noinline int local_probe(int x) { return x * 3 + 1; }

void test_addresses(struct selftest_ctx *__kt)
{
	KT_EXPECT(kallsyms_num_syms > 1000);
	bool sorted = true;
	for (unsigned long i = 1; i < kallsyms_num_syms; i++)
		sorted &= kallsyms_addresses[i - 1] <= kallsyms_addresses[i];
	KT_EXPECT(sorted);

	char name[KSYM_NAME_LEN];
	unsigned long size = 0, offset = 1;
	char *mod = (char *)1;
	unsigned long fn = (unsigned long)printk;
	KT_EXPECT(kallsyms_lookup(fn, &size, &offset, &mod, name) == name);
	KT_EXPECT(!strcmp(name, "printk") && offset == 0 && size > 0 && mod == nullptr);
	unsigned long size2 = 0;
	KT_EXPECT(kallsyms_lookup(fn + size - 1, &size2, &offset, &mod, name) && !strcmp(name, "printk"));
	KT_EXPECT(size2 == size && offset == size - 1);
	KT_EXPECT(kallsyms_lookup_size_offset(fn + 2, &size2, &offset) && offset == 2);

	KT_EXPECT(local_probe(1) == 4);
	KT_EXPECT_EQ(lookup_symbol_name((unsigned long)local_probe, name), 0);
	KT_EXPECT(!strcmp(name, "local_probe"));
	char modname[64] = "x";
	KT_EXPECT_EQ(lookup_symbol_attrs((unsigned long)local_probe + 1, &size, &offset, modname, name), 0);
	KT_EXPECT(!strcmp(name, "local_probe") && offset == 1 && modname[0] == 0);

	// The last symbol below the image's end reaches to it.
	unsigned long end = (unsigned long)_end;
	KT_EXPECT(kallsyms_lookup(end - 1, &size, &offset, &mod, name) != nullptr);
	KT_EXPECT_EQ(end - 1 - offset + size, end);

	// Nothing covers a user address: it prints as a number.
	KT_EXPECT(kallsyms_lookup(0x1000, &size, &offset, &mod, name) == nullptr);
	KT_EXPECT_EQ(lookup_symbol_name(0x1000, name), -ERANGE);
	char buf[KSYM_SYMBOL_LEN];
	KT_EXPECT(sprint_symbol(buf, 0x1000) == 6 && !strcmp(buf, "0x1000"));
	kallsyms_lookup_size_offset(fn, &size, &offset);
	char want[KSYM_SYMBOL_LEN];
	int n = snprintf(want, sizeof(want), "printk+0x5/%#lx", size);
	KT_EXPECT(sprint_symbol(buf, fn + 5) == n && !strcmp(buf, want));
}

void test_names(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(kallsyms_lookup_name("printk"), (unsigned long)printk);
	KT_EXPECT_EQ(kallsyms_lookup_name("local_probe"), (unsigned long)local_probe);
	KT_EXPECT_EQ(kallsyms_lookup_name("no_such_symbol_here"), 0ul);
}

// Taken only while the listing test runs: the image's static memory is
// what the smallest machines of the all-suite boots lack.
constexpr long head_bytes = 65536;

long read_head(char *buf, long chunk)
{
	long fd = sys_open("/kst_mnt/kallsyms", O_RDONLY_, 0);
	if (fd < 0)
		return fd;
	long total = 0;
	while (total < head_bytes) {
		long want = head_bytes - total < chunk ? head_bytes - total : chunk;
		long n = sys_read((unsigned)fd, buf + total, (size_t)want);
		if (n <= 0)
			break;
		total += n;
	}
	sys_close((unsigned)fd);
	return total;
}

// The first line of the listing that starts with `prefix`, copied to `out`.
bool find_line(const char *prefix, char *out, size_t outlen)
{
	static char chunk[4096 + 256];
	long fd = sys_open("/kst_mnt/kallsyms", O_RDONLY_, 0);
	if (fd < 0)
		return false;
	size_t have = 0, plen = strlen(prefix);
	bool found = false;
	while (!found) {
		long n = sys_read((unsigned)fd, chunk + have, sizeof(chunk) - 1 - have);
		if (n <= 0)
			break;
		have += (size_t)n;
		chunk[have] = 0;
		char *line = chunk, *nl;
		while ((nl = strchr(line, '\n')) != nullptr) {
			if (!strncmp(line, prefix, plen)) {
				size_t l = (size_t)(nl - line) < outlen - 1 ? (size_t)(nl - line) : outlen - 1;
				memcpy(out, line, l);
				out[l] = 0;
				found = true;
				break;
			}
			line = nl + 1;
		}
		have = strlen(line); // an unfinished line is kept for the next read
		memmove(chunk, line, have);
	}
	sys_close((unsigned)fd);
	return found;
}

// Several symbols at one address: lookups report the one listed first.
void test_aliases(struct selftest_ctx *__kt)
{
	for (unsigned long i = 1; i < kallsyms_num_syms; i++) {
		unsigned long a = kallsyms_addresses[i];
		if (a != kallsyms_addresses[i - 1] || a == (unsigned long)_end || !is_ksym_addr(a))
			continue;
		char name[KSYM_NAME_LEN], line[KSYM_NAME_LEN + 16], prefix[16];
		unsigned long size, offset;
		char *mod;
		KT_EXPECT(kallsyms_lookup(a, &size, &offset, &mod, name) != nullptr && offset == 0);
		snprintf(prefix, sizeof(prefix), "%08lx ", a);
		KT_EXPECT(find_line(prefix, line, sizeof(line)));
		KT_EXPECT(!strcmp(line + 11, name));
		return;
	}
	KT_EXPECT(!"no two symbols share an address");
}

void test_listing(struct selftest_ctx *__kt)
{
	char *whole = (char *)vmalloc(2 * head_bytes);
	KT_EXPECT(whole != nullptr);
	if (!whole)
		return;
	char *pieces = whole + head_bytes;
	long a = read_head(whole, head_bytes), b = read_head(pieces, 61);
	KT_EXPECT(a == head_bytes && b == a);
	KT_EXPECT(a > 0 && !memcmp(whole, pieces, (size_t)a));
	// The first record is the image's start, as "address type name".
	char first[64];
	snprintf(first, sizeof(first), "%08lx T _text\n", (unsigned long)_text);
	KT_EXPECT(!memcmp(whole, first, strlen(first)));
	vfree(whole);

	// printk's own line, wherever it is in the listing.
	char prefix[16], line[64];
	snprintf(prefix, sizeof(prefix), "%08lx T p", (unsigned long)printk);
	KT_EXPECT(find_line(prefix, line, sizeof(line)) && !strcmp(line + 11, "printk"));
}

} // namespace

KSELFTEST_THREADS(kallsyms)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/kst_mnt", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/kst_mnt", (char *)"proc", 0, nullptr), 0);
	test_addresses(T);
	test_names(T);
	test_listing(T);
	test_aliases(T);
	KT_EXPECT_EQ(sys_umount((char *)"/kst_mnt", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/kst_mnt"), 0);
	set_fs(old_fs);
}
