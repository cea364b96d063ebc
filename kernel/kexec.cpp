// Kexec images: kexec_load checks a loader's segment table, copies the
// segments into pages and builds the entry list the relocation code walks
// (arch/x86/kernel/relocate_kernel.S); kernel_kexec (kernel/sys.cpp) and
// crash_kexec enter an image through machine_kexec. A reboot image's pages
// are ordinary pages, chosen so that copying them in list order never
// overwrites one still to be copied; a crash image is copied straight into
// the region reserved at boot, which the running kernel never uses.
#include <kavix/kexec.h>
#include <kavix/kernel.h>
#include <kavix/preempt.h>
#include <kavix/sched.h>
#include <kavix/percpu.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/capability.h>
#include <kavix/ve.h>
#include <kavix/elf.h>
#include <kavix/elfcore.h>
#include <kavix/utsname.h>
#include <kavix/mmzone.h>
#include <kavix/nodemask.h>
#include <kavix/time.h>
#include <kavix/bug.h>
#include <asm/highmem.h>
#include <asm/uaccess.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/processor.h>

note_buf_t *crash_notes;
struct kimage *kexec_image;
struct kimage *kexec_crash_image;
struct resource crashk_res = {.start = 0, .end = 0, .name = "Crash kernel", .flags = IORESOURCE_BUSY | IORESOURCE_MEM};

// Taken by exchange, never slept on: a crash on another CPU during a load
// must find it taken and give up instead of waiting.
static int kexec_lock;

static bool kexec_trylock(void) { return __atomic_exchange_n(&kexec_lock, 1, __ATOMIC_ACQUIRE) == 0; }
static void kexec_unlock(void)
{
	int was = __atomic_exchange_n(&kexec_lock, 0, __ATOMIC_RELEASE);
	BUG_ON(!was);
}

// ---- Pages ----

#define KIMAGE_NO_DEST (-1UL)

static struct page *kimage_alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	struct page *pages = alloc_pages(gfp_mask, order);
	if (pages) {
		set_page_private(pages, order);
		for (unsigned int i = 0; i < (1U << order); i++)
			SetPageReserved(pages + i);
	}
	return pages;
}

static void kimage_free_pages(struct page *page)
{
	unsigned int order = (unsigned int)page_private(page);
	for (unsigned int i = 0; i < (1U << order); i++)
		ClearPageReserved(page + i);
	__free_pages(page, order);
}

static void kimage_free_page_list(struct list_head *list)
{
	while (!list_empty(list)) {
		struct page *page = list_entry(list->next, struct page, lru);
		list_del(&page->lru);
		kimage_free_pages(page);
	}
}

static unsigned long page_phys(struct page *page) { return page_to_pfn(page) << PAGE_SHIFT; }

// Does [start, end) meet some segment's destination?
static bool kimage_is_destination_range(const struct kimage *image, unsigned long start, unsigned long end)
{
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem, mend = mstart + image->segment[i].memsz;
		if (end > mstart && start < mend)
			return true;
	}
	return false;
}

// A reboot image's control pages: any pages below 3 GB that no segment
// is copied onto; the ones rejected on the way are given back at the end.
static struct page *kimage_alloc_normal_control_pages(struct kimage *image, unsigned int order)
{
	LIST_HEAD(extra_pages);
	struct page *pages = nullptr;
	unsigned long count = 1UL << order;
	for (;;) {
		struct page *p = kimage_alloc_pages(GFP_KERNEL, order);
		if (!p)
			break;
		unsigned long addr = page_phys(p), eaddr = addr + (count << PAGE_SHIFT);
		if (eaddr - 1 > KEXEC_CONTROL_MEMORY_LIMIT - 1 || kimage_is_destination_range(image, addr, eaddr)) {
			list_add(&p->lru, &extra_pages);
			continue;
		}
		pages = p;
		list_add(&pages->lru, &image->control_pages);
		break;
	}
	kimage_free_page_list(&extra_pages);
	return pages;
}

// A crash image's control pages: the first aligned hole of the region
// above what earlier control pages took that no segment covers.
static struct page *kimage_alloc_crash_control_pages(struct kimage *image, unsigned int order)
{
	unsigned long size = (1UL << order) << PAGE_SHIFT;
	unsigned long hole_start = (image->control_page + (size - 1)) & ~(size - 1);
	for (;;) {
		unsigned long hole_end = hole_start + size - 1;
		if (hole_end < hole_start || hole_end > crashk_res.end || hole_end > KEXEC_CONTROL_MEMORY_LIMIT - 1)
			return nullptr;
		bool moved = false;
		for (unsigned long i = 0; i < image->nr_segments; i++) {
			unsigned long mstart = image->segment[i].mem, mend = mstart + image->segment[i].memsz - 1;
			if (hole_end >= mstart && hole_start <= mend) {
				hole_start = (mend + (size - 1)) & ~(size - 1);
				moved = true;
				break;
			}
		}
		if (!moved) {
			image->control_page = hole_end;
			return pfn_to_page(hole_start >> PAGE_SHIFT);
		}
	}
}

static struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order)
{
	return image->type == KEXEC_TYPE_CRASH ? kimage_alloc_crash_control_pages(image, order)
					       : kimage_alloc_normal_control_pages(image, order);
}

// ---- The entry list ----

[[nodiscard]] static struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp_mask, unsigned long destination);

[[nodiscard]] static int kimage_add_entry(struct kimage *image, kimage_entry_t entry)
{
	if (*image->entry != 0)
		image->entry++;
	if (image->entry == image->last_entry) {
		struct page *page = kimage_alloc_page(image, GFP_KERNEL, KIMAGE_NO_DEST);
		if (!page)
			return -ENOMEM;
		auto *ind_page = (kimage_entry_t *)page_address(page);
		*image->entry = __pa(ind_page) | IND_INDIRECTION;
		image->entry = ind_page;
		image->last_entry = ind_page + (PAGE_SIZE / sizeof(kimage_entry_t)) - 1;
	}
	*image->entry = entry;
	image->entry++;
	*image->entry = 0;
	return 0;
}

[[nodiscard]] static int kimage_set_destination(struct kimage *image, unsigned long destination)
{
	destination &= PAGE_MASK;
	int result = kimage_add_entry(image, destination | IND_DESTINATION);
	if (result == 0)
		image->destination = destination;
	return result;
}

[[nodiscard]] static int kimage_add_page(struct kimage *image, unsigned long page)
{
	page &= PAGE_MASK;
	int result = kimage_add_entry(image, page | IND_SOURCE);
	if (result == 0)
		image->destination += PAGE_SIZE;
	return result;
}

static void kimage_terminate(struct kimage *image)
{
	if (*image->entry != 0)
		image->entry++;
	*image->entry = IND_DONE;
}

// Walks every entry, following the indirection pages; fn sees each entry
// word's address.
template <typename Fn> static void for_each_kimage_entry(struct kimage *image, Fn fn)
{
	for (kimage_entry_t *ptr = &image->head; *ptr && !(*ptr & IND_DONE);) {
		kimage_entry_t e = *ptr;
		if (e & IND_INDIRECTION) {
			fn(ptr);
			ptr = (kimage_entry_t *)__va(e & PAGE_MASK);
		} else {
			fn(ptr);
			ptr++;
		}
	}
}

// The source entry that stands for the page at page now (the
// destination being tracked along the walk), or null.
static kimage_entry_t *kimage_dst_used(struct kimage *image, unsigned long page)
{
	unsigned long destination = 0;
	kimage_entry_t *found = nullptr;
	for_each_kimage_entry(image, [&](kimage_entry_t *ptr) {
		kimage_entry_t entry = *ptr;
		if (found)
			return;
		if (entry & IND_DESTINATION) {
			destination = entry & PAGE_MASK;
		} else if (entry & IND_SOURCE) {
			if (page == destination)
				found = ptr;
			destination += PAGE_SIZE;
		}
	});
	return found;
}

// A page to copy into destination: one that is its own destination or no
// segment's destination at all, so that the relocation code's copies in
// list order never overwrite a source still to be copied.
static struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp_mask, unsigned long destination)
{
	struct list_head *pos;
	list_for_each(pos, &image->dest_pages) {
		struct page *page = list_entry(pos, struct page, lru);
		if (page_phys(page) == destination) {
			list_del(&page->lru);
			return page;
		}
	}
	for (;;) {
		struct page *page = kimage_alloc_pages(gfp_mask, 0);
		if (!page)
			return nullptr;
		if (page_to_pfn(page) > (KEXEC_SOURCE_MEMORY_LIMIT >> PAGE_SHIFT)) {
			list_add(&page->lru, &image->unuseable_pages);
			continue;
		}
		unsigned long addr = page_phys(page);
		if (addr == destination || !kimage_is_destination_range(image, addr, addr + PAGE_SIZE))
			return page;
		// Some later source page's destination: if a source page was
		// already chosen for it, this page takes that one's data and the
		// old page serves here instead.
		kimage_entry_t *old = kimage_dst_used(image, addr);
		if (old) {
			struct page *old_page = pfn_to_page(*old >> PAGE_SHIFT);
			void *to = kmap_atomic(page, KM_USER0);
			void *from = kmap_atomic(old_page, KM_USER1);
			memcpy(to, from, PAGE_SIZE);
			kunmap_atomic(from, KM_USER1);
			kunmap_atomic(to, KM_USER0);
			*old = addr | (*old & ~PAGE_MASK);
			// The old page came from the normal allocator: with gfp_mask
			// it may lie in high memory, and is then kept as a source only.
			if (!(gfp_mask & __GFP_HIGHMEM) && PageHighMem(old_page)) {
				kimage_free_pages(old_page);
				continue;
			}
			return old_page;
		}
		list_add(&page->lru, &image->dest_pages);
	}
}

static void kimage_free_entry(kimage_entry_t entry) { kimage_free_pages(pfn_to_page(entry >> PAGE_SHIFT)); }

static void kimage_free(struct kimage *image)
{
	if (!image)
		return;
	kimage_free_page_list(&image->dest_pages);
	kimage_free_page_list(&image->unuseable_pages);
	kimage_entry_t ind = 0;
	for_each_kimage_entry(image, [&](kimage_entry_t *ptr) {
		kimage_entry_t entry = *ptr;
		if (entry & IND_INDIRECTION) {
			// The page holding the previous entries is done with now.
			if (ind & IND_INDIRECTION)
				kimage_free_entry(ind);
			ind = entry;
		} else if (entry & IND_SOURCE) {
			kimage_free_entry(entry);
		}
	});
	if (ind & IND_INDIRECTION)
		kimage_free_entry(ind);
	machine_kexec_cleanup(image);
	kimage_free_page_list(&image->control_pages);
	kfree(image);
}

// ---- Loading ----

// Page-aligned destinations that end below 4 GB, none overlapping
// another, each buffer no longer than its destination. The end is checked
// against the room above the start, so that a size which would wrap the
// sum past zero cannot pass.
static int kimage_check_segments(const struct kimage *image)
{
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem, msize = image->segment[i].memsz;
		if ((mstart & ~PAGE_MASK) || (msize & ~PAGE_MASK))
			return -EADDRNOTAVAIL;
		if (msize >= KEXEC_DESTINATION_MEMORY_LIMIT - mstart)
			return -EADDRNOTAVAIL;
	}
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem, mend = mstart + image->segment[i].memsz;
		for (unsigned long j = 0; j < i; j++) {
			unsigned long pstart = image->segment[j].mem, pend = pstart + image->segment[j].memsz;
			if (mend > pstart && mstart < pend)
				return -EINVAL;
		}
	}
	for (unsigned long i = 0; i < image->nr_segments; i++)
		if (image->segment[i].bufsz > image->segment[i].memsz)
			return -EINVAL;
	return 0;
}

static int do_kimage_alloc(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
			   struct kexec_segment *segments)
{
	struct kimage *image = (struct kimage *)kzalloc(sizeof(struct kimage), GFP_KERNEL);
	if (!image)
		return -ENOMEM;
	image->head = 0;
	image->entry = &image->head;
	image->last_entry = &image->head;
	image->control_page = ~0UL;
	image->start = entry;
	image->type = KEXEC_TYPE_DEFAULT;
	INIT_LIST_HEAD(&image->control_pages);
	INIT_LIST_HEAD(&image->dest_pages);
	INIT_LIST_HEAD(&image->unuseable_pages);
	image->nr_segments = nr_segments;
	int result = copy_from_user(image->segment, segments, nr_segments * sizeof(*segments)) ? -EFAULT
											      : kimage_check_segments(image);
	if (result) {
		kfree(image);
		return result;
	}
	*rimage = image;
	return 0;
}

static int kimage_alloc_control_code_page(struct kimage *image)
{
	image->control_code_page = kimage_alloc_control_pages(image, 0);
	if (!image->control_code_page) {
		printk(KERN_ERR "Could not allocate control_code_buffer\n");
		return -ENOMEM;
	}
	return 0;
}

static int kimage_normal_alloc(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
			       struct kexec_segment *segments)
{
	struct kimage *image;
	int result = do_kimage_alloc(&image, entry, nr_segments, segments);
	if (result)
		return result;
	result = kimage_alloc_control_code_page(image);
	if (result) {
		kimage_free(image);
		return result;
	}
	*rimage = image;
	return 0;
}

static int kimage_crash_alloc(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
			      struct kexec_segment *segments)
{
	// An empty region (start and end 0) holds no entry point but 0, and
	// no segment of any size.
	if (crashk_res.end == 0 || entry < crashk_res.start || entry > crashk_res.end)
		return -EADDRNOTAVAIL;
	struct kimage *image;
	int result = do_kimage_alloc(&image, entry, nr_segments, segments);
	if (result)
		return result;
	image->control_page = (unsigned long)crashk_res.start;
	image->type = KEXEC_TYPE_CRASH;
	for (unsigned long i = 0; i < nr_segments && !result; i++) {
		unsigned long mstart = image->segment[i].mem, mend = mstart + image->segment[i].memsz - 1;
		if (mstart < crashk_res.start || mend > crashk_res.end)
			result = -EADDRNOTAVAIL;
	}
	if (!result)
		result = kimage_alloc_control_code_page(image);
	if (result) {
		kimage_free(image);
		return result;
	}
	*rimage = image;
	return 0;
}

// The segment's part in one page at maddr: the loader's bytes, zeros to
// the end of the part (and the page's bytes before it when whole_page, for
// a fresh page). The memory bytes covered, or -EIO.
static long load_segment_chunk(struct page *page, unsigned long maddr, const char *buf, size_t ubytes, size_t mbytes,
			       bool whole_page)
{
	char *ptr = (char *)kmap(page);
	const size_t off = maddr & ~PAGE_MASK;
	size_t mchunk = PAGE_SIZE - off;
	if (mchunk > mbytes)
		mchunk = mbytes;
	size_t uchunk = mchunk > ubytes ? ubytes : mchunk;
	if (whole_page)
		memset(ptr, 0, PAGE_SIZE);
	else if (mchunk > uchunk)
		memset(ptr + off + uchunk, 0, mchunk - uchunk);
	unsigned long left = copy_from_user(ptr + off, buf, uchunk);
	kunmap(page);
	return left ? -EIO : (long)mchunk;
}

static int kimage_load_normal_segment(struct kimage *image, struct kexec_segment *segment)
{
	unsigned long maddr = segment->mem;
	const char *buf = (const char *)segment->buf;
	size_t ubytes = segment->bufsz, mbytes = segment->memsz;
	int result = kimage_set_destination(image, maddr);
	if (result < 0)
		return result;
	while (mbytes) {
		struct page *page = kimage_alloc_page(image, GFP_HIGHUSER, maddr);
		if (!page)
			return -ENOMEM;
		result = kimage_add_page(image, page_phys(page));
		if (result < 0)
			return result;
		long mchunk = load_segment_chunk(page, maddr, buf, ubytes, mbytes, true);
		if (mchunk < 0)
			return (int)mchunk;
		ubytes -= (size_t)mchunk < ubytes ? (size_t)mchunk : ubytes;
		maddr += (unsigned long)mchunk;
		buf += mchunk;
		mbytes -= (size_t)mchunk;
	}
	return 0;
}

// Straight into the reserved region: nothing there is in use.
static int kimage_load_crash_segment(struct kexec_segment *segment)
{
	unsigned long maddr = segment->mem;
	const char *buf = (const char *)segment->buf;
	size_t ubytes = segment->bufsz, mbytes = segment->memsz;
	while (mbytes) {
		long mchunk = load_segment_chunk(pfn_to_page(maddr >> PAGE_SHIFT), maddr, buf, ubytes, mbytes, false);
		if (mchunk < 0)
			return (int)mchunk;
		ubytes -= (size_t)mchunk < ubytes ? (size_t)mchunk : ubytes;
		maddr += (unsigned long)mchunk;
		buf += mchunk;
		mbytes -= (size_t)mchunk;
	}
	return 0;
}

static int kimage_load_segment(struct kimage *image, struct kexec_segment *segment)
{
	return image->type == KEXEC_TYPE_CRASH ? kimage_load_crash_segment(segment)
					       : kimage_load_normal_segment(image, segment);
}

// Loading and entering other kernels is the host's: an environment's
// administrator must not replace or restart the machine's kernel, whatever
// its capability bounds say.
static bool may_kexec(void) { return capable(CAP_SYS_BOOT) && ve_is_super(get_exec_env()); }

KAPI asmlinkage long sys_kexec_load(unsigned long entry, unsigned long nr_segments, struct kexec_segment *segments,
			 unsigned long flags)
{
	if (!may_kexec())
		return -EPERM;
	if ((flags & KEXEC_FLAGS) != (flags & ~KEXEC_ARCH_MASK))
		return -EINVAL;
	if ((flags & KEXEC_ARCH_MASK) != KEXEC_ARCH_386 && (flags & KEXEC_ARCH_MASK) != KEXEC_ARCH_DEFAULT)
		return -EINVAL;
	if (nr_segments > KEXEC_SEGMENT_MAX)
		return -EINVAL;
	if (!kexec_trylock())
		return -EBUSY;

	struct kimage **dest_image = (flags & KEXEC_ON_CRASH) ? &kexec_crash_image : &kexec_image;
	struct kimage *image = nullptr;
	long result = 0;
	if (nr_segments > 0) {
		// The old crash kernel's region is about to be overwritten: it
		// must not be entered half-replaced.
		if (flags & KEXEC_ON_CRASH)
			kimage_free(__atomic_exchange_n(&kexec_crash_image, (struct kimage *)nullptr, __ATOMIC_SEQ_CST));
		result = (flags & KEXEC_ON_CRASH) ? kimage_crash_alloc(&image, entry, nr_segments, segments)
						  : kimage_normal_alloc(&image, entry, nr_segments, segments);
		if (result)
			goto out;
		result = machine_kexec_prepare(image);
		if (result)
			goto out;
		for (unsigned long i = 0; i < nr_segments; i++) {
			result = kimage_load_segment(image, &image->segment[i]);
			if (result)
				goto out;
		}
		kimage_terminate(image);
	}
	image = __atomic_exchange_n(dest_image, image, __ATOMIC_SEQ_CST);
out:
	kexec_unlock();
	kimage_free(image);
	return result;
}

// ---- Crashing ----

// The registers the dump shows for the crashing CPU: a kernel-mode frame
// holds no stack pointer or segment, so the slot where the interrupted
// stack continues and the current SS stand in for them; without a frame,
// this very point.
static void crash_setup_regs(struct pt_regs *newregs, struct pt_regs *oldregs)
{
	if (oldregs) {
		memcpy(newregs, oldregs, sizeof(*newregs));
		newregs->esp = (unsigned long)&oldregs->esp;
		unsigned long ss;
		__asm__ __volatile__("movl %%ss, %0" : "=r"(ss));
		newregs->xss = (int)(ss & 0xffff);
		return;
	}
	unsigned long v;
	__asm__ __volatile__("movl %%ebx,%0" : "=m"(newregs->ebx));
	__asm__ __volatile__("movl %%ecx,%0" : "=m"(newregs->ecx));
	__asm__ __volatile__("movl %%edx,%0" : "=m"(newregs->edx));
	__asm__ __volatile__("movl %%esi,%0" : "=m"(newregs->esi));
	__asm__ __volatile__("movl %%edi,%0" : "=m"(newregs->edi));
	__asm__ __volatile__("movl %%ebp,%0" : "=m"(newregs->ebp));
	__asm__ __volatile__("movl %%eax,%0" : "=m"(newregs->eax));
	__asm__ __volatile__("movl %%esp,%0" : "=m"(newregs->esp));
	__asm__ __volatile__("movl %%ss, %0" : "=r"(v));
	newregs->xss = (int)(v & 0xffff);
	__asm__ __volatile__("movl %%cs, %0" : "=r"(v));
	newregs->xcs = (int)(v & 0xffff);
	__asm__ __volatile__("movl %%ds, %0" : "=r"(v));
	newregs->xds = (int)(v & 0xffff);
	__asm__ __volatile__("movl %%es, %0" : "=r"(v));
	newregs->xes = (int)(v & 0xffff);
	__asm__ __volatile__("movl %%fs, %0" : "=r"(v));
	newregs->xfs = (int)(v & 0xffff);
	__asm__ __volatile__("pushfl; popl %0" : "=m"(newregs->eflags));
	__asm__ __volatile__("call 1f\n1:\tpopl %0" : "=r"(v));
	newregs->eip = v;
	newregs->orig_eax = -1;
}

KAPI void crash_kexec(struct pt_regs *regs)
{
	if (!kexec_trylock())
		return;
	if (kexec_crash_image) {
		struct pt_regs fixed_regs;
		crash_setup_regs(&fixed_regs, regs);
		crash_save_vmcoreinfo();
		machine_crash_shutdown(&fixed_regs);
		machine_kexec(kexec_crash_image);
	}
	kexec_unlock();
}

// Whether an oops should hand over to the crash kernel: one in interrupt
// context, in the idle or first task, or with panic_on_oops set cannot be
// survived by killing the task.
KAPI int kexec_should_crash(struct task_struct *p)
{
	return in_interrupt() || !p->pid || p->pid == 1 || panic_on_oops;
}

KAPI void crash_save_cpu(struct pt_regs *regs, int cpu)
{
	if (cpu < 0 || cpu >= NR_CPUS || !crash_notes)
		return;
	u32 *buf = (u32 *)percpu_ptr(crash_notes, cpu);
	if (!buf)
		return;
	struct elf_prstatus prstatus;
	memset(&prstatus, 0, sizeof(prstatus));
	prstatus.pr_pid = current->pid;
	unsigned long gs;
	__asm__ __volatile__("movl %%gs, %0" : "=r"(gs));
	elf_core_copy_regs(prstatus.pr_reg, regs, gs & 0xffff);
	buf = append_elf_note(buf, "CORE", NT_PRSTATUS, &prstatus, sizeof(prstatus));
	final_note(buf);
}

KAPI int __init crash_notes_memory_init(void)
{
	crash_notes = alloc_percpu(note_buf_t);
	if (!crash_notes) {
		printk("Kexec: Memory allocation for saving cpu register states failed\n");
		return -ENOMEM;
	}
	return 0;
}
module_init(crash_notes_memory_init);

// The memory-management layout a dump tool needs to walk the old kernel.
KAPI int __init crash_save_vmcoreinfo_init(void)
{
	vmcoreinfo_append_str("OSRELEASE=%s\n", init_uts_ns.name.release);
	vmcoreinfo_append_str("PAGESIZE=%ld\n", (long)PAGE_SIZE);
#define VMCOREINFO_SYMBOL(name) vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, (unsigned long)&name)
#define VMCOREINFO_SIZE(name) vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(struct name))
#define VMCOREINFO_TYPEDEF_SIZE(name) vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(name))
#define VMCOREINFO_OFFSET(name, field) \
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", #name, #field, (unsigned long)__builtin_offsetof(struct name, field))
#define VMCOREINFO_LENGTH(name, value) vmcoreinfo_append_str("LENGTH(%s)=%lu\n", #name, (unsigned long)(value))
#define VMCOREINFO_NUMBER(name) vmcoreinfo_append_str("NUMBER(%s)=%ld\n", #name, (long)(name))
	VMCOREINFO_SYMBOL(init_uts_ns);
	VMCOREINFO_SYMBOL(node_online_map);
	VMCOREINFO_SYMBOL(swapper_pg_dir);
	VMCOREINFO_SYMBOL(_stext);
	VMCOREINFO_SYMBOL(mem_map);
	VMCOREINFO_SYMBOL(contig_page_data);
	VMCOREINFO_SIZE(page);
	VMCOREINFO_SIZE(pglist_data);
	VMCOREINFO_SIZE(zone);
	VMCOREINFO_SIZE(free_area);
	VMCOREINFO_SIZE(list_head);
	VMCOREINFO_TYPEDEF_SIZE(nodemask_t);
	VMCOREINFO_OFFSET(page, flags);
	VMCOREINFO_OFFSET(page, _count);
	VMCOREINFO_OFFSET(page, mapping);
	VMCOREINFO_OFFSET(page, lru);
	VMCOREINFO_OFFSET(pglist_data, node_zones);
	VMCOREINFO_OFFSET(pglist_data, nr_zones);
	VMCOREINFO_OFFSET(pglist_data, node_mem_map);
	VMCOREINFO_OFFSET(pglist_data, node_start_pfn);
	VMCOREINFO_OFFSET(pglist_data, node_spanned_pages);
	VMCOREINFO_OFFSET(pglist_data, node_id);
	VMCOREINFO_OFFSET(zone, free_area);
	VMCOREINFO_OFFSET(zone, vm_stat);
	VMCOREINFO_OFFSET(zone, spanned_pages);
	VMCOREINFO_OFFSET(free_area, free_list);
	VMCOREINFO_OFFSET(list_head, next);
	VMCOREINFO_OFFSET(list_head, prev);
	VMCOREINFO_LENGTH(zone.free_area, MAX_ORDER);
	VMCOREINFO_LENGTH(free_area.free_list, MIGRATE_TYPES);
	VMCOREINFO_NUMBER(NR_FREE_PAGES);
	arch_crash_save_vmcoreinfo();
	return 0;
}
module_init(crash_save_vmcoreinfo_init);
