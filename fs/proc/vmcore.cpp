// /proc/vmcore: in a kernel started after a crash, the crashed kernel's
// memory as an ELF core file. The crashed kernel left the headers in its own
// memory; vmcore_init reads and checks them once at start-up, merges their note
// segments into one and gives every segment its place in the file. Reads then
// come from the merged header or, through the segment list, from old memory.
// Nothing here changes after start-up, so readers take no lock.
#include <kavix/proc_fs.h>
#include <kavix/crash_dump.h>
#include <kavix/elfcore.h>
#include <kavix/init.h>
#include <kavix/list.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/uaccess.h>

struct proc_dir_entry *proc_vmcore;

KAPI ssize_t read_from_oldmem(char *buf, size_t count, u64 *ppos, int userbuf)
{
	ssize_t read = 0;
	unsigned long offset = (unsigned long)(*ppos % PAGE_SIZE);
	while (count) {
		// Compared in 64 bits: a 64-bit header may name any address.
		u64 pfn = *ppos >> PAGE_SHIFT;
		if (pfn > saved_max_pfn)
			return -EINVAL;
		size_t nr_bytes = count < PAGE_SIZE - offset ? count : PAGE_SIZE - offset;
		ssize_t tmp = copy_oldmem_page((unsigned long)pfn, buf, nr_bytes, offset, userbuf);
		if (tmp < 0)
			return tmp;
		*ppos += nr_bytes;
		count -= nr_bytes;
		buf += nr_bytes;
		read += (ssize_t)nr_bytes;
		offset = 0;
	}
	return read;
}

namespace {

// A stretch of the file backed by old memory: one note segment's notes or
// one load segment, in file order.
struct vmcore {
	struct list_head list;
	u64 paddr;
	u64 size;
	u64 offset;
};

LIST_HEAD(vmcore_list);
char *elfcorebuf;
size_t elfcorebuf_sz;
u64 vmcore_size;

struct elf32_form {
	using Ehdr = Elf32_Ehdr;
	using Phdr = Elf32_Phdr;
	using Nhdr = Elf32_Nhdr;
	static constexpr unsigned char elf_class = ELFCLASS32;
	static bool machine_ok(Elf32_Half m) { return m == EM_386 || m == EM_486; }
};

// A 64-bit loader may have written the crashed kernel's headers.
struct elf64_form {
	using Ehdr = Elf64_Ehdr;
	using Phdr = Elf64_Phdr;
	using Nhdr = Elf64_Nhdr;
	static constexpr unsigned char elf_class = ELFCLASS64;
	static bool machine_ok(Elf64_Half m) { return m == EM_386 || m == EM_486 || m == EM_X86_64; }
};

u64 round4(u64 n) { return (n + 3) & ~3ULL; }

void free_vmcore_list()
{
	while (!list_empty(&vmcore_list)) {
		struct vmcore *m = list_entry(vmcore_list.next, struct vmcore, list);
		list_del(&m->list);
		kfree(m);
	}
}

[[nodiscard]] int add_segment(u64 paddr, u64 size)
{
	auto *m = (struct vmcore *)kzalloc(sizeof(struct vmcore), GFP_KERNEL);
	if (!m)
		return -ENOMEM;
	m->paddr = paddr;
	m->size = size;
	list_add_tail(&m->list, &vmcore_list);
	return 0;
}

// The bytes the notes of one note segment take, up to the empty note that
// ends them. A note whose header or contents would run past the segment ends
// the walk as well: its sizes come from the crashed kernel and cannot be
// trusted to stay inside the buffer.
template <class F>
[[nodiscard]] ssize_t note_segment_size(const typename F::Phdr &ph, u64 *real_sz)
{
	// Sizes are kept in 64 bits: a 32-bit header's note sizes can add up
	// past 4 GB, and a 64-bit header's segment may not fit this kernel.
	u64 max_sz = ph.p_memsz;
	if (max_sz > (size_t)-1)
		return -ENOMEM;
	auto *notes = (char *)kmalloc((size_t)max_sz, GFP_KERNEL);
	if (!notes)
		return -ENOMEM;
	u64 pos = ph.p_offset;
	ssize_t rc = read_from_oldmem(notes, (size_t)max_sz, &pos, 0);
	if (rc < 0) {
		kfree(notes);
		return rc;
	}
	u64 sz = 0;
	while (max_sz - sz >= sizeof(typename F::Nhdr)) {
		auto *nh = (const typename F::Nhdr *)(notes + sz);
		if (nh->n_namesz == 0)
			break;
		u64 one = sizeof(typename F::Nhdr) + round4(nh->n_namesz) + round4(nh->n_descsz);
		if (one > max_sz - sz)
			break;
		sz += one;
	}
	kfree(notes);
	*real_sz = sz;
	return 0;
}

// All note segments become one: a segment record per note segment (its
// notes only), one note program header in the first slot, and the other
// program headers after it in their order. The buffer has room for one
// program header more than the crashed kernel wrote, for a header that had
// no note segment at all.
template <class F>
[[nodiscard]] int merge_note_headers(char *elfptr, size_t *elfsz)
{
	using Phdr = typename F::Phdr;
	auto *ehdr = (typename F::Ehdr *)elfptr;
	auto *phdr = (Phdr *)(elfptr + sizeof(typename F::Ehdr));
	unsigned phnum = ehdr->e_phnum, nr_ptnote = 0;
	u64 total = 0;
	for (unsigned i = 0; i < phnum; i++) {
		if (phdr[i].p_type != PT_NOTE)
			continue;
		nr_ptnote++;
		u64 real_sz;
		ssize_t rc = note_segment_size<F>(phdr[i], &real_sz);
		if (rc < 0)
			return (int)rc;
		if (int err = add_segment(phdr[i].p_offset, real_sz))
			return err;
		total += real_sz;
	}

	unsigned count = phnum - nr_ptnote + 1;
	// The others move up one slot first, so that compacting them never
	// overwrites a header not yet moved, wherever the note headers were.
	memmove(phdr + 1, phdr, phnum * sizeof(Phdr));
	Phdr *out = phdr + 1;
	for (unsigned i = 1; i <= phnum; i++)
		if (phdr[i].p_type != PT_NOTE)
			*out++ = phdr[i];
	Phdr merged = {};
	merged.p_type = PT_NOTE;
	merged.p_offset = sizeof(typename F::Ehdr) + count * sizeof(Phdr);
	merged.p_filesz = merged.p_memsz = total;
	phdr[0] = merged;
	ehdr->e_phnum = (decltype(ehdr->e_phnum))count;
	*elfsz = sizeof(typename F::Ehdr) + count * sizeof(Phdr);
	return 0;
}

// Load segments follow the merged notes in the file without gaps; their
// program headers are given those file offsets.
template <class F>
[[nodiscard]] int process_ptload_program_headers(char *elfptr)
{
	auto *ehdr = (typename F::Ehdr *)elfptr;
	auto *phdr = (typename F::Phdr *)(elfptr + sizeof(typename F::Ehdr));
	u64 vmcore_off = sizeof(typename F::Ehdr) + ehdr->e_phnum * sizeof(typename F::Phdr) + phdr[0].p_memsz;
	for (unsigned i = 0; i < ehdr->e_phnum; i++) {
		if (phdr[i].p_type != PT_LOAD)
			continue;
		if (int err = add_segment(phdr[i].p_offset, phdr[i].p_memsz))
			return err;
		phdr[i].p_offset = vmcore_off;
		vmcore_off += phdr[i].p_memsz;
	}
	return 0;
}

template <class F>
void set_vmcore_list_offsets(const char *elfptr)
{
	auto *ehdr = (const typename F::Ehdr *)elfptr;
	u64 off = sizeof(typename F::Ehdr) + ehdr->e_phnum * sizeof(typename F::Phdr);
	for (struct vmcore *m : list_range<struct vmcore, &vmcore::list>(&vmcore_list)) {
		m->offset = off;
		off += m->size;
	}
}

template <class F>
bool header_sane(const typename F::Ehdr &eh)
{
	return !memcmp(eh.e_ident, ELFMAG, SELFMAG) && eh.e_type == ET_CORE && F::machine_ok(eh.e_machine) &&
	       eh.e_ident[EI_CLASS] == F::elf_class && eh.e_ident[EI_VERSION] == EV_CURRENT &&
	       eh.e_version == EV_CURRENT && eh.e_ehsize == sizeof(typename F::Ehdr) &&
	       eh.e_phentsize == sizeof(typename F::Phdr) && eh.e_phnum != 0;
}

template <class F>
[[nodiscard]] int parse_crash_elf_headers_form()
{
	using Ehdr = typename F::Ehdr;
	using Phdr = typename F::Phdr;
	Ehdr ehdr;
	u64 addr = elfcorehdr_addr;
	ssize_t rc = read_from_oldmem((char *)&ehdr, sizeof(ehdr), &addr, 0);
	if (rc < 0)
		return (int)rc;
	if (!header_sane<F>(ehdr)) {
		printk(KERN_WARNING "Warning: Core image elf header is notsane\n");
		return -EINVAL;
	}

	elfcorebuf_sz = sizeof(Ehdr) + ehdr.e_phnum * sizeof(Phdr);
	elfcorebuf = (char *)kmalloc(elfcorebuf_sz + sizeof(Phdr), GFP_KERNEL);
	if (!elfcorebuf)
		return -ENOMEM;
	addr = elfcorehdr_addr;
	rc = read_from_oldmem(elfcorebuf, elfcorebuf_sz, &addr, 0);
	if (rc >= 0)
		rc = merge_note_headers<F>(elfcorebuf, &elfcorebuf_sz);
	if (rc >= 0)
		rc = process_ptload_program_headers<F>(elfcorebuf);
	if (rc < 0) {
		kfree(elfcorebuf);
		elfcorebuf = nullptr;
		elfcorebuf_sz = 0;
		free_vmcore_list();
		return (int)rc;
	}
	set_vmcore_list_offsets<F>(elfcorebuf);

	auto *eh = (const Ehdr *)elfcorebuf;
	auto *ph = (const Phdr *)(elfcorebuf + sizeof(Ehdr));
	u64 size = sizeof(Ehdr) + eh->e_phnum * sizeof(Phdr);
	for (unsigned i = 0; i < eh->e_phnum; i++)
		size += ph[i].p_memsz;
	vmcore_size = size;
	return 0;
}

[[nodiscard]] int parse_crash_elf_headers()
{
	unsigned char e_ident[EI_NIDENT];
	u64 addr = elfcorehdr_addr;
	ssize_t rc = read_from_oldmem((char *)e_ident, EI_NIDENT, &addr, 0);
	if (rc < 0)
		return (int)rc;
	if (memcmp(e_ident, ELFMAG, SELFMAG) != 0) {
		printk(KERN_WARNING "Warning: Core image elf header not found\n");
		return -EINVAL;
	}
	if (e_ident[EI_CLASS] == ELFCLASS64)
		return parse_crash_elf_headers_form<elf64_form>();
	if (e_ident[EI_CLASS] == ELFCLASS32)
		return parse_crash_elf_headers_form<elf32_form>();
	printk(KERN_WARNING "Warning: Core image elf header is not sane\n");
	return -EINVAL;
}

// The segment record whose stretch of the file holds offset.
struct vmcore *find_segment(u64 offset)
{
	for (struct vmcore *m : list_range<struct vmcore, &vmcore::list>(&vmcore_list))
		if (offset >= m->offset && offset - m->offset < m->size)
			return m;
	return nullptr;
}

int open_vmcore(struct inode *, struct file *) { return 0; }

ssize_t read_vmcore(struct file *, char *buffer, size_t buflen, loff_t *fpos)
{
	if (buflen == 0 || *fpos < 0 || (u64)*fpos >= vmcore_size)
		return 0;
	if (buflen > vmcore_size - (u64)*fpos)
		buflen = (size_t)(vmcore_size - (u64)*fpos);

	ssize_t acc = 0;
	if ((u64)*fpos < elfcorebuf_sz) {
		size_t tsz = elfcorebuf_sz - (size_t)*fpos;
		if (tsz > buflen)
			tsz = buflen;
		if (copy_to_user(buffer, elfcorebuf + *fpos, tsz))
			return -EFAULT;
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		if (!buflen)
			return acc;
	}

	struct vmcore *m = find_segment((u64)*fpos);
	if (!m)
		return -EINVAL;
	u64 start = m->paddr + ((u64)*fpos - m->offset);
	while (buflen) {
		// A step stays inside one page of old memory and inside the segment.
		u64 tsz = PAGE_SIZE - (start & ~PAGE_MASK);
		if (tsz > buflen)
			tsz = buflen;
		if (tsz > m->paddr + m->size - start)
			tsz = m->paddr + m->size - start;
		ssize_t tmp = read_from_oldmem(buffer, (size_t)tsz, &start, 1);
		if (tmp < 0)
			return tmp;
		buflen -= (size_t)tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		if (start >= m->paddr + m->size) {
			if (m->list.next == &vmcore_list)
				return acc;
			m = list_entry(m->list.next, struct vmcore, list);
			start = m->paddr;
		}
	}
	return acc;
}

int __init vmcore_init(void)
{
	if (elfcorehdr_addr == ELFCORE_ADDR_MAX)
		return 0;
	if (int rc = parse_crash_elf_headers()) {
		printk(KERN_WARNING "Kdump: vmcore not initialized\n");
		return rc;
	}
	if (proc_vmcore)
		proc_vmcore->size = (loff_t)vmcore_size;
	return 0;
}

} // namespace

module_init(vmcore_init);

const struct file_operations proc_vmcore_operations = {
	.read = read_vmcore,
	.open = open_vmcore,
};
