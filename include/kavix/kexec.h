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
