// /proc/kcore: the running kernel's memory as an ELF core file, built on each
// read. The header names one loadable segment per registered region; the
// memory follows at file offsets derived from the virtual addresses, so a
// debugger finds an address at (address - PAGE_OFFSET + header size).
#include <kavix/proc_fs.h>
#include <kavix/elfcore.h>
#include <kavix/capability.h>
#include <kavix/init.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/vmalloc.h>
#include <kavix/errno.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

struct proc_dir_entry *proc_root_kcore;

// Regions are only ever prepended, by the memory set-up at boot.
static DEFINE_RWLOCK(kclist_lock);
static struct kcore_list *kclist __guarded_by(kclist_lock);

KAPI void kclist_add(struct kcore_list *new_region, void *addr, size_t size)
{
	new_region->addr = (unsigned long)addr;
	new_region->size = size;
	WriteGuard guard(&kclist_lock);
	new_region->next = kclist;
	kclist = new_region;
}

namespace {

constexpr size_t note_name_size = 8; // "CORE" with its zero, padded to 4

size_t note_size(size_t data) { return sizeof(Elf32_Nhdr) + note_name_size + ((data + 3) & ~3UL); }

// The file's whole size; *nphdr gets the program-header count and
// *header_len the header's size, a whole number of pages.
size_t get_kcore_size(int *nphdr, size_t *header_len) __requires_shared(kclist_lock)
{
	size_t size = 0;
	*nphdr = 1; // the note segment
	for (struct kcore_list *m = kclist; m; m = m->next) {
		size_t end = m->addr + m->size - PAGE_OFFSET;
		if (end > size)
			size = end;
		(*nphdr)++;
	}
	// Two program headers' room to spare, as the layout always had.
	size_t len = sizeof(Elf32_Ehdr) + (size_t)(*nphdr + 2) * sizeof(Elf32_Phdr) +
		     note_size(sizeof(struct elf_prstatus)) + note_size(sizeof(struct elf_prpsinfo)) +
		     note_size(sizeof(struct task_struct));
	*header_len = PAGE_ALIGN(len);
	return size + *header_len;
}

char *store_note(char *p, int type, const void *data, size_t len)
{
	Elf32_Nhdr nh = {5, (Elf32_Word)len, (Elf32_Word)type};
	memcpy(p, &nh, sizeof(nh));
	p += sizeof(nh);
	memcpy(p, "CORE", 5); // the buffer is zeroed: the padding stays zero
	p += note_name_size;
	memcpy(p, data, len);
	return p + ((len + 3) & ~3UL);
}

void elf_kcore_store_hdr(char *buf, int nphdr, size_t header_len) __requires_shared(kclist_lock)
{
	fill_core_header((Elf32_Ehdr *)buf, nphdr);

	auto *ph = (Elf32_Phdr *)(buf + sizeof(Elf32_Ehdr));
	Elf32_Phdr *note = ph++;
	note->p_type = PT_NOTE;
	note->p_offset = (Elf32_Off)(sizeof(Elf32_Ehdr) + (size_t)nphdr * sizeof(Elf32_Phdr));
	for (struct kcore_list *m = kclist; m; m = m->next, ph++) {
		ph->p_type = PT_LOAD;
		ph->p_flags = PF_R | PF_W | PF_X;
		ph->p_offset = (Elf32_Off)(m->addr - PAGE_OFFSET + header_len);
		ph->p_vaddr = (Elf32_Addr)m->addr;
		ph->p_filesz = ph->p_memsz = (Elf32_Word)m->size;
		ph->p_align = PAGE_SIZE;
	}

	char *p = buf + note->p_offset;
	struct elf_prstatus prstatus = {};
	p = store_note(p, NT_PRSTATUS, &prstatus, sizeof(prstatus));
	struct elf_prpsinfo psinfo = {};
	psinfo.pr_sname = 'R';
	strlcpy(psinfo.pr_fname, "orvane", sizeof(psinfo.pr_fname));
	strncpy(psinfo.pr_psargs, saved_command_line, ELF_PRARGSZ);
	p = store_note(p, NT_PRPSINFO, &psinfo, sizeof(psinfo));
	p = store_note(p, NT_TASKSTRUCT, current, sizeof(struct task_struct));
	note->p_filesz = (Elf32_Word)(p - (buf + note->p_offset));
}

struct kcore_list *find_region(unsigned long addr)
{
	ReadGuard guard(&kclist_lock);
	for (struct kcore_list *m = kclist; m; m = m->next)
		if (addr >= m->addr && addr - m->addr < m->size)
			return m;
	return nullptr;
}

// One step inside the vmalloc window: the mapped part of each area (its
// guard page excluded) is copied; device memory is never touched, since a
// read of it may have effects. An area whose pages are not mapped yet
// faults harmlessly and leaves zeros.
void copy_vmalloc_step(char *bounce, unsigned long start, size_t len)
{
	ReadGuard guard(&vmlist_lock);
	for (struct vm_struct *v = vmlist; v; v = v->next) {
		unsigned long a = (unsigned long)v->addr, e = a + v->size - PAGE_SIZE;
		if (v->flags & VM_IOREMAP)
			continue;
		unsigned long from = a > start ? a : start, to = e < start + len ? e : start + len;
		if (from < to)
			(void)__copy_from_user_inatomic(bounce + (from - start), (const void *)from, to - from);
	}
}

int open_kcore(struct inode *, struct file *) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

ssize_t read_kcore(struct file *, char *buffer, size_t buflen, loff_t *fpos)
{
	int nphdr;
	size_t header_len;
	read_lock(&kclist_lock);
	size_t size = get_kcore_size(&nphdr, &header_len);
	proc_root_kcore->size = (loff_t)size;
	if (buflen == 0 || *fpos < 0 || (unsigned long long)*fpos >= size) {
		read_unlock(&kclist_lock);
		return 0;
	}
	if (buflen > size - (size_t)*fpos)
		buflen = size - (size_t)*fpos;

	ssize_t acc = 0;
	if ((size_t)*fpos < header_len) {
		size_t tsz = header_len - (size_t)*fpos;
		if (tsz > buflen)
			tsz = buflen;
		auto *hdr = (char *)kzalloc(header_len, GFP_ATOMIC);
		if (!hdr) {
			read_unlock(&kclist_lock);
			return -ENOMEM;
		}
		elf_kcore_store_hdr(hdr, nphdr, header_len);
		read_unlock(&kclist_lock);
		unsigned long left = copy_to_user(buffer, hdr + *fpos, tsz);
		kfree(hdr);
		if (left)
			return -EFAULT;
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		if (!buflen)
			return acc;
	} else {
		read_unlock(&kclist_lock);
	}

	// Steps never cross a page of the kernel address.
	unsigned long start = (unsigned long)(*fpos - (loff_t)header_len) + PAGE_OFFSET;
	size_t tsz = PAGE_SIZE - (start & ~PAGE_MASK);
	if (tsz > buflen)
		tsz = buflen;
	while (buflen) {
		if (!find_region(start)) {
			if (clear_user(buffer, tsz))
				return -EFAULT;
		} else if (start >= VMALLOC_START && start < VMALLOC_END) {
			auto *bounce = (char *)kzalloc(tsz, GFP_KERNEL);
			if (!bounce)
				return -ENOMEM;
			copy_vmalloc_step(bounce, start, tsz);
			unsigned long left = copy_to_user(buffer, bounce, tsz);
			kfree(bounce);
			if (left)
				return -EFAULT;
		} else {
			unsigned long left = copy_to_user(buffer, (const void *)start, tsz);
			if (left && clear_user(buffer + tsz - left, left))
				return -EFAULT;
		}
		buflen -= tsz;
		*fpos += (loff_t)tsz;
		buffer += tsz;
		acc += (ssize_t)tsz;
		start += tsz;
		tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
	}
	return acc;
}

} // namespace

const struct file_operations proc_kcore_operations = {
	.read = read_kcore,
	.open = open_kcore,
};
