// Hardware interrupts in the booted image: the gates of the external vectors,
// the 8259A masks following request_irq/free_irq, software-raised interrupts
// reaching their handlers on the hardirq stack for the host environment,
// nesting, softirqs and tasklets at interrupt exit, lines without a handler,
// and the interrupt listing.
#include <kavix/selftest.h>
#include <kavix/acpi.h>
#include <kavix/irq.h>
#include <kavix/interrupt.h>
#include <kavix/hardirq.h>
#include <kavix/kernel_stat.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/beancounter.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/desc.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/hw_irq.h>

namespace {

// What the handlers saw.
struct Seen {
	int calls;
	bool in_hardirq;
	bool on_irq_stack;
	bool host_env;
	bool host_ub;
	bool right_task;
	struct thread_info *ti;
} outer, inner;

struct SoftSeen {
	int calls;
	bool in_softirq;
	bool host_env;
	bool host_ub;
	bool off_task_stack;
} tasklet_seen;

struct task_struct *test_task;
struct thread_info *task_ti;

void look(Seen &s)
{
	s.calls++;
	s.in_hardirq = in_irq();
	s.ti = current_thread_info();
	s.on_irq_stack = s.ti != task_ti;
	s.host_env = get_exec_env() == &ve0;
	s.host_ub = get_exec_ub() == &ub0;
	s.right_task = current == test_task;
}

void tasklet_fn(unsigned long)
{
	tasklet_seen.calls++;
	tasklet_seen.in_softirq = in_softirq() && !in_irq();
	tasklet_seen.host_env = get_exec_env() == &ve0;
	tasklet_seen.host_ub = get_exec_ub() == &ub0;
	tasklet_seen.off_task_stack = current_thread_info() != task_ti;
}
DECLARE_TASKLET(test_tasklet, tasklet_fn, 0);

irqreturn_t inner_handler(int irq, void *dev)
{
	look(inner);
	return IRQ_HANDLED;
}

irqreturn_t outer_handler(int irq, void *dev)
{
	look(outer);
	tasklet_schedule(&test_tasklet);
	// A second interrupt while this one runs: handled on the same stack.
	__asm__ __volatile__("int $0x84" ::: "memory");
	return IRQ_HANDLED;
}

bool gate_points_to(unsigned int vector, const void *addr)
{
	const u32 *g = reinterpret_cast<const u32 *>(&idt_table[vector]);
	unsigned long off = (g[0] & 0xffff) | (g[1] & 0xffff0000);
	return off == reinterpret_cast<unsigned long>(addr) && ((g[1] >> 8) & 0xef) == 0x8e;
}

} // namespace

KSELFTEST(irq)
{
	test_task = current;
	task_ti = current_thread_info();
	KT_EXPECT(!irqs_disabled());

	// External vectors lead to their stubs; the system call keeps its gate.
	KT_EXPECT(gate_points_to(0x20, interrupt[0]));
	KT_EXPECT(gate_points_to(0x27, interrupt[7]));
	KT_EXPECT(gate_points_to(0x84, interrupt[100]));
	KT_EXPECT(!gate_points_to(0x80, interrupt[0x60]));

	// ISA lines are on the 8259A until the IO-APIC takes them. Its cascade
	// line is open, unless ACPI routes interrupts through an IO-APIC:
	// there line 2 is not the cascade but the timer's override.
	KT_EXPECT(irq_desc[7].chip->name && !strcmp(irq_desc[7].chip->name, "XT-PIC"));
	if (acpi_ioapic) {
		KT_EXPECT(!irq_desc[2].action);
	} else {
		KT_EXPECT(irq_desc[2].action && !strcmp(irq_desc[2].action->name, "cascade"));
		KT_EXPECT_EQ(inb(0x21) & (1 << 2), 0);
	}
	KT_EXPECT(inb(0x21) & (1 << 7));
	KT_EXPECT_EQ(inb(0xa1), 0xff);

	// Errors of the request calls.
	static int cookie;
	KT_EXPECT_EQ(request_irq(7, outer_handler, IRQF_SHARED, "selftest", nullptr), -EINVAL);
	KT_EXPECT_EQ(request_irq(NR_IRQS, outer_handler, 0, "selftest", &cookie), -EINVAL);
	KT_EXPECT_EQ(request_irq(110, outer_handler, 0, "selftest", &cookie), -ENOSYS);

	// Line 7 on the 8259A, line 100 on a software-only chip for the nested one.
	KT_EXPECT_EQ(request_irq(7, outer_handler, 0, "selftest", &cookie), 0);
	KT_EXPECT_EQ(inb(0x21) & (1 << 7), 0);
	KT_EXPECT_EQ(request_irq(7, inner_handler, 0, "other", &cookie), -EBUSY);
	set_irq_chip_and_handler_name(100, &dummy_irq_chip, handle_simple_irq, "simple");
	KT_EXPECT_EQ(request_irq(100, inner_handler, 0, "selftest-inner", &inner), 0);

	// The interrupted task acts for a container; the interrupt must not.
	static struct ve_struct guest_env;
	static struct user_beancounter guest_ub;
	struct ve_struct *env = get_exec_env();
	struct user_beancounter *ub = get_exec_ub();
	unsigned int before = kstat_this_cpu.irqs[7];
	set_exec_env(&guest_env);
	set_exec_ub(&guest_ub);
	__asm__ __volatile__("int $0x27" ::: "memory");
	bool env_back = get_exec_env() == &guest_env && get_exec_ub() == &guest_ub;
	set_exec_env(env);
	set_exec_ub(ub);

	KT_EXPECT_EQ(outer.calls, 1);
	KT_EXPECT(outer.in_hardirq);
	KT_EXPECT(outer.on_irq_stack);
	KT_EXPECT(outer.host_env && outer.host_ub);
	KT_EXPECT(outer.right_task);
	KT_EXPECT(env_back);
	KT_EXPECT_EQ(kstat_this_cpu.irqs[7], before + 1);
	KT_EXPECT_EQ(inb(0x21) & (1 << 7), 0); // unmasked again after the level flow

	KT_EXPECT_EQ(inner.calls, 1);
	KT_EXPECT(inner.in_hardirq && inner.right_task && inner.host_env);
	KT_EXPECT(inner.ti == outer.ti); // nested: the same hardirq stack

	KT_EXPECT_EQ(tasklet_seen.calls, 1);
	KT_EXPECT(tasklet_seen.in_softirq);
	KT_EXPECT(tasklet_seen.host_env && tasklet_seen.host_ub);
	KT_EXPECT(tasklet_seen.off_task_stack);
	KT_EXPECT_EQ(local_softirq_pending() & (1u << TASKLET_SOFTIRQ), 0u);
	KT_EXPECT_EQ(preempt_count(), 0);

	// The listing shows the line with its controller, flow and handler.
	char buf[1024];
	KT_EXPECT(show_interrupts(buf, sizeof(buf), 7) > 0);
	KT_EXPECT(strstr(buf, "  7: ") == buf);
	KT_EXPECT(strstr(buf, "  XT-PIC-XT        selftest\n") != nullptr);
	KT_EXPECT(show_interrupts(buf, sizeof(buf), 0) > 0);
	KT_EXPECT(strstr(buf, "           CPU0       \n") == buf);
	KT_EXPECT_EQ(show_interrupts(buf, sizeof(buf), 150), 0);
	KT_EXPECT(show_interrupts(buf, sizeof(buf), NR_IRQS) > 0);
	KT_EXPECT(strstr(buf, "NMI: ") == buf && strstr(buf, "\nMIS: ") != nullptr);

	free_irq(7, &cookie);
	KT_EXPECT(inb(0x21) & (1 << 7)); // masked again with its last handler
	KT_EXPECT(irq_desc[7].status & IRQ_DISABLED);
	free_irq(100, &inner);
	free_irq(100, &inner); // a second free only complains

	// Lines nobody set up, with the bad-interrupt handler or with none at
	// all (as probing leaves them): reported and counted, no crash.
	before = kstat_this_cpu.irqs[101];
	__asm__ __volatile__("int $0x85" ::: "memory");
	KT_EXPECT_EQ(kstat_this_cpu.irqs[101], before + 1);
	compat_irq_chip_set_default_handler(&irq_desc[102]);
	KT_EXPECT(irq_desc[102].handle_irq == nullptr);
	before = kstat_this_cpu.irqs[102];
	__asm__ __volatile__("int $0x86" ::: "memory");
	KT_EXPECT_EQ(kstat_this_cpu.irqs[102], before + 1);
	irq_desc[102].handle_irq = handle_bad_irq;
	KT_EXPECT(!irqs_disabled());
}
