// The ELF core file of a crashing process: the file header, a note header
// and one load header per memory area, the notes describing the process
// and each thread sharing its memory, then the areas the dump filter
// selects, page by page (a missing page becomes a hole).
#include <kavix/binfmts.h>
#include <kavix/elf.h>
#include <kavix/elfcore.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mm.h>
#include <kavix/highmem.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/rcupdate.h>
#include <kavix/jiffies.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/i387.h>
#include <asm/user.h>


static_assert(sizeof(struct user_i387_struct) == 108);

struct memelfnote {
	const char *name;
	int type;
	unsigned int datasz;
	void *data;
};

// One other thread of the dumped address space.
struct elf_thread_status {
	struct elf_thread_status *next;
	struct elf_prstatus prstatus;
	struct user_i387_struct fpu;
	struct task_struct *thread;
	struct user_fxsr_struct xfpu;
	struct memelfnote notes[3];
	int num_notes;
};

static unsigned notesize(const struct memelfnote *en)
{
	return sizeof(Elf32_Nhdr) + ((strlen(en->name) + 1 + 3) & ~3U) + ((en->datasz + 3) & ~3U);
}

namespace {

// The writer's state: where the file stands and how much the limit allows.
struct dump_out {
	struct file *file;
	unsigned long size;  // counted bytes written
	unsigned long limit;
	loff_t foffset;      // the file offset, for the note padding
	bool failed;

	// Every counted write must fit the limit; a failure ends the dump.
	bool counted(const void *data, unsigned long len)
	{
		if (failed || size + len > limit || size + len < size) {
			failed = true;
			return false;
		}
		size += len;
		return raw(data, len);
	}
	bool raw(const void *data, unsigned long len)
	{
		if (failed)
			return false;
		loff_t pos = file->f_pos;
		if (file->f_op->write(file, (const char *)data, len, &pos) != (ssize_t)len) {
			failed = true;
			return false;
		}
		file->f_pos = pos;
		foffset += len;
		return true;
	}
	// Skips forward: a seek where the file has one, zeros otherwise.
	bool seek(loff_t distance)
	{
		if (failed)
			return false;
		if (file->f_op->llseek && file->f_op->llseek != no_llseek) {
			if (file->f_op->llseek(file, distance, 1) < 0) {
				failed = true;
				return false;
			}
			foffset += distance;
			return true;
		}
		char *zero = (char *)get_zeroed_page(GFP_KERNEL);
		if (!zero) {
			failed = true;
			return false;
		}
		while (distance > 0) {
			unsigned long n = distance > (loff_t)PAGE_SIZE ? PAGE_SIZE : (unsigned long)distance;
			if (!raw(zero, n))
				break;
			distance -= n;
		}
		free_page((unsigned long)zero);
		return !failed;
	}
	bool align4()
	{
		static const char pad[4] = {};
		unsigned long n = (unsigned long)(-foffset & 3);
		return raw(pad, n);
	}
	bool note(const struct memelfnote *men)
	{
		Elf32_Nhdr en;
		en.n_namesz = strlen(men->name) + 1;
		en.n_descsz = men->datasz;
		en.n_type = (Elf32_Word)men->type;
		return raw(&en, sizeof(en)) && raw(men->name, en.n_namesz) && align4() && raw(men->data, men->datasz) &&
		       align4();
	}
};

unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
	unsigned long whole = vma->vm_end - vma->vm_start;
	if (vma->vm_flags & VM_ALWAYSDUMP)
		return whole;
	if (vma->vm_flags & (VM_IO | VM_RESERVED))
		return 0;
	auto bit = [&](int b) { return (mm_flags >> b) & 1; };
	if (vma->vm_flags & VM_SHARED) {
		if (vma->vm_file->f_path.dentry->d_inode->i_nlink == 0 ? bit(MMF_DUMP_ANON_SHARED)
									 : bit(MMF_DUMP_MAPPED_SHARED))
			return whole;
		return 0;
	}
	if (vma->anon_vma && bit(MMF_DUMP_ANON_PRIVATE))
		return whole;
	if (!vma->vm_file)
		return 0;
	if (bit(MMF_DUMP_MAPPED_PRIVATE))
		return whole;
	if (bit(MMF_DUMP_ELF_HEADERS) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
		u32 word;
		if (!get_user(word, (u32 *)vma->vm_start) && !memcmp(&word, ELFMAG, SELFMAG))
			return PAGE_SIZE;
	}
	return 0;
}

void jiffies_to_tv(unsigned long j, struct elf_timeval *tv)
{
	tv->tv_sec = (long)(j / HZ);
	tv->tv_usec = (long)(j % HZ) * (1000000 / HZ);
}

void fill_prstatus(struct elf_prstatus *prstatus, struct task_struct *p, long signr)
{
	prstatus->pr_info.si_signo = prstatus->pr_cursig = (short)signr;
	prstatus->pr_sigpend = p->pending.signal.sig[0];
	prstatus->pr_sighold = p->blocked.sig[0];
	prstatus->pr_pid = p->pid;
	prstatus->pr_ppid = p->real_parent ? p->real_parent->tgid : 0;
	prstatus->pr_pgrp = task_pgrp_nr_ns(p, &init_pid_ns);
	prstatus->pr_sid = task_session_nr_ns(p, &init_pid_ns);
	jiffies_to_tv(p->utime, &prstatus->pr_utime);
	jiffies_to_tv(p->stime, &prstatus->pr_stime);
	jiffies_to_tv(p->signal->cutime, &prstatus->pr_cutime);
	jiffies_to_tv(p->signal->cstime, &prstatus->pr_cstime);
}

void fill_psinfo(struct elf_prpsinfo *psinfo, struct task_struct *p, struct mm_struct *mm)
{
	// The arguments first: a fault leaves the rest of the record zero.
	unsigned long len = mm->arg_end - mm->arg_start;
	if (len >= ELF_PRARGSZ)
		len = ELF_PRARGSZ - 1;
	if (copy_from_user(psinfo->pr_psargs, (const void *)mm->arg_start, len))
		return;
	for (unsigned long i = 0; i < len; i++)
		if (!psinfo->pr_psargs[i])
			psinfo->pr_psargs[i] = ' ';
	psinfo->pr_psargs[len] = 0;
	psinfo->pr_pid = p->pid;
	psinfo->pr_ppid = p->real_parent ? p->real_parent->tgid : 0;
	psinfo->pr_pgrp = task_pgrp_nr_ns(p, &init_pid_ns);
	psinfo->pr_sid = task_session_nr_ns(p, &init_pid_ns);
	long state = p->state;
	int i = state ? __builtin_ctzl((unsigned long)state) + 1 : 0;
	psinfo->pr_state = (char)i;
	psinfo->pr_sname = i > 5 ? '.' : "RSDTZW"[i];
	psinfo->pr_zomb = psinfo->pr_sname == 'Z';
	psinfo->pr_nice = (char)(p->static_priority - 120);
	psinfo->pr_flag = p->flags;
	psinfo->pr_uid = (unsigned short)(p->uid > 65535 ? 65534 : p->uid);
	psinfo->pr_gid = (unsigned short)(p->gid > 65535 ? 65534 : p->gid);
	strncpy(psinfo->pr_fname, p->comm, sizeof(psinfo->pr_fname));
}

// The notes of another thread: its status with the registers it entered
// the kernel with, and its floating-point state when it has one.
void elf_dump_thread_status(struct elf_thread_status *ets)
{
	struct task_struct *t = ets->thread;
	fill_prstatus(&ets->prstatus, t, 0);
	dump_task_regs(t, ets->prstatus.pr_reg);
	ets->notes[0] = {"CORE", NT_PRSTATUS, sizeof(ets->prstatus), &ets->prstatus};
	ets->num_notes = 1;
	if (dump_task_fpu(t, &ets->fpu)) {
		ets->prstatus.pr_fpvalid = 1;
		ets->notes[ets->num_notes++] = {"CORE", NT_PRFPREG, sizeof(ets->fpu), &ets->fpu};
	}
	if (dump_task_extended_fpu(t, &ets->xfpu))
		ets->notes[ets->num_notes++] = {"KAVIX", NT_PRXFPREG, sizeof(ets->xfpu), &ets->xfpu};
}

} // namespace

KAPI int elf_core_dump(long signr, struct pt_regs *regs, struct file *file, unsigned long limit)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	Elf32_Ehdr *elf = (Elf32_Ehdr *)kzalloc(sizeof(*elf), GFP_KERNEL);
	struct elf_prstatus *prstatus = (struct elf_prstatus *)kzalloc(sizeof(*prstatus), GFP_KERNEL);
	struct elf_prpsinfo *psinfo = (struct elf_prpsinfo *)kzalloc(sizeof(*psinfo), GFP_KERNEL);
	struct user_i387_struct *fpu = (struct user_i387_struct *)kzalloc(sizeof(*fpu), GFP_KERNEL);
	struct user_fxsr_struct *xfpu = (struct user_fxsr_struct *)kzalloc(sizeof(*xfpu), GFP_KERNEL);
	struct memelfnote notes[6];
	struct elf_thread_status *threads = nullptr;
	int has_dumped = 0;
	if (!elf || !prstatus || !psinfo || !fpu || !xfpu)
		goto cleanup;

	if (signr) {
		// The other threads using this memory, every one stopped in
		// exit_mm by now; the walk cannot sleep, so neither can the
		// allocations.
		bool nomem = false;
		rcu_read_lock();
		read_lock(&tasklist_lock);
		for (struct task_struct *p = first_task_ve(); p && !nomem; p = next_task_ve(p)) {
			struct task_struct *t = p;
			do {
				if (t == tsk || t->mm != mm)
					continue;
				struct elf_thread_status *ets =
					(struct elf_thread_status *)kzalloc(sizeof(struct elf_thread_status), GFP_ATOMIC);
				if (!ets) {
					nomem = true;
					break;
				}
				ets->thread = t;
				ets->next = threads;
				threads = ets;
			} while ((t = next_thread(t)) != p);
		}
		read_unlock(&tasklist_lock);
		rcu_read_unlock();
		if (nomem)
			goto cleanup;
		// The threads stay until the dump releases them. One that has
		// just signalled the dumper may still be on its way off its
		// processor, its floating-point registers not yet saved.
		for (struct elf_thread_status *ets = threads; ets; ets = ets->next) {
			wait_task_inactive(ets->thread);
			elf_dump_thread_status(ets);
		}
	}

	{
		fill_prstatus(prstatus, tsk, signr);
		unsigned long gs;
		__asm__ __volatile__("movl %%gs, %0" : "=r"(gs));
		elf_core_copy_regs(prstatus->pr_reg, regs, gs & 0xffff);

		struct vm_area_struct *gate = get_gate_vma(tsk);
		int segs = mm->map_count + (gate ? 1 : 0);
		fill_core_header(elf, segs + 1);
		tsk->flags |= PF_DUMPCORE;

		int numnote = 0;
		notes[numnote++] = {"CORE", NT_PRSTATUS, sizeof(*prstatus), prstatus};
		fill_psinfo(psinfo, tsk->group_leader, mm);
		notes[numnote++] = {"CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo};
		unsigned auxv_words = 0;
		while (mm->saved_auxv[auxv_words])
			auxv_words += 2;
		notes[numnote++] = {"CORE", NT_AUXV, (auxv_words + 2) * (unsigned)sizeof(unsigned long), mm->saved_auxv};
		if ((tsk->flags & PF_USED_MATH) && dump_fpu(regs, fpu)) {
			prstatus->pr_fpvalid = 1;
			notes[numnote++] = {"CORE", NT_PRFPREG, sizeof(*fpu), fpu};
		}
		if (dump_task_extended_fpu(tsk, xfpu))
			notes[numnote++] = {"KAVIX", NT_PRXFPREG, sizeof(*xfpu), xfpu};

		mm_segment_t fs = get_fs();
		set_fs(KERNEL_DS);
		dump_out out = {file, 0, limit, 0, false};
		do {
			if (!out.counted(elf, sizeof(*elf)))
				break;
			unsigned long offset = sizeof(Elf32_Ehdr) + (unsigned long)(segs + 1) * sizeof(Elf32_Phdr);
			unsigned long sz = 0;
			for (int i = 0; i < numnote; i++)
				sz += notesize(&notes[i]);
			for (struct elf_thread_status *t = threads; t; t = t->next)
				for (int i = 0; i < t->num_notes; i++)
					sz += notesize(&t->notes[i]);
			Elf32_Phdr phdr = {};
			phdr.p_type = PT_NOTE;
			phdr.p_offset = offset;
			phdr.p_filesz = sz;
			if (!out.counted(&phdr, sizeof(phdr)))
				break;
			offset = PAGE_ALIGN(offset + sz);
			unsigned long dataoff = offset;
			auto next = [&](struct vm_area_struct *v) { return v == gate ? nullptr : v->vm_next ? v->vm_next : gate; };
			struct vm_area_struct *first = mm->mmap ? mm->mmap : gate;
			for (struct vm_area_struct *vma = first; vma; vma = next(vma)) {
				Elf32_Phdr p = {};
				p.p_type = PT_LOAD;
				p.p_offset = offset;
				p.p_vaddr = vma->vm_start;
				p.p_filesz = vma_dump_size(vma, mm->flags);
				p.p_memsz = vma->vm_end - vma->vm_start;
				offset += p.p_filesz;
				p.p_flags = ((vma->vm_flags & VM_READ) ? PF_R : 0) | ((vma->vm_flags & VM_WRITE) ? PF_W : 0) |
					    ((vma->vm_flags & VM_EXEC) ? PF_X : 0);
				p.p_align = PAGE_SIZE;
				if (!out.counted(&p, sizeof(p)))
					break;
			}
			if (out.failed)
				break;
			for (int i = 0; i < numnote; i++)
				if (!out.note(&notes[i]))
					break;
			for (struct elf_thread_status *t = threads; t; t = t->next)
				for (int i = 0; i < t->num_notes; i++)
					if (!out.note(&t->notes[i]))
						break;
			if (out.failed || !out.seek((loff_t)dataoff - out.foffset))
				break;
			for (struct vm_area_struct *vma = first; vma && !out.failed; vma = next(vma)) {
				unsigned long end = vma->vm_start + vma_dump_size(vma, mm->flags);
				for (unsigned long addr = vma->vm_start; addr < end; addr += PAGE_SIZE) {
					struct page *page;
					struct vm_area_struct *pvma;
					down_read(&mm->mmap_sem);
					int got = get_user_pages(tsk, mm, addr, 1, 0, 1, &page, &pvma);
					up_read(&mm->mmap_sem);
					if (got <= 0) {
						if (!out.seek(PAGE_SIZE))
							break;
						continue;
					}
					if (page == ZERO_PAGE(addr)) {
						put_page(page);
						if (!out.seek(PAGE_SIZE))
							break;
						continue;
					}
					void *kaddr = kmap(page);
					bool ok = out.counted(kaddr, PAGE_SIZE);
					kunmap(page);
					put_page(page);
					if (!ok)
						break;
				}
			}
		} while (false);
		set_fs(fs);
		has_dumped = 1;
	}
cleanup:
	while (threads) {
		struct elf_thread_status *t = threads;
		threads = t->next;
		kfree(t);
	}
	kfree(elf);
	kfree(prstatus);
	kfree(psinfo);
	kfree(fpu);
	kfree(xfpu);
	return has_dumped;
}
