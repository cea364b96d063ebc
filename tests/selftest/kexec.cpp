// kexec_load from the kernel's side: the segment tables it refuses and why
// (alignment, the end of the address space without the sum wrapping,
// overlaps, more than 16, flags, the crash region), that only the host may
// load, and a reboot image over memory the allocator hands out, whose entry
// list must keep every source page either at its own destination or off
// every destination, with the data in place.
#include <kavix/selftest.h>
#include <kavix/kexec.h>
#include <kavix/errno.h>
#include <kavix/mm.h>
#include <kavix/vmalloc.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/printk.h>
#include <asm/uaccess.h>
#include <asm/page.h>
#include <asm/highmem.h>

namespace {

#define T __kt

struct ve_struct other_env;

const char data[8192] = "kexec";

struct load_case {
	const char *what;
	unsigned long flags;
	unsigned long nr;
	struct kexec_segment seg[2];
	long result;
};

// Each refused before a page is allocated.
const load_case refused[] = {
	{"17 segments", 0, 17, {}, -EINVAL},
	{"unknown flag", 0x2, 1, {{data, 16, 0x1000000, 0x1000}}, -EINVAL},
	{"other architecture", 5 << 16, 1, {{data, 16, 0x1000000, 0x1000}}, -EINVAL},
	{"unaligned start", 0, 1, {{data, 16, 0x1000800, 0x1000}}, -EADDRNOTAVAIL},
	{"unaligned size", 0, 1, {{data, 16, 0x1000000, 0x800}}, -EADDRNOTAVAIL},
	{"end past 4 GB, wrapping", 0, 1, {{data, 16, 0xfffff000, 0x2000}}, -EADDRNOTAVAIL},
	{"end at 4 GB", 0, 1, {{data, 16, 0xfffff000, 0x1000}}, -EADDRNOTAVAIL},
	{"overlap", 0, 2, {{data, 16, 0x1000000, 0x2000}, {data, 16, 0x1001000, 0x1000}}, -EINVAL},
	{"buffer over destination", 0, 1, {{data, 0x2000, 0x1000000, 0x1000}}, -EINVAL},
};

long load(unsigned long entry, unsigned long nr, const struct kexec_segment *seg, unsigned long flags)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	long r = sys_kexec_load(entry, nr, (struct kexec_segment *)seg, flags);
	set_fs(old_fs);
	return r;
}

void check_refusals(struct selftest_ctx *__kt)
{
	static struct kexec_segment many[17];
	for (const load_case &c : refused) {
		long r = load(0x1000000, c.nr, c.nr > 2 ? many : c.seg, c.flags);
		if (r != c.result)
			printk(KERN_ERR "kexec: %s gave %ld\n", c.what, r);
		KT_EXPECT_EQ(r, c.result);
	}
	KT_EXPECT(!kexec_image);

	// Loading is the host's alone, whatever the capabilities.
	struct ve_struct *old = get_exec_env();
	set_exec_env(&other_env);
	struct kexec_segment one = {data, 16, 0x1000000, 0x1000};
	KT_EXPECT_EQ(load(0x1000000, 1, &one, 0), -EPERM);
	KT_EXPECT_EQ(load(0, 0, nullptr, KEXEC_ON_CRASH), -EPERM);
	set_exec_env(old);
}

void check_crash_region(struct selftest_ctx *__kt)
{
	unsigned long start = (unsigned long)crashk_res.start, end = (unsigned long)crashk_res.end;
	struct kexec_segment inside = {data, sizeof(data), start, 0x2000};
	if (!end) {
		KT_EXPECT_EQ(load(0, 1, &inside, KEXEC_ON_CRASH), -EADDRNOTAVAIL);
		return;
	}
	struct kexec_segment below = {data, 16, start - 0x1000, 0x1000};
	struct kexec_segment across = {data, 16, end + 1 - 0x1000, 0x2000};
	KT_EXPECT_EQ(load(start, 1, &below, KEXEC_ON_CRASH), -EADDRNOTAVAIL);
	KT_EXPECT_EQ(load(start, 1, &across, KEXEC_ON_CRASH), -EADDRNOTAVAIL);
	KT_EXPECT_EQ(load(end + 1, 1, &inside, KEXEC_ON_CRASH), -EADDRNOTAVAIL);
	// Copied straight into the region, the rest of the page zeroed.
	KT_EXPECT_EQ(load(start, 1, &inside, KEXEC_ON_CRASH), 0);
	KT_EXPECT(kexec_crash_image != nullptr);
	const char *at = (const char *)__va(start);
	KT_EXPECT(!memcmp(at, data, sizeof(data)));
	// Unloading takes no segments.
	KT_EXPECT_EQ(load(0, 0, nullptr, KEXEC_ON_CRASH), 0);
	KT_EXPECT(!kexec_crash_image);
}

// Walks the loaded image's entries: every source page stands for the
// destination tracked along the way.
template <typename Fn> void for_each_source(struct kimage *image, Fn fn)
{
	unsigned long dest = 0;
	for (kimage_entry_t *p = &image->head; *p && !(*p & IND_DONE);) {
		kimage_entry_t e = *p;
		if (e & IND_INDIRECTION) {
			p = (kimage_entry_t *)__va(e & PAGE_MASK);
			continue;
		}
		if (e & IND_DESTINATION)
			dest = e & PAGE_MASK;
		else if (e & IND_SOURCE) {
			fn(dest, e & PAGE_MASK);
			dest += PAGE_SIZE;
		}
		p++;
	}
}

bool zero_from(const char *page, unsigned long from)
{
	for (unsigned long i = from; i < PAGE_SIZE; i++)
		if (page[i])
			return false;
	return true;
}

// 6 MB around the memory the page allocator hands out next and 1 MB
// 16 MB above it, so that pages it gives out for the image are
// destinations themselves, some of segments already filled.
void check_reboot_image(struct selftest_ctx *__kt)
{
	const unsigned long sizes[2] = {6UL << 20, 1UL << 20};
	// The buffer and the image's pages take twice the segments' size.
	if (totalram_pages < (48UL << 20) >> PAGE_SHIFT) {
		KT_SKIP("too little memory for a 7 MB image");
		return;
	}
	char *buf = (char *)vmalloc(sizes[0]);
	KT_EXPECT(buf != nullptr);
	if (!buf)
		return;
	for (unsigned long i = 0; i < sizes[0]; i += 4)
		*(u32 *)(buf + i) = (u32)i * 2654435761U;
	struct page *next = alloc_page(GFP_HIGHUSER);
	unsigned long at = (page_to_pfn(next) << PAGE_SHIFT) & ~((2UL << 20) - 1);
	__free_page(next);
	at = at >= (3UL << 20) ? at - (2UL << 20) : 1UL << 20;
	const struct kexec_segment seg[2] = {{buf, sizes[0], at, sizes[0]}, {buf, 100, at + (16UL << 20), sizes[1]}};
	KT_EXPECT_EQ(load(at, 2, seg, KEXEC_ARCH_386), 0);
	struct kimage *image = kexec_image;
	KT_EXPECT(image != nullptr);
	if (image) {
		unsigned long pages = 0, bad_place = 0, bad_data = 0, in_place = 0;
		for_each_source(image, [&](unsigned long dest, unsigned long src) {
			pages++;
			bool is_dest = false;
			for (const struct kexec_segment &s : seg)
				is_dest |= src >= s.mem && src < s.mem + s.memsz;
			if (src == dest)
				in_place++;
			else if (is_dest)
				bad_place++;
			const char *page = (const char *)kmap(pfn_to_page(src >> PAGE_SHIFT));
			unsigned long off = dest - seg[0].mem;
			bool ok;
			if (dest < seg[1].mem)
				ok = !memcmp(page, buf + off, PAGE_SIZE);
			else
				ok = zero_from(page, dest == seg[1].mem ? 100 : 0) && (dest != seg[1].mem || !memcmp(page, buf, 100));
			bad_data += !ok;
			kunmap(pfn_to_page(src >> PAGE_SHIFT));
		});
		printk(KERN_INFO "kexec: %lu source pages, %lu already in place\n", pages, in_place);
		KT_EXPECT_EQ(pages, (sizes[0] + sizes[1]) >> PAGE_SHIFT);
		KT_EXPECT_EQ(bad_place, 0UL);
		KT_EXPECT_EQ(bad_data, 0UL);
		KT_EXPECT(image->control_code_page != nullptr);
	}
	KT_EXPECT_EQ(load(0, 0, nullptr, 0), 0);
	KT_EXPECT(!kexec_image);
	vfree(buf);
}

} // namespace

KSELFTEST_THREADS(kexec)
{
	check_refusals(T);
	check_crash_region(T);
	check_reboot_image(T);
	// Without a crash kernel a crash goes on as before: the suite ends.
	if (!kexec_crash_image)
		crash_kexec(nullptr);
}
