// Kexec: a second kernel loaded into memory and entered without the
// firmware, as a reboot target or as the crash kernel kept in the region
// "crashkernel=" reserves; and what the crash kernel's dump tool reads of
// the kernel that crashed (per-CPU register notes, the vmcoreinfo text).
#pragma once
#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/ioport.h>

// The image a loader hands over: at most 16 pieces, each a user buffer
// copied to a page-aligned physical range (the rest of it zeroed).
#define KEXEC_SEGMENT_MAX 16
struct kexec_segment {
	const void *buf;
	size_t bufsz;
	unsigned long mem;
	size_t memsz;
};
static_assert(sizeof(struct kexec_segment) == 16, "kexec_load's segment table is an array of 16-byte entries");

// kexec_load flags: the crash kernel, and the architecture in the high half.
#define KEXEC_ON_CRASH 0x00000001
#define KEXEC_FLAGS KEXEC_ON_CRASH
#define KEXEC_ARCH_MASK 0xffff0000
#define KEXEC_ARCH_DEFAULT (0 << 16)
#define KEXEC_ARCH_386 (3 << 16)

#define KEXEC_TYPE_DEFAULT 0
#define KEXEC_TYPE_CRASH 1

// Destinations end below 4 GB; control pages of a reboot image lie below
// 3 GB, where their physical address can never be a kernel virtual one.
#define KEXEC_DESTINATION_MEMORY_LIMIT 0xffffffffUL
#define KEXEC_CONTROL_MEMORY_LIMIT 0xc0000000UL
#define KEXEC_SOURCE_MEMORY_LIMIT 0xffffffffUL
#define KEXEC_CONTROL_CODE_SIZE 4096

// The entry list the relocation code walks: page addresses with one flag.
typedef unsigned long kimage_entry_t;
#define IND_DESTINATION 0x1 // the following source pages go here on
#define IND_INDIRECTION 0x2 // the list continues in this page
#define IND_DONE 0x4
#define IND_SOURCE 0x8 // copy this page to the destination, then advance it

struct page;
struct kimage {
	kimage_entry_t head;
	kimage_entry_t *entry;      // where the next entry goes
	kimage_entry_t *last_entry; // the last word of the current indirection page
	unsigned long destination;  // where the next source page is copied to
	unsigned long start;        // the new kernel's entry point
	struct page *control_code_page;
	unsigned long nr_segments;
	struct kexec_segment segment[KEXEC_SEGMENT_MAX];
	struct list_head control_pages;
	struct list_head dest_pages;      // allocated pages that are some segment's destination
	struct list_head unuseable_pages; // pages beyond what the relocation code can address
	// A crash image's control pages come from its region, below this.
	unsigned long control_page;
	unsigned int type : 1;
};

// The loaded images: the reboot target and the crash kernel (null when
// none is loaded), exchanged atomically under kexec_lock.
KAPI struct kimage *kexec_image;
KAPI struct kimage *kexec_crash_image;
KAPI asmlinkage long sys_kexec_load(unsigned long entry, unsigned long nr_segments, struct kexec_segment *segments,
			 unsigned long flags);

// The region "crashkernel=" reserved for the crash kernel; empty (start and
// end 0) when none was.
KAPI struct resource crashk_res;
// The crashkernel= value in a command line for a machine of ram bytes:
// 0 with *size and *base set (size 0: no reservation for this much
// memory), or -EINVAL with a warning when the value does not parse.
KAPI [[nodiscard]] int parse_crashkernel(const char *cmdline, unsigned long long system_ram,
					 unsigned long long *crash_size, unsigned long long *crash_base);

// Each CPU's register notes for a crash dump: its status note and the
// empty note that ends the list.
#define KEXEC_NOTE_BYTES 176
typedef u32 note_buf_t[KEXEC_NOTE_BYTES / 4];
// Per-CPU (percpu_ptr); null until crash_notes_memory_init has run.
KAPI note_buf_t *crash_notes;
KAPI int crash_notes_memory_init(void);
struct pt_regs;
struct task_struct;
// Enters the loaded crash kernel (returns when none is loaded, or when a
// load or another crash holds the lock).
KAPI void crash_kexec(struct pt_regs *regs);
KAPI int kexec_should_crash(struct task_struct *p);
KAPI void crash_save_cpu(struct pt_regs *regs, int cpu);

// ELF notes: a 12-byte header, the name and the data, each padded to whole
// words; a list ends with an all-zero header. Both return the word after.
KAPI u32 *append_elf_note(u32 *buf, const char *name, unsigned int type, const void *data, size_t data_len);
KAPI u32 *final_note(u32 *buf);

// The crash-dump information text the crash kernel's dump tool reads, kept
// as an ELF note: its header, the name "VMCOREINFO" and the text, then the
// empty note that ends the list.
#define VMCOREINFO_BYTES 4096
#define VMCOREINFO_NOTE_NAME "VMCOREINFO"
#define VMCOREINFO_NOTE_NAME_BYTES 12 // "VMCOREINFO" and its end, in whole words
#define VMCOREINFO_NOTE_SIZE (12 + VMCOREINFO_NOTE_NAME_BYTES + VMCOREINFO_BYTES + 12)
KAPI u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];
KAPI unsigned char vmcoreinfo_data[VMCOREINFO_BYTES];
KAPI size_t vmcoreinfo_size;
KAPI size_t vmcoreinfo_max_size;
KAPI unsigned long paddr_vmcoreinfo_note(void);
// Appends one formatted line (at most 79 characters, and no more than fits).
KAPI void vmcoreinfo_append_str(const char *fmt, ...) __printf(1, 2);
KAPI void crash_save_vmcoreinfo(void);
KAPI int crash_save_vmcoreinfo_init(void);

// The machine's half (arch/x86/kernel/machine_kexec.cpp, crash.cpp).
KAPI int machine_kexec_prepare(struct kimage *image);
KAPI void machine_kexec_cleanup(struct kimage *image);
KAPI void __noreturn machine_kexec(struct kimage *image);
KAPI void machine_crash_shutdown(struct pt_regs *regs);
KAPI void arch_crash_save_vmcoreinfo(void);
// The relocation code: copied into the control page and run from there.
KAPI asmlinkage void __noreturn relocate_kernel(unsigned long indirection_page, unsigned long page_list,
				     unsigned long start_address, unsigned int has_pae);
