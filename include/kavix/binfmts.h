// Executable formats and the exec in progress: the binprm record that
// carries a program from its open file to its first instruction, the
// format registry the record is offered to, and the exec helpers the
// formats call back into.
#pragma once

#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/capability.h>
#include <kavix/compiler.h>

struct file;
struct mm_struct;
struct vm_area_struct;
struct pt_regs;
struct module;
struct task_struct;

#define BINPRM_BUF_SIZE 128
// A single argument or environment string, with its zero.
#define MAX_ARG_STRLEN 0x20000
#define MAX_ARG_STRINGS 0x7FFFFFFF
// Pages of extra stack below the strings once they are in place.
#define EXTRA_STACK_VM_PAGES 20

// interp_flags
#define BINPRM_FLAGS_ENFORCE_NONDUMP 0x1
#define BINPRM_FLAGS_EXECFD 0x2

struct linux_binprm {
	char buf[BINPRM_BUF_SIZE];
	struct vm_area_struct *vma;
	struct mm_struct *mm;
	unsigned long p; // lowest byte of the string area used so far
	int sh_bang;
	struct file *file;
	int e_uid, e_gid;
	// The program's capabilities: from its file, or the bound for root.
	kernel_cap_t cap_inheritable, cap_permitted;
	bool cap_effective; // the new effective set is the new permitted one
	void *security;
	int argc, envc;
	const char *filename;
	const char *interp;
	unsigned interp_flags;
	unsigned interp_data;
	unsigned long loader, exec;
	unsigned long argv_len;
	char interp_buf[BINPRM_BUF_SIZE]; // an interpreter named by a script
	// Loaders that hand the file on (binfmt_misc, scripts) nest inside
	// one another: how deep this exec is.
	unsigned recursion_depth;
};
// Past this many nested loaders an exec fails with ELOOP: an entry whose
// interpreter it matches itself would otherwise nest until the kernel
// stack runs out.
#define BINPRM_MAX_RECURSION 4

struct linux_binfmt {
	struct list_head lh;
	struct module *module;
	int (*load_binary)(struct linux_binprm *, struct pt_regs *);
	int (*load_shlib)(struct file *);
	int (*core_dump)(long signr, struct pt_regs *regs, struct file *file, unsigned long limit);
	unsigned long min_coredump;
	int hasvdso;
};

// Executable-stack modes asked for by a program's GNU stack header.
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

// The dump policy of an address space (two bits of its flag word).
#define MMF_DUMPABLE 0
#define MMF_DUMP_SECURELY 1
// Which memory a core dump keeps: bits 2-6 of the address space's flags.
#define MMF_DUMP_ANON_PRIVATE 2
#define MMF_DUMP_ANON_SHARED 3
#define MMF_DUMP_MAPPED_PRIVATE 4
#define MMF_DUMP_MAPPED_SHARED 5
#define MMF_DUMP_ELF_HEADERS 6
#define MMF_DUMP_FILTER_SHIFT 2
#define MMF_DUMP_FILTER_BITS 5
#define MMF_DUMP_FILTER_MASK (((1UL << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT)
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2

KAPI char core_pattern[];
KAPI int core_uses_pid;
KAPI int suid_dumpable;
// Whether the auxiliary vector names the vDSO's entry and header.
KAPI int sysctl_at_vsyscall;

KAPI int register_binfmt(struct linux_binfmt *fmt);
KAPI int unregister_binfmt(struct linux_binfmt *fmt);
KAPI [[nodiscard]] int do_execve(const char *filename, const char *const *argv, const char *const *envp,
				 struct pt_regs *regs);
KAPI int search_binary_handler(struct linux_binprm *bprm, struct pt_regs *regs);
KAPI int prepare_binprm(struct linux_binprm *bprm);
KAPI int copy_strings(int argc, const char *const *argv, struct linux_binprm *bprm);
KAPI int copy_strings_kernel(int argc, const char *const *argv, struct linux_binprm *bprm);
KAPI int remove_arg_zero(struct linux_binprm *bprm);
KAPI struct file *open_exec(const char *name);
KAPI int kernel_read(struct file *file, unsigned long offset, char *addr, unsigned long count);
KAPI int flush_old_exec(struct linux_binprm *bprm);
KAPI int setup_arg_pages(struct linux_binprm *bprm, unsigned long stack_top, int executable_stack);
KAPI void compute_creds(struct linux_binprm *bprm);
KAPI int set_binfmt(struct linux_binfmt *new_fmt);
KAPI void set_dumpable(struct mm_struct *mm, int value);
KAPI int get_dumpable(struct mm_struct *mm);
KAPI int do_coredump(long signr, int exit_code, struct pt_regs *regs);
KAPI int format_corename(char *corename, const char *pattern, long signr);
KAPI char **core_pipe_argv(const char *pattern, long signr, int *argcp);
KAPI int elf_core_dump(long signr, struct pt_regs *regs, struct file *file, unsigned long limit);
KAPI asmlinkage long sys_uselib(const char *library);

// The formats; registered at start-up so that ELF is tried first, then
// scripts, then the user-registered formats.
KAPI int init_misc_binfmt(void);
KAPI void exit_misc_binfmt(void);
KAPI int init_elf_binfmt(void);
KAPI void exit_elf_binfmt(void);
KAPI int init_script_binfmt(void);
KAPI void exit_script_binfmt(void);
