// Crash kernels loaded by kexec.
#pragma once
#include <kavix/compiler.h>
#include <kavix/types.h>

// Each CPU's register notes for a crash dump: its status note and the
// empty note that ends the list.
#define KEXEC_NOTE_BYTES 176
typedef u32 note_buf_t[KEXEC_NOTE_BYTES / 4];
// Per-CPU (percpu_ptr); null until crash_notes_memory_init has run.
KAPI note_buf_t *crash_notes;
KAPI int crash_notes_memory_init(void);
struct pt_regs;
KAPI void crash_kexec(struct pt_regs *regs);

// The loaded images: the reboot target and the crash kernel (null when
// none is loaded).
struct kimage;
KAPI struct kimage *kexec_image;
KAPI struct kimage *kexec_crash_image;

// The crash-dump information text the crash kernel's dump tool reads, kept
// as an ELF note: its header, the name "VMCOREINFO" and the text, then the
// empty note that ends the list.
#define VMCOREINFO_BYTES 4096
#define VMCOREINFO_NOTE_NAME_BYTES 12 // "VMCOREINFO" and its end, in whole words
#define VMCOREINFO_NOTE_SIZE (12 + VMCOREINFO_NOTE_NAME_BYTES + VMCOREINFO_BYTES + 12)
KAPI u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];
KAPI size_t vmcoreinfo_max_size;
KAPI unsigned long paddr_vmcoreinfo_note(void);
