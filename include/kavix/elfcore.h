// The records of an ELF core file's notes, shared by a process's core dump
// and the kernel's own memory image: their layouts are what debuggers read.
#pragma once

#include <kavix/elf.h>
#include <kavix/string.h>
#include <asm/ptrace.h>

#define ET_CORE 4
#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_PRPSINFO 3
#define NT_TASKSTRUCT 4
#define NT_AUXV 6
// The FXSAVE area of a thread, named "KAVIX" (processors with FXSR).
#define NT_PRXFPREG 0x46e62b7f
#define ELF_PRARGSZ 80

struct elf_siginfo {
	int si_signo, si_code, si_errno;
};

struct elf_timeval {
	long tv_sec, tv_usec;
};

struct elf_prstatus {
	struct elf_siginfo pr_info;
	short pr_cursig;
	unsigned long pr_sigpend;
	unsigned long pr_sighold;
	int pr_pid, pr_ppid, pr_pgrp, pr_sid;
	struct elf_timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
	unsigned long pr_reg[17];
	int pr_fpvalid;
};
static_assert(sizeof(struct elf_prstatus) == 144);
static_assert(__builtin_offsetof(struct elf_prstatus, pr_reg) == 72);

// A frame's registers in the order of a status note's pr_reg: segment
// registers as 16-bit values, gs as the caller read it.
static inline void elf_core_copy_regs(unsigned long *r, const struct pt_regs *regs, unsigned long gs)
{
	const unsigned long v[17] = {(unsigned long)regs->ebx,     (unsigned long)regs->ecx,
				     (unsigned long)regs->edx,     (unsigned long)regs->esi,
				     (unsigned long)regs->edi,     (unsigned long)regs->ebp,
				     (unsigned long)regs->eax,     (unsigned long)(u16)regs->xds,
				     (unsigned long)(u16)regs->xes, (unsigned long)(u16)regs->xfs,
				     gs,                           (unsigned long)regs->orig_eax,
				     (unsigned long)regs->eip,     (unsigned long)(u16)regs->xcs,
				     (unsigned long)regs->eflags,  (unsigned long)regs->esp,
				     (unsigned long)(u16)regs->xss};
	memcpy(r, v, sizeof(v));
}

struct task_struct;
// Another thread's registers as it entered the kernel, for its status note
// (arch/x86/kernel/process.cpp); gs is the one its last switch saved.
// Returns 1: the frame is always there.
KAPI int dump_task_regs(struct task_struct *tsk, unsigned long *regs);

struct elf_prpsinfo {
	char pr_state, pr_sname, pr_zomb, pr_nice;
	unsigned long pr_flag;
	unsigned short pr_uid, pr_gid;
	int pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[ELF_PRARGSZ];
};
static_assert(sizeof(struct elf_prpsinfo) == 124);
static_assert(__builtin_offsetof(struct elf_prpsinfo, pr_fname) == 28);

// The file header of a 32-bit little-endian i386 core file whose program
// headers follow it directly.
static inline void fill_core_header(Elf32_Ehdr *eh, int phnum)
{
	memcpy(eh->e_ident, ELFMAG, SELFMAG);
	eh->e_ident[4] = 1; // 32-bit
	eh->e_ident[5] = 1; // little-endian
	eh->e_ident[6] = 1; // current version
	eh->e_type = ET_CORE;
	eh->e_machine = EM_386;
	eh->e_version = 1;
	eh->e_phoff = sizeof(Elf32_Ehdr);
	eh->e_ehsize = sizeof(Elf32_Ehdr);
	eh->e_phentsize = sizeof(Elf32_Phdr);
	eh->e_phnum = (Elf32_Half)phnum;
}
