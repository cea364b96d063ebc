// Crash kernels. Scaffolding: no crash kernel can be loaded yet, so a crash
// never hands over.
#include <kavix/kexec.h>
#include <kavix/kernel.h>
#include <kavix/preempt.h>
#include <kavix/sched.h>
#include <kavix/percpu.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <asm/traps.h>
#include <asm/page.h>

note_buf_t *crash_notes;
struct kimage *kexec_image;
struct kimage *kexec_crash_image;
u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];
size_t vmcoreinfo_max_size = VMCOREINFO_BYTES;

KAPI unsigned long paddr_vmcoreinfo_note(void) { return __pa(vmcoreinfo_note); }

KAPI int __init crash_notes_memory_init(void)
{
	crash_notes = alloc_percpu(note_buf_t);
	if (!crash_notes) {
		printk("Kexec: Memory allocation for saving cpu register states failed\n");
		return -ENOMEM;
	}
	return 0;
}
module_init(crash_notes_memory_init);

KAPI void crash_kexec(struct pt_regs *regs) {}

// Whether an oops should hand over to the crash kernel: one in interrupt
// context, in the idle or first task, or with panic_on_oops set cannot be
// survived by killing the task.
KAPI int kexec_should_crash(struct task_struct *p)
{
	return in_interrupt() || !p->pid || p->pid == 1 || panic_on_oops;
}
