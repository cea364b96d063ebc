// Kernel probes: handlers attached to an instruction of the kernel or of a
// module (kprobe), to a function's entry with its arguments (jprobe) or to
// its return (kretprobe). The core (kernel/kprobes.cpp) keeps the probes by
// address, the aggregates of several on one address, the instruction slots
// and the return instances; the architecture (arch/x86/kernel/kprobes.cpp)
// takes the breakpoint and single-step traps.
#pragma once
#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/percpu.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

KAPI char __kprobes_text_start[], __kprobes_text_end[];

typedef u8 kprobe_opcode_t;
#define BREAKPOINT_INSTRUCTION 0xcc
#define MAX_INSN_SIZE 16
#define MAX_STACK_SIZE 64
#define MIN_STACK_SIZE(addr) \
	(MAX_STACK_SIZE < (((unsigned long)current_thread_info()) + THREAD_SIZE - (unsigned long)(addr)) \
		 ? MAX_STACK_SIZE                                                                    \
		 : (((unsigned long)current_thread_info()) + THREAD_SIZE - (unsigned long)(addr)))

struct kprobe;
typedef int (*kprobe_pre_handler_t)(struct kprobe *, struct pt_regs *);
typedef int (*kprobe_break_handler_t)(struct kprobe *, struct pt_regs *);
typedef void (*kprobe_post_handler_t)(struct kprobe *, struct pt_regs *, unsigned long flags);
typedef int (*kprobe_fault_handler_t)(struct kprobe *, struct pt_regs *, int trapnr);

// The copied instruction: its slot, and whether it may run there without
// single-stepping (-1 never, 0 not yet known, 1 the slot jumps back).
struct arch_specific_insn {
	kprobe_opcode_t *insn;
	int boostable;
};

struct kprobe {
	struct hlist_node hlist; // in kprobe_table
	// In an aggregate's list; an aggregate heads the list of its probes.
	struct list_head list;
	int module_ref_held;       // holds a reference on the probed module
	unsigned long missed_count; // hits not handled: another probe was active
	kprobe_opcode_t *addr;
	const char *symbol; // resolved into addr at registration
	unsigned int offset; // added to the symbol's address
	kprobe_pre_handler_t pre_handler; // non-zero: execution was redirected
	kprobe_post_handler_t post_handler;
	kprobe_fault_handler_t fault_handler; // non-zero: the fault was handled
	kprobe_break_handler_t break_handler;
	kprobe_opcode_t opcode; // the first byte before arming
	struct arch_specific_insn ainsn;
};

// A jprobe's entry has the probed function's signature and ends with
// jprobe_return().
struct jprobe {
	struct kprobe kp;
	void *entry;
};

struct kretprobe_instance;
typedef int (*kretprobe_handler_t)(struct kretprobe_instance *, struct pt_regs *);
struct kretprobe {
	struct kprobe kp;
	kretprobe_handler_t handler;
	int max_active; // instances made at registration; 32 when not positive
	int missed_count; // returns not seen: no free instance at the entry
	struct hlist_head free_instances;
	struct hlist_head used_instances;
};

// One pending return of one task.
struct kretprobe_instance {
	struct hlist_node uflist; // on its probe's free or used list
	struct hlist_node hlist;  // in the task's chain of kretprobe_inst_table
	struct kretprobe *rp;     // null once the probe is going away
	kprobe_opcode_t *ret_addr;
	struct task_struct *task;
};
static_assert(sizeof(struct kretprobe_instance) == 28);

// The architecture's per-CPU state while a probe is handled.
#define KPROBE_HIT_ACTIVE 0x00000001
#define KPROBE_HIT_SS 0x00000002
#define KPROBE_REENTER 0x00000004
#define KPROBE_HIT_SSDONE 0x00000008
struct prev_kprobe {
	struct kprobe *kp;
	unsigned long status, old_eflags, saved_eflags;
};
struct kprobe_ctlblk {
	unsigned long kprobe_status;
	unsigned long kprobe_old_eflags, kprobe_saved_eflags;
	unsigned long *jprobe_saved_esp;
	struct pt_regs jprobe_saved_regs;
	kprobe_opcode_t jprobes_stack[MAX_STACK_SIZE];
	struct prev_kprobe prev_kprobe;
};
DECLARE_PER_CPU(struct kprobe *, current_kprobe);
DECLARE_PER_CPU(struct kprobe_ctlblk, kprobe_ctlblk);
// The member an aggregate is running the handler of.
DECLARE_PER_CPU(struct kprobe *, kprobe_instance);
static inline struct kprobe *kprobe_running(void) { return __get_cpu_var(current_kprobe); }
static inline struct kprobe_ctlblk *get_kprobe_ctlblk(void) { return &__get_cpu_var(kprobe_ctlblk); }
static inline void reset_current_kprobe(void) { __get_cpu_var(current_kprobe) = nullptr; }

KAPI [[nodiscard]] int register_kprobe(struct kprobe *p);
KAPI void unregister_kprobe(struct kprobe *p);
KAPI [[nodiscard]] int register_jprobe(struct jprobe *p);
KAPI void unregister_jprobe(struct jprobe *p);
KAPI void jprobe_return(void);
KAPI [[nodiscard]] int register_kretprobe(struct kretprobe *rp);
KAPI void unregister_kretprobe(struct kretprobe *rp);

// For the architecture.
KAPI struct kprobe *get_kprobe(void *addr);
KAPI void kprobes_inc_nmissed_count(struct kprobe *p);
KAPI kprobe_opcode_t *get_insn_slot(void);
KAPI void free_insn_slot(kprobe_opcode_t *slot, int dirty);
KAPI struct hlist_head *kretprobe_inst_table_head(struct task_struct *tsk);
KAPI void recycle_rp_inst(struct kretprobe_instance *ri, struct hlist_head *head);
KAPI spinlock_t kretprobe_lock;

// The architecture's half.
KAPI int arch_prepare_kprobe(struct kprobe *p);
KAPI void arch_arm_kprobe(struct kprobe *p);
KAPI void arch_disarm_kprobe(struct kprobe *p);
KAPI void arch_remove_kprobe(struct kprobe *p);
KAPI void arch_prepare_kretprobe(struct kretprobe_instance *ri, struct pt_regs *regs);
KAPI int arch_trampoline_kprobe(struct kprobe *p);
KAPI int arch_init_kprobes(void);
KAPI int setjmp_pre_handler(struct kprobe *p, struct pt_regs *regs);
KAPI int longjmp_break_handler(struct kprobe *p, struct pt_regs *regs);
KAPI int kprobe_fault_handler(struct pt_regs *regs, int trapnr);
struct notifier_block;
KAPI int kprobe_exceptions_notify(struct notifier_block *self, unsigned long val, void *data);
KAPI void kretprobe_trampoline(void);
// Called by the trampoline with its frame: the real return address.
KAPI void *trampoline_handler(struct pt_regs *regs);
// Just after jprobe_return's breakpoint.
KAPI char jprobe_return_end[];
// Whether an instruction may run in its slot with a jump back.
KAPI int can_boost(const kprobe_opcode_t *opcodes);
