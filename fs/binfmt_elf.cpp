// The ELF format: checks a 32-bit x86 executable or shared object, opens
// its program interpreter, passes the point of no return, maps the
// segments from the file, sets up the break, loads the interpreter, and
// places the argument, environment and auxiliary vectors on the new stack.
// Its core-dump writer lives in fs/elf_core.cpp.
#include <kavix/binfmts.h>
#include <kavix/elf.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/personality.h>
#include <kavix/ptrace.h>
#include <kavix/syscalls.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/init.h>
#include <kavix/random.h>
#include <kavix/utsname.h>
#include <kavix/security.h>
#include <asm/uaccess.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/vdso.h>
#include <asm/siginfo.h>
#include <asm/traps.h>

int sysctl_at_vsyscall;

static int load_elf_binary(struct linux_binprm *bprm, struct pt_regs *regs);
static int load_elf_library(struct file *file);

static struct linux_binfmt elf_format = {
	.lh = LIST_HEAD_INIT(elf_format.lh),
	.module = nullptr,
	.load_binary = load_elf_binary,
	.load_shlib = load_elf_library,
	.core_dump = elf_core_dump,
	.min_coredump = PAGE_SIZE,
	.hasvdso = 1,
};


#define ELF_MIN_ALIGN PAGE_SIZE
#define ELF_PAGESTART(v) ((v) & ~(unsigned long)(ELF_MIN_ALIGN - 1))
#define ELF_PAGEOFFSET(v) ((v) & (ELF_MIN_ALIGN - 1))
#define ELF_PAGEALIGN(v) (((v) + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1))
// Where a shared object run directly is placed: two thirds of user space.
#define ELF_ET_DYN_BASE (TASK_SIZE / 3 * 2)
#define MAX_PHDRS_SIZE 65536
#define INTERP_MAX_PHDRS_SIZE 4096
#define ELF_MAX_PHNUM (MAX_PHDRS_SIZE / sizeof(Elf32_Phdr))
#define AUXV_WORDS 40

// An address at or above the top of user space is an error or a refusal.
static inline bool bad_addr(unsigned long x) { return x >= TASK_SIZE; }

static bool elf_check_arch(const Elf32_Ehdr *h) { return h->e_machine == EM_386 || h->e_machine == EM_486; }

static int set_brk(unsigned long start, unsigned long end)
{
	start = ELF_PAGEALIGN(start);
	end = ELF_PAGEALIGN(end);
	if (end > start) {
		down_write(&current->mm->mmap_sem);
		unsigned long addr = do_brk(start, end - start);
		up_write(&current->mm->mmap_sem);
		if (bad_addr(addr))
			return (int)addr;
	}
	current->mm->start_brk = current->mm->brk = end;
	return 0;
}

// Zeroes the rest of the page after a segment's file contents: the file
// page there may hold other bytes.
static int padzero(unsigned long elf_bss)
{
	unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
	if (nbyte) {
		nbyte = ELF_MIN_ALIGN - nbyte;
		if (clear_user((void *)elf_bss, nbyte))
			return -EFAULT;
	}
	return 0;
}

static unsigned long elf_map(struct file *filep, unsigned long addr, const Elf32_Phdr *eppnt, int prot, int type)
{
	unsigned long off = ELF_PAGEOFFSET(eppnt->p_vaddr);
	unsigned long size = eppnt->p_filesz + off;
	addr = ELF_PAGESTART(addr);
	if (!size)
		return addr;
	unsigned long off_in_file = eppnt->p_offset - off;
	if (PAGE_ALIGN(size) < size || (off_in_file & ~PAGE_MASK) || eppnt->p_offset < off)
		return (unsigned long)-EINVAL;
	down_write(&current->mm->mmap_sem);
	unsigned long map_addr = do_mmap_pgoff(filep, addr, size, (unsigned long)prot, (unsigned long)type,
					       off_in_file >> PAGE_SHIFT);
	up_write(&current->mm->mmap_sem);
	return map_addr;
}

static int make_prot(Elf32_Word p_flags)
{
	return ((p_flags & PF_R) ? PROT_READ : 0) | ((p_flags & PF_W) ? PROT_WRITE : 0) |
	       ((p_flags & PF_X) ? PROT_EXEC : 0);
}

// Reads the program headers the header announces; size already checked.
static Elf32_Phdr *read_phdrs(struct file *file, const Elf32_Ehdr *h, int *err)
{
	unsigned size = h->e_phnum * (unsigned)sizeof(Elf32_Phdr);
	Elf32_Phdr *phdrs = (Elf32_Phdr *)kmalloc(size, GFP_KERNEL);
	if (!phdrs) {
		*err = -ENOMEM;
		return nullptr;
	}
	int r = kernel_read(file, h->e_phoff, (char *)phdrs, size);
	if (r != (int)size) {
		*err = r < 0 ? r : -EIO;
		kfree(phdrs);
		return nullptr;
	}
	return phdrs;
}

// A segment that would wrap or reach kernel space.
static bool bad_segment(const Elf32_Phdr *p)
{
	unsigned long k = p->p_vaddr;
	return bad_addr(k) || p->p_filesz > p->p_memsz || p->p_memsz > TASK_SIZE || TASK_SIZE - p->p_memsz < k;
}

// The interpreter's segments; its entry point (with its load bias) or an
// error. A failure here comes after the point of no return.
static unsigned long load_elf_interp(const Elf32_Ehdr *ih, struct file *interpreter, unsigned long *interp_load_addr)
{
	unsigned long error = ~0UL;
	if ((ih->e_type != ET_EXEC && ih->e_type != ET_DYN) || !elf_check_arch(ih) || !interpreter->f_op ||
	    !interpreter->f_op->mmap || ih->e_phentsize != sizeof(Elf32_Phdr) || ih->e_phnum < 1 ||
	    ih->e_phnum > INTERP_MAX_PHDRS_SIZE / sizeof(Elf32_Phdr))
		return error;
	int err = 0;
	Elf32_Phdr *phdrs = read_phdrs(interpreter, ih, &err);
	if (!phdrs)
		return (unsigned long)err;
	unsigned long load_addr = 0, last_bss = 0, elf_bss = 0;
	bool load_addr_set = false;
	const Elf32_Phdr *p = phdrs;
	for (int i = 0; i < ih->e_phnum; i++, p++) {
		if (p->p_type != PT_LOAD)
			continue;
		int elf_type = MAP_PRIVATE | MAP_DENYWRITE | MAP_SOFTCHARGE;
		if (ih->e_type == ET_EXEC || load_addr_set)
			elf_type |= MAP_FIXED;
		unsigned long vaddr = p->p_vaddr;
		unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, p, make_prot(p->p_flags), elf_type);
		error = map_addr;
		if (bad_addr(map_addr))
			goto out;
		if (!load_addr_set && ih->e_type == ET_DYN) {
			load_addr = map_addr - ELF_PAGESTART(vaddr);
			load_addr_set = true;
		}
		unsigned long k = load_addr + p->p_vaddr;
		if (bad_segment(p) || bad_addr(k) || TASK_SIZE - p->p_memsz < k) {
			error = (unsigned long)-ENOMEM;
			goto out;
		}
		k = load_addr + p->p_vaddr + p->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		k = load_addr + p->p_memsz + p->p_vaddr;
		if (k > last_bss)
			last_bss = k;
	}
	if (padzero(elf_bss)) {
		error = (unsigned long)-EFAULT;
		goto out;
	}
	elf_bss = ELF_PAGESTART(elf_bss + ELF_MIN_ALIGN - 1);
	if (last_bss > elf_bss) {
		down_write(&current->mm->mmap_sem);
		error = do_brk(elf_bss, last_bss - elf_bss);
		up_write(&current->mm->mmap_sem);
		if (bad_addr(error))
			goto out;
	}
	*interp_load_addr = load_addr;
	error = load_addr + ih->e_entry;
out:
	kfree(phdrs);
	return error;
}

// Stores a pointer to each of count strings packed from *str on, then a
// null; both cursors move past what they covered.
static int put_string_pointers(unsigned long **usp, unsigned long *str, int count)
{
	while (count-- > 0) {
		if (__put_user(*str, (*usp)++))
			return -EFAULT;
		long len = strnlen_user((const char *)*str, MAX_ARG_STRLEN);
		if (!len || len > MAX_ARG_STRLEN)
			return -EFAULT;
		*str += len;
	}
	return __put_user(0UL, (*usp)++) ? -EFAULT : 0;
}

// Pointers to the strings, then the auxiliary vector, below the strings.
static int create_elf_tables(struct linux_binprm *bprm, const Elf32_Ehdr *exec, unsigned long load_addr,
			     unsigned long interp_load_addr)
{
	unsigned long p = bprm->p;
	int argc = bprm->argc, envc = bprm->envc;
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;

	p = arch_align_stack(p);
	const char *k_platform = utsname()->machine;
	unsigned long u_platform = 0;
	if (k_platform) {
		size_t len = strlen(k_platform) + 1;
		u_platform = p - len;
		if (copy_to_user((void *)u_platform, k_platform, len))
			return -EFAULT;
		p = u_platform;
	}

	// Sixteen random bytes: current C libraries seed their stack guard from
	// them and fail to start without them. The keyed hash, not the entropy
	// pool: the pool's extraction would cost more than the rest of exec.
	u32 k_rand_bytes[4];
	get_random_words(k_rand_bytes);
	p -= sizeof(k_rand_bytes);
	unsigned long u_rand_bytes = p;
	if (copy_to_user((void *)u_rand_bytes, k_rand_bytes, sizeof(k_rand_bytes)))
		return -EFAULT;

	unsigned long *elf_info = mm->saved_auxv;
	int ei_index = 0;
	auto aux = [&](unsigned long id, unsigned long val) {
		elf_info[ei_index++] = id;
		elf_info[ei_index++] = val;
	};
	memset(elf_info, 0, sizeof(mm->saved_auxv));
	unsigned long vdso = (unsigned long)mm->context.vdso;
	if (vdso_enabled && sysctl_at_vsyscall) {
		aux(AT_SYSINFO, vdso + VDSO_ENTRY_OFFSET);
		aux(AT_SYSINFO_EHDR, vdso);
	}
	aux(AT_HWCAP, boot_cpu_data.x86_capability[0]);
	aux(AT_PAGESZ, PAGE_SIZE);
	aux(AT_CLKTCK, 100);
	aux(AT_PHDR, load_addr + exec->e_phoff);
	aux(AT_PHENT, sizeof(Elf32_Phdr));
	aux(AT_PHNUM, exec->e_phnum);
	aux(AT_BASE, interp_load_addr);
	aux(AT_FLAGS, 0);
	aux(AT_ENTRY, exec->e_entry);
	aux(AT_UID, tsk->uid);
	aux(AT_EUID, tsk->euid);
	aux(AT_GID, tsk->gid);
	aux(AT_EGID, tsk->egid);
	aux(AT_SECURE, cap_bprm_secureexec(bprm));
	if (k_platform)
		aux(AT_PLATFORM, u_platform);
	aux(AT_RANDOM, u_rand_bytes);
	if (bprm->interp_flags & BINPRM_FLAGS_EXECFD)
		aux(AT_EXECFD, bprm->interp_data);
	aux(AT_NULL, 0);
	static_assert(sizeof(mm->saved_auxv) >= AUXV_WORDS * sizeof(unsigned long));

	int items = (argc + 1) + (envc + 1) + 1;
	unsigned long sp = (p - (ei_index + items) * sizeof(unsigned long)) & ~15UL;
	bprm->p = sp;
	struct vm_area_struct *vma = find_extend_vma(mm, bprm->p);
	if (!vma)
		return -EFAULT;

	unsigned long *usp = (unsigned long *)sp;
	if (__put_user((unsigned long)argc, usp++))
		return -EFAULT;
	unsigned long sp_str = mm->arg_start;
	if (put_string_pointers(&usp, &sp_str, argc))
		return -EFAULT;
	mm->arg_end = mm->env_start = sp_str;
	if (put_string_pointers(&usp, &sp_str, envc))
		return -EFAULT;
	mm->env_end = sp_str;
	if (copy_to_user(usp, elf_info, ei_index * sizeof(unsigned long)))
		return -EFAULT;
	return 0;
}

static int load_elf_binary(struct linux_binprm *bprm, struct pt_regs *regs)
{
	struct loc {
		Elf32_Ehdr elf_ex;
		Elf32_Ehdr interp_elf_ex;
	};
	struct loc *loc = (struct loc *)kmalloc(sizeof(*loc), GFP_KERNEL);
	if (!loc)
		return -ENOMEM;
	loc->elf_ex = *(Elf32_Ehdr *)bprm->buf;
	int retval = -ENOEXEC;
	Elf32_Phdr *elf_phdata = nullptr;
	struct file *interpreter = nullptr;
	char *elf_interpreter = nullptr;
	struct files_struct *files = nullptr;
	int executable_stack = EXSTACK_DEFAULT;
	unsigned long load_addr = 0, load_bias = 0, interp_load_addr = 0;
	bool load_addr_set = false;
	unsigned long elf_bss, elf_brk, start_code, end_code, start_data, end_data, elf_entry;
	const Elf32_Phdr *ep;
	struct task_struct *tsk = current;

	if (memcmp(loc->elf_ex.e_ident, ELFMAG, SELFMAG) != 0)
		goto out;
	if (loc->elf_ex.e_type != ET_EXEC && loc->elf_ex.e_type != ET_DYN)
		goto out;
	if (!elf_check_arch(&loc->elf_ex))
		goto out;
	if (!bprm->file->f_op || !bprm->file->f_op->mmap)
		goto out;
	if (loc->elf_ex.e_phentsize != sizeof(Elf32_Phdr))
		goto out;
	if (loc->elf_ex.e_phnum < 1 || loc->elf_ex.e_phnum > ELF_MAX_PHNUM)
		goto out;
	elf_phdata = read_phdrs(bprm->file, &loc->elf_ex, &retval);
	if (!elf_phdata)
		goto out;

	files = tsk->files;
	retval = unshare_files();
	if (retval < 0)
		goto out_free_ph;
	if (files == tsk->files) {
		put_files_struct(files);
		files = nullptr;
	}

	ep = elf_phdata;
	for (int i = 0; i < loc->elf_ex.e_phnum; i++, ep++) {
		if (ep->p_type != PT_INTERP)
			continue;
		retval = -ENOEXEC;
		if (ep->p_filesz > PATH_MAX || ep->p_filesz < 2)
			goto out_free_files;
		retval = -ENOMEM;
		elf_interpreter = (char *)kmalloc(ep->p_filesz, GFP_KERNEL);
		if (!elf_interpreter)
			goto out_free_files;
		retval = kernel_read(bprm->file, ep->p_offset, elf_interpreter, ep->p_filesz);
		if (retval != (int)ep->p_filesz) {
			if (retval >= 0)
				retval = -EIO;
			goto out_free_interp;
		}
		retval = -ENOEXEC;
		if (elf_interpreter[ep->p_filesz - 1] != '\0')
			goto out_free_interp;
		interpreter = open_exec(elf_interpreter);
		retval = (int)PTR_ERR(interpreter);
		if (IS_ERR(interpreter)) {
			interpreter = nullptr;
			goto out_free_interp;
		}
		if (file_permission(interpreter, MAY_READ) < 0)
			bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
		retval = kernel_read(interpreter, 0, bprm->buf, BINPRM_BUF_SIZE);
		if (retval != BINPRM_BUF_SIZE) {
			if (retval >= 0)
				retval = -EIO;
			goto out_free_dentry;
		}
		loc->interp_elf_ex = *(Elf32_Ehdr *)bprm->buf;
		break;
	}

	ep = elf_phdata;
	for (int i = 0; i < loc->elf_ex.e_phnum; i++, ep++)
		if (ep->p_type == PT_GNU_STACK) {
			executable_stack = (ep->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
			break;
		}

	if (elf_interpreter) {
		// Old a.out interpreters are not loaded: only ELF ones.
		retval = -ELIBBAD;
		if (memcmp(loc->interp_elf_ex.e_ident, ELFMAG, SELFMAG) != 0)
			goto out_free_dentry;
		if (!elf_check_arch(&loc->interp_elf_ex))
			goto out_free_dentry;
	}

	retval = flush_old_exec(bprm);
	if (retval)
		goto out_free_dentry;
	// From here on the old program is gone: failures kill the process.
	if (files)
		put_files_struct(files);
	files = nullptr;

	tsk->flags &= ~PF_FORKNOEXEC;
	tsk->mm->def_flags = 0;
	if (executable_stack != EXSTACK_DISABLE_X)
		tsk->personality |= READ_IMPLIES_EXEC;
	arch_pick_mmap_layout(tsk->mm);
	tsk->mm->free_area_cache = tsk->mm->mmap_base;
	tsk->mm->cached_hole_size = 0;

	// The stack ends one page below the top of user space.
	retval = setup_arg_pages(bprm, STACK_TOP_MAX - PAGE_SIZE, executable_stack);
	if (retval < 0) {
		force_sig(SIGKILL, tsk);
		goto out_free_dentry;
	}
	tsk->mm->start_stack = bprm->p;

	elf_bss = 0;
	elf_brk = 0;
	start_code = ~0UL;
	end_code = 0;
	start_data = 0;
	end_data = 0;

	ep = elf_phdata;
	for (int i = 0; i < loc->elf_ex.e_phnum; i++, ep++) {
		if (ep->p_type != PT_LOAD)
			continue;
		if (elf_brk > elf_bss) {
			// The previous segment's memory beyond its file contents.
			retval = set_brk(elf_bss + load_bias, elf_brk + load_bias);
			if (retval) {
				force_sig(SIGKILL, tsk);
				goto out_free_dentry;
			}
			unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
			if (nbyte) {
				nbyte = ELF_MIN_ALIGN - nbyte;
				if (nbyte > elf_brk - elf_bss)
					nbyte = elf_brk - elf_bss;
				(void)clear_user((void *)(elf_bss + load_bias), nbyte);
			}
		}
		int elf_prot = make_prot(ep->p_flags);
		int elf_flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE | MAP_SOFTCHARGE;
		unsigned long vaddr = ep->p_vaddr;
		if (loc->elf_ex.e_type == ET_EXEC || load_addr_set)
			elf_flags |= MAP_FIXED;
		else if (loc->elf_ex.e_type == ET_DYN)
			load_bias = ELF_PAGESTART(ELF_ET_DYN_BASE - vaddr);
		if (bad_segment(ep)) {
			force_sig(SIGKILL, tsk);
			retval = -EINVAL;
			goto out_free_dentry;
		}
		unsigned long error = elf_map(bprm->file, load_bias + vaddr, ep, elf_prot, elf_flags);
		if (bad_addr(error)) {
			force_sig(SIGKILL, tsk);
			retval = IS_ERR((void *)error) ? (int)PTR_ERR((void *)error) : -EINVAL;
			goto out_free_dentry;
		}
		if (!load_addr_set) {
			load_addr_set = true;
			load_addr = ep->p_vaddr - ep->p_offset;
			if (loc->elf_ex.e_type == ET_DYN) {
				load_bias += error - ELF_PAGESTART(load_bias + vaddr);
				load_addr += load_bias;
			}
		}
		unsigned long k = ep->p_vaddr;
		if (k < start_code)
			start_code = k;
		if (start_data < k)
			start_data = k;
		k = ep->p_vaddr + ep->p_filesz;
		if (k > elf_bss)
			elf_bss = k;
		if ((ep->p_flags & PF_X) && end_code < k)
			end_code = k;
		if (end_data < k)
			end_data = k;
		k = ep->p_vaddr + ep->p_memsz;
		if (k > elf_brk)
			elf_brk = k;
	}

	loc->elf_ex.e_entry += load_bias;
	elf_bss += load_bias;
	elf_brk += load_bias;
	start_code += load_bias;
	end_code += load_bias;
	start_data += load_bias;
	end_data += load_bias;

	retval = set_brk(elf_bss, elf_brk);
	if (retval) {
		force_sig(SIGKILL, tsk);
		goto out_free_dentry;
	}
	if (elf_bss != elf_brk && padzero(elf_bss)) {
		force_sig(SIGSEGV, tsk);
		retval = -EFAULT;
		goto out_free_dentry;
	}

	if (elf_interpreter) {
		elf_entry = load_elf_interp(&loc->interp_elf_ex, interpreter, &interp_load_addr);
		if (bad_addr(elf_entry)) {
			force_sig(SIGSEGV, tsk);
			retval = IS_ERR((void *)elf_entry) ? (int)PTR_ERR((void *)elf_entry) : -EINVAL;
			goto out_free_dentry;
		}
		allow_write_access(interpreter);
		fput(interpreter);
		interpreter = nullptr;
		kfree(elf_interpreter);
		elf_interpreter = nullptr;
	} else {
		elf_entry = loc->elf_ex.e_entry;
		if (bad_addr(elf_entry)) {
			force_sig(SIGSEGV, tsk);
			retval = -EINVAL;
			goto out_free_dentry;
		}
	}

	kfree(elf_phdata);
	elf_phdata = nullptr;
	set_binfmt(&elf_format);
	retval = arch_setup_additional_pages(bprm, executable_stack, 0);
	if (retval < 0) {
		force_sig(SIGKILL, tsk);
		goto out;
	}
	compute_creds(bprm);
	tsk->flags &= ~PF_FORKNOEXEC;
	retval = create_elf_tables(bprm, &loc->elf_ex, load_addr, interp_load_addr);
	if (retval < 0) {
		force_sig(SIGKILL, tsk);
		goto out;
	}
	tsk->mm->end_code = end_code;
	tsk->mm->start_code = start_code;
	tsk->mm->start_data = start_data;
	tsk->mm->end_data = end_data;
	tsk->mm->start_stack = bprm->p;

	if (tsk->personality & MMAP_PAGE_ZERO) {
		down_write(&tsk->mm->mmap_sem);
		(void)do_mmap_pgoff(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
				    0);
		up_write(&tsk->mm->mmap_sem);
	}

	// The program starts with every general register zero.
	regs->ebx = regs->ecx = regs->edx = regs->esi = regs->edi = regs->ebp = regs->eax = 0;
	start_thread(regs, elf_entry, bprm->p);
	// A tracer that asked for exec events is told so; any other stops
	// the new image before its first instruction with a plain SIGTRAP.
	if (tsk->ptrace & PT_PTRACED) {
		if (tsk->ptrace & PT_TRACE_EXEC)
			ptrace_notify((PTRACE_EVENT_EXEC << 8) | SIGTRAP);
		else
			send_sig(SIGTRAP, tsk, 0);
	}
	retval = 0;
out:
	kfree(loc);
	kfree(elf_phdata);
	return retval;

out_free_dentry:
	if (interpreter) {
		allow_write_access(interpreter);
		fput(interpreter);
	}
out_free_interp:
	kfree(elf_interpreter);
out_free_files:
	if (files)
		reset_files_struct(tsk, files);
out_free_ph:
	kfree(elf_phdata);
	kfree(loc);
	return retval;
}


// An old-style library for uselib: one loadable segment, placed exactly at
// its own address, readable, writable and executable, with zeroed memory
// after its file contents.
static int load_elf_library(struct file *file)
{
	Elf32_Ehdr elf_ex;
	if (kernel_read(file, 0, (char *)&elf_ex, sizeof(elf_ex)) != (int)sizeof(elf_ex))
		return -ENOEXEC;
	if (memcmp(elf_ex.e_ident, ELFMAG, SELFMAG) || elf_ex.e_type != ET_EXEC || elf_ex.e_phnum > 2 ||
	    !elf_check_arch(&elf_ex) || !file->f_op || !file->f_op->mmap)
		return -ENOEXEC;
	Elf32_Phdr phdrs[2];
	int size = elf_ex.e_phnum * (int)sizeof(Elf32_Phdr);
	if (kernel_read(file, elf_ex.e_phoff, (char *)phdrs, (unsigned long)size) != size)
		return -ENOEXEC;
	const Elf32_Phdr *load = nullptr;
	for (int i = 0; i < elf_ex.e_phnum; i++) {
		if (phdrs[i].p_type != PT_LOAD)
			continue;
		if (load)
			return -ENOEXEC;
		load = &phdrs[i];
	}
	if (!load)
		return -ENOEXEC;
	// A memory end past user space (or wrapping) could not be given its
	// zeroed memory: refused before anything is mapped.
	if (bad_addr(load->p_vaddr) || load->p_memsz > TASK_SIZE - load->p_vaddr)
		return -EINVAL;
	unsigned long start = ELF_PAGESTART(load->p_vaddr);
	unsigned long addr = elf_map(file, start, load, PROT_READ | PROT_WRITE | PROT_EXEC,
				     MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE);
	if (addr != start)
		return bad_addr(addr) && IS_ERR_VALUE(addr) ? (int)addr : -EINVAL;
	if (padzero(load->p_vaddr + load->p_filesz))
		return -EFAULT;
	unsigned long len = ELF_PAGEALIGN(load->p_vaddr + load->p_filesz);
	unsigned long bss = load->p_vaddr + load->p_memsz;
	if (bss > len) {
		down_write(&current->mm->mmap_sem);
		addr = do_brk(len, bss - len);
		up_write(&current->mm->mmap_sem);
		// The memory the library expects is missing: not a success.
		if (bad_addr(addr))
			return (int)addr;
	}
	return 0;
}

KAPI int __init init_elf_binfmt(void) { return register_binfmt(&elf_format); }

KAPI void exit_elf_binfmt(void) { unregister_binfmt(&elf_format); }
