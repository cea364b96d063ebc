// Interrupt lines: the descriptor of each of the 224 lines, the controller
// record (irq_chip) a line is driven through, and the flow handlers that
// drive it. Handler chains and their management are in <kavix/interrupt.h>.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/cpumask.h>
#include <asm/asm-offsets.h>

// Trigger types (the low byte of a descriptor's status, and set_type's argument).
#define IRQ_TYPE_NONE 0x00
#define IRQ_TYPE_EDGE_RISING 0x01
#define IRQ_TYPE_EDGE_FALLING 0x02
#define IRQ_TYPE_EDGE_BOTH (IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING)
#define IRQ_TYPE_LEVEL_HIGH 0x04
#define IRQ_TYPE_LEVEL_LOW 0x08
#define IRQ_TYPE_SENSE_MASK 0x0f
#define IRQ_TYPE_PROBE 0x10

// Status flags of a descriptor; the architecture and drivers test these values.
#define IRQ_INPROGRESS 0x00000100
#define IRQ_DISABLED 0x00000200
#define IRQ_PENDING 0x00000400
#define IRQ_REPLAY 0x00000800
#define IRQ_AUTODETECT 0x00001000
#define IRQ_WAITING 0x00002000
#define IRQ_LEVEL 0x00004000
#define IRQ_MASKED 0x00008000
#define IRQ_PER_CPU 0x00010000
#define IRQ_NOPROBE 0x00020000
#define IRQ_NOREQUEST 0x00040000
#define IRQ_NOAUTOEN 0x00080000
#define IRQ_WAKEUP 0x00100000
#define IRQ_MOVE_PENDING 0x00200000
#define IRQ_NO_BALANCING 0x00400000

struct irq_desc;
struct irqaction;
struct msi_desc;
struct proc_dir_entry;
struct pt_regs;

typedef void (*irq_flow_handler_t)(unsigned int irq, struct irq_desc *desc);

// An interrupt controller, as the generic layer drives it. Every operation
// takes the line number. The slot order is fixed (16 words).
struct irq_chip {
	const char *name;
	unsigned int (*startup)(unsigned int irq); // nonzero: an interrupt was already pending
	void (*shutdown)(unsigned int irq);
	void (*enable)(unsigned int irq);
	void (*disable)(unsigned int irq);
	void (*ack)(unsigned int irq);
	void (*mask)(unsigned int irq);
	void (*mask_ack)(unsigned int irq);
	void (*unmask)(unsigned int irq);
	void (*eoi)(unsigned int irq);
	void (*end)(unsigned int irq);
	void (*set_affinity)(unsigned int irq, cpumask_t dest);
	int (*retrigger)(unsigned int irq); // nonzero: the controller resent it
	int (*set_type)(unsigned int irq, unsigned int flow_type);
	int (*set_wake)(unsigned int irq, unsigned int on);
	const char *type_name; // the controller family's name ("typename")
};
static_assert(sizeof(struct irq_chip) == 16 * sizeof(void *));

// One line. lock guards every field and the action chain.
struct irq_desc {
	irq_flow_handler_t handle_irq; // null: the generic __do_IRQ
	struct irq_chip *chip;
	struct msi_desc *msi_desc;
	void *handler_data;
	void *chip_data;
	struct irqaction *action;
	unsigned int status;
	unsigned int depth;	 // nested disables; 0 = enabled
	unsigned int wake_depth; // nested wake enables
	unsigned int irq_count;	 // interrupts in the current spurious-detection window
	unsigned int irqs_unhandled;
	unsigned long last_unhandled; // jiffies
	spinlock_t lock;
	cpumask_t affinity;
	unsigned int cpu;
	cpumask_t pending_mask;
	struct proc_dir_entry *dir;
	const char *name; // the flow handler's kind, for the interrupt listing
} __aligned(64);

KAPI struct irq_desc irq_desc[NR_IRQS];
KAPI struct irq_chip no_irq_chip;
KAPI struct irq_chip dummy_irq_chip;

// ---- Generic layer (kernel/irq/handle.cpp) ----
KAPI void handle_bad_irq(unsigned int irq, struct irq_desc *desc);
KAPI unsigned int __do_IRQ(unsigned int irq);
KAPI int handle_IRQ_event(unsigned int irq, struct irqaction *action);
KAPI void ack_bad_irq(unsigned int irq); // the architecture's

// Runs a line's flow handler. A line without one (cleared for the generic
// handler by a request without trigger type, or by probing) goes to __do_IRQ.
static inline void generic_handle_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_desc + irq;
	if (desc->handle_irq)
		desc->handle_irq(irq, desc);
	else
		__do_IRQ(irq);
}

// ---- Chips and flow handlers (kernel/irq/chip.cpp) ----
KAPI void irq_chip_set_defaults(struct irq_chip *chip);
KAPI int set_irq_chip(unsigned int irq, struct irq_chip *chip);
KAPI int set_irq_type(unsigned int irq, unsigned int type);
KAPI int set_irq_data(unsigned int irq, void *data);
KAPI int set_irq_chip_data(unsigned int irq, void *data);
KAPI int set_irq_msi(unsigned int irq, struct msi_desc *entry);
KAPI void __set_irq_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
KAPI void set_irq_chip_and_handler(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle);
KAPI void set_irq_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
					const char *name);
KAPI void dynamic_irq_init(unsigned int irq);
KAPI void dynamic_irq_cleanup(unsigned int irq);
KAPI void compat_irq_chip_set_default_handler(struct irq_desc *desc);

KAPI void handle_level_irq(unsigned int irq, struct irq_desc *desc);
KAPI void handle_edge_irq(unsigned int irq, struct irq_desc *desc);
KAPI void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc);
KAPI void handle_simple_irq(unsigned int irq, struct irq_desc *desc);
KAPI void handle_percpu_irq(unsigned int irq, struct irq_desc *desc);

static inline void set_irq_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__set_irq_handler(irq, handle, 0, nullptr);
}
static inline void set_irq_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__set_irq_handler(irq, handle, 1, nullptr);
}

// ---- Affinity (kernel/irq/manage.cpp) ----
KAPI int irq_can_set_affinity(unsigned int irq);
KAPI int irq_set_affinity(unsigned int irq, cpumask_t cpumask);
KAPI void set_pending_irq(unsigned int irq, cpumask_t mask);
KAPI void move_masked_irq(int irq);
KAPI void move_native_irq(int irq);
KAPI void check_irq_resend(struct irq_desc *desc, unsigned int irq);

// ---- Spurious detection and probing (kernel/irq/spurious.cpp, autoprobe.cpp) ----
KAPI int noirqdebug;
KAPI int irqfixup;
KAPI void note_interrupt(unsigned int irq, struct irq_desc *desc, int action_ret);
KAPI int noirqdebug_setup(char *str);
KAPI void set_irq_noprobe(unsigned int irq);
KAPI void set_irq_probe(unsigned int irq);

// ---- The irq directory of /proc (kernel/irq/proc.cpp) ----
KAPI int no_irq_affinity;
KAPI void register_irq_proc(unsigned int irq);
KAPI void register_handler_proc(unsigned int irq, struct irqaction *action);
KAPI void unregister_handler_proc(unsigned int irq, struct irqaction *action);

// ---- Architecture (arch/x86/kernel/irq.cpp, i8259.cpp) ----
KAPI unsigned int do_IRQ(struct pt_regs *regs);
KAPI void irq_ctx_init(int cpu);
KAPI void irq_ctx_exit(int cpu);
KAPI void fixup_irqs(cpumask_t map);
// The frame of the interrupt this CPU is handling (null outside one).
KAPI struct pt_regs *get_irq_regs(void);
KAPI struct pt_regs *set_irq_regs(struct pt_regs *new_regs);
