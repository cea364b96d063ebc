// Starting a program image in the calling kernel thread, the way exec will:
// a fresh address space with the program's segments, a heap after them, a
// stack below 3 GiB with the arguments and the auxiliary vector, the vDSO,
// default signal actions, and a jump to user mode that never returns.
#pragma once

#include "user_env.h"
#include "user_images.h"
#include <kavix/elf.h>
#include <kavix/mman.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/sprintf.h>
#include <asm/vdso.h>
#include <asm/uaccess.h>
#include <asm/i387.h>
#include <asm/tls.h>

// The stack starts as one page and grows on faults.
#define UL_STACK_PAGES 1

static inline unsigned long ul_map(unsigned long addr, unsigned long len, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long ret = do_mmap_pgoff(nullptr, addr, len, PROT_READ | PROT_WRITE | PROT_EXEC,
					  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | flags, 0);
	up_write(&mm->mmap_sem);
	return ret;
}

// Maps the loadable segments; 0 or a negated error. The entry point and the
// first free address after the segments come back.
static inline int ul_load_segments(const struct user_image *img, unsigned long *entry, unsigned long *end)
{
	const Elf32_Ehdr *eh = (const Elf32_Ehdr *)img->start;
	if (memcmp(eh->e_ident, ELFMAG, SELFMAG) || eh->e_type != ET_EXEC || eh->e_machine != EM_386)
		return -ENOEXEC;
	const Elf32_Phdr *ph = (const Elf32_Phdr *)(img->start + eh->e_phoff);
	struct mm_struct *mm = current->mm;
	mm->start_code = ~0UL;
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type != PT_LOAD)
			continue;
		unsigned long start = ph[i].p_vaddr & PAGE_MASK;
		unsigned long stop = PAGE_ALIGN(ph[i].p_vaddr + ph[i].p_memsz);
		if (ul_map(start, stop - start, 0) != start)
			return -ENOMEM;
		if (copy_to_user((void *)ph[i].p_vaddr, img->start + ph[i].p_offset, ph[i].p_filesz))
			return -EFAULT;
		unsigned long prot = ((ph[i].p_flags & PF_R) ? PROT_READ : 0) |
				     ((ph[i].p_flags & PF_W) ? PROT_WRITE : 0) |
				     ((ph[i].p_flags & PF_X) ? PROT_EXEC : 0);
		if (sys_mprotect(start, stop - start, prot))
			return -ENOMEM;
		if (ph[i].p_flags & PF_X) {
			if (start < mm->start_code)
				mm->start_code = start;
			mm->end_code = ph[i].p_vaddr + ph[i].p_filesz;
		} else {
			mm->start_data = ph[i].p_vaddr;
			mm->end_data = ph[i].p_vaddr + ph[i].p_filesz;
		}
		if (stop > *end)
			*end = stop;
	}
	*entry = eh->e_entry;
	return 0;
}

// The program's name and an optional argument, no environment, then the
// auxiliary vector.
static inline unsigned long ul_build_stack(const char *name, const char *arg, unsigned long entry)
{
	unsigned long sp = STACK_TOP;
	unsigned long strings[2] = {0, 0};
	const char *texts[2] = {arg, name};
	for (int i = 0; i < 2; i++) {
		if (!texts[i])
			continue;
		size_t len = strlen(texts[i]) + 1;
		sp -= len;
		if (copy_to_user((void *)sp, texts[i], len))
			return 0;
		strings[i] = sp;
	}
	unsigned long vdso = (unsigned long)current->mm->context.vdso;
	unsigned long words[16];
	unsigned n = 0;
	words[n++] = arg ? 2 : 1; // argc
	words[n++] = strings[1];
	if (arg)
		words[n++] = strings[0];
	words[n++] = 0; // end of argv
	words[n++] = 0; // no environment
	const unsigned long aux[] = {AT_PAGESZ, PAGE_SIZE, AT_ENTRY, entry, AT_SYSINFO, vdso ? vdso + VDSO_ENTRY_OFFSET : 0,
				     AT_SYSINFO_EHDR, vdso, AT_NULL, 0};
	for (unsigned long a : aux)
		words[n++] = a;
	sp = (sp - n * sizeof(words[0])) & ~15UL;
	if (copy_to_user((void *)sp, words, n * sizeof(words[0])))
		return 0;
	struct mm_struct *mm = current->mm;
	mm->start_stack = sp;
	mm->arg_start = strings[1];
	mm->arg_end = mm->env_start = mm->env_end = STACK_TOP;
	return sp;
}

// Replaces the calling kernel thread by the program; returns only an error.
static inline int ul_exec(const struct user_image *img, const char *arg = nullptr)
{
	struct mm_struct *mm = ut_enter_new_mm();
	if (!mm)
		return -ENOMEM;
	unsigned long entry = 0, end = 0;
	int err = ul_load_segments(img, &entry, &end);
	if (err)
		return err;
	mm->start_brk = mm->brk = end;
	if (ul_map(STACK_TOP - UL_STACK_PAGES * PAGE_SIZE, UL_STACK_PAGES * PAGE_SIZE, MAP_GROWSDOWN) !=
	    STACK_TOP - UL_STACK_PAGES * PAGE_SIZE)
		return -ENOMEM;
	err = arch_setup_additional_pages(nullptr, 0, 0);
	if (err)
		return err;
	unsigned long sp = ul_build_stack(img->name, arg, entry);
	if (!sp)
		return -EFAULT;

	// What exec resets: default signal actions, no FPU state, no TLS.
	struct task_struct *tsk = current;
	{
		SpinIrqSaveGuard guard(&tsk->sighand->siglock);
		for (int sig = 1; sig <= _NSIG; sig++) {
			set_sighandler(tsk->sighand, sig, SIG_DFL);
			tsk->sighand->action[sig - 1].sa.sa_flags = 0;
		}
		sigemptyset(&tsk->blocked);
	}
	clear_fpu(tsk);
	tsk->flags &= ~(PF_USED_MATH | PF_FORKNOEXEC);
	memset(tsk->thread.tls_array, 0, sizeof(tsk->thread.tls_array));
	tls_array_changed(&tsk->thread);
	strlcpy(tsk->comm, img->name, sizeof(tsk->comm));

	set_fs(USER_DS);
	struct pt_regs *regs = task_pt_regs(tsk);
	memset(regs, 0, sizeof(*regs));
	start_thread(regs, entry, sp);
	__asm__ __volatile__("movl %0, %%esp\n\t"
			     "jmp ret_from_exception"
			     :
			     : "r"(regs)
			     : "memory");
	__builtin_unreachable();
}

static inline const struct user_image *ul_find(const char *name)
{
	for (const struct user_image *img = user_images; img->name; img++)
		if (!strcmp(img->name, name))
			return img;
	return nullptr;
}

// Writes a program's image to /bin/NAME, executable, for exec to find.
static inline bool ul_install(const struct user_image *img)
{
	(void)sys_mkdir("/bin", 0755);
	char path[64];
	snprintf(path, sizeof(path), "/bin/%s", img->name);
	long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	if (fd < 0)
		return false;
	long len = img->end - img->start;
	long n = sys_write((unsigned)fd, img->start, (size_t)len);
	sys_close((unsigned)fd);
	return n == len;
}

// Standard input, output and error on the console, as the first program
// gets them; the copy is the calling process's own. False when they could
// not be opened.
static inline bool ul_console_fds(void)
{
	return sys_open("/dev/console", O_RDWR, 0) == 0 && sys_dup(0) == 1 && sys_dup(0) == 2;
}
