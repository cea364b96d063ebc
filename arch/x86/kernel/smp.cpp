// Inter-processor interrupts: the low-level senders the APIC drivers are
// built from, the native SMP operations table, the call-function protocol
// (one call at a time, the caller's record on its stack), stopping the other
// CPUs, the reschedule and call-function vectors, and an NMI-delivered
// call-function for when normal interrupts cannot be trusted. The TLB
// shootdown is in arch/x86/mm/tlb.cpp.
#include <asm/smp.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/desc.h>
#include <asm/traps.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/bug.h>
#include <kavix/hardirq.h>
#include <kavix/errno.h>
#include <kavix/irq.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <kavix/spinlock.h>

// ---- Senders ----

static inline unsigned int prepare_ICR(unsigned int shortcut, int vector)
{
	unsigned int icr = shortcut | genapic->apic_destination_logical;
	// Vector 2 means an NMI: NMI delivery carries no vector.
	if (vector == NMI_VECTOR)
		icr |= APIC_DM_NMI;
	else
		icr |= APIC_DM_FIXED | vector;
	return icr;
}

static inline void wait_icr(int vector)
{
	if (unlikely(vector == NMI_VECTOR))
		(void)safe_apic_wait_icr_idle();
	else
		apic_wait_icr_idle();
}

KAPI void __send_IPI_shortcut(unsigned int shortcut, int vector)
{
	wait_icr(vector);
	apic_write_atomic(APIC_ICR, prepare_ICR(shortcut, vector));
}

KAPI void send_IPI_self(int vector) { __send_IPI_shortcut(APIC_DEST_SELF, vector); }

static void send_IPI_dest_field(unsigned int dest, int vector)
{
	wait_icr(vector);
	apic_write_atomic(APIC_ICR2, SET_APIC_DEST_FIELD(dest));
	apic_write_atomic(APIC_ICR, prepare_ICR(0, vector));
}

// Flat logical destination: CPU n is bit n of the destination byte.
KAPI void send_IPI_mask_bitmask(cpumask_t cpumask, int vector)
{
	unsigned long mask = cpus_addr(cpumask)[0];
	IrqSaveGuard irqs;
	WARN_ON_ONCE(mask & ~cpus_addr(cpu_online_map)[0]);
	send_IPI_dest_field(mask, vector);
}

KAPI void send_IPI_mask_sequence(cpumask_t mask, int vector)
{
	IrqSaveGuard irqs;
	for (int query_cpu = 0; query_cpu < NR_CPUS; ++query_cpu)
		if (cpu_isset(query_cpu, mask))
			send_IPI_dest_field(genapic->cpu_to_logical_apicid(query_cpu), vector);
}

// ---- Reschedule ----

static void native_smp_send_reschedule(int cpu)
{
	WARN_ON_ONCE(!cpu_online(cpu));
	genapic->send_IPI_mask(cpumask_of_cpu(cpu), RESCHEDULE_VECTOR);
}

// The way back from the interrupt checks the flag the sender set.
KAPI void smp_reschedule_interrupt(struct pt_regs *regs)
{
	ack_APIC_irq();
	irq_stat[smp_processor_id()].irq_resched_count++;
}

// ---- Call function ----

struct call_data_struct {
	void (*func)(void *info);
	void *info;
	atomic_t started;
	atomic_t finished;
	int wait;
};

static DEFINE_SPINLOCK(call_lock);
static struct call_data_struct *call_data;

// A CPU coming online marks itself online under this lock, so no call
// counts it half-way; taken and given back by different functions.
KAPI __no_lock_analysis void lock_ipi_call_lock(void) { spin_lock_irq(&call_lock); }
KAPI __no_lock_analysis void unlock_ipi_call_lock(void) { spin_unlock_irq(&call_lock); }

// call_lock held. Receivers read the record before they count themselves
// started: a caller that does not wait may return (and its record vanish)
// as soon as all have started.
static void run_call_protocol(cpumask_t targets, int cpus, void (*func)(void *), void *info, int wait)
{
	struct call_data_struct data;
	data.func = func;
	data.info = info;
	atomic_set(&data.started, 0);
	data.wait = wait;
	if (wait)
		atomic_set(&data.finished, 0);

	call_data = &data;
	smp_mb();

	cpumask_t allbutself = cpu_online_map;
	cpu_clear(smp_processor_id(), allbutself);
	if (cpus_equal(targets, allbutself))
		genapic->send_IPI_allbutself(CALL_FUNCTION_VECTOR);
	else
		genapic->send_IPI_mask(targets, CALL_FUNCTION_VECTOR);

	while (atomic_read(&data.started) != cpus)
		cpu_relax();
	if (wait)
		while (atomic_read(&data.finished) != cpus)
			cpu_relax();
}

static int native_smp_call_function_mask(cpumask_t mask, void (*func)(void *), void *info, int wait)
{
	cpumask_t allbutself = cpu_online_map;
	cpu_clear(smp_processor_id(), allbutself);
	cpus_and(mask, mask, allbutself);
	if (cpus_empty(mask))
		return 0;
	// With interrupts off the caller cannot answer another CPU's call
	// while it waits for its own: both would spin for ever. Refuse.
	if (WARN_ON_ONCE(irqs_disabled()))
		return -EDEADLK;

	SpinGuard guard(&call_lock);
	// CPUs may have gone offline before the lock was ours.
	cpus_and(mask, mask, cpu_online_map);
	int cpus = cpus_weight(mask);
	if (!cpus)
		return 0;
	run_call_protocol(mask, cpus, func, info, wait);
	return 0;
}

KAPI void smp_call_function_interrupt(struct pt_regs *regs)
{
	void (*func)(void *info) = call_data->func;
	void *info = call_data->info;
	int wait = call_data->wait;

	ack_APIC_irq();
	// The caller may free the record once it sees us started.
	mb();
	atomic_inc(&call_data->started);
	irq_enter();
	(*func)(info);
	irq_stat[smp_processor_id()].irq_call_count++;
	irq_exit();
	if (wait) {
		mb();
		atomic_inc(&call_data->finished);
	}
}

KAPI int smp_call_function_mask(cpumask_t mask, void (*func)(void *), void *info, int wait)
{
	return smp_ops.smp_call_function_mask(mask, func, info, wait);
}

KAPI int smp_call_function(void (*func)(void *info), void *info, int nonatomic, int wait)
{
	return smp_ops.smp_call_function_mask(cpu_online_map, func, info, wait);
}

KAPI int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int nonatomic, int wait)
{
	if (cpu == (int)smp_processor_id()) {
		IrqSaveGuard irqs;
		func(info);
		return 0;
	}
	return smp_ops.smp_call_function_mask(cpumask_of_cpu(cpu), func, info, wait);
}

// ---- Stopping the other CPUs ----

static void stop_this_cpu(void *dummy)
{
	local_irq_disable();
	cpu_clear(smp_processor_id(), cpu_online_map);
	disable_local_APIC();
	if (boot_cpu_data.hlt_works_ok)
		for (;;)
			halt();
	for (;;)
		cpu_relax();
}

// Also from panic: the lock may be held by a call that crashed; go on.
static void native_smp_send_stop(void)
{
	int nolock = !spin_trylock(&call_lock);
	unsigned long flags;
	local_irq_save(flags);
	cpumask_t others = cpu_online_map;
	cpu_clear(smp_processor_id(), others);
	int cpus = cpus_weight(others);
	if (cpus)
		run_call_protocol(others, cpus, stop_this_cpu, nullptr, 0);
	if (!nolock)
		spin_unlock(&call_lock);
	disable_local_APIC();
	local_irq_restore(flags);
}

// ---- NMI call function ----

struct nmi_call_data_struct {
	void (*func)(struct pt_regs *regs, void *info);
	void *info;
	atomic_t started;
	atomic_t finished;
	cpumask_t cpus_called;
	int wait;
};

static struct nmi_call_data_struct *nmi_call_data;
static DEFINE_SPINLOCK(nmi_call_lock);

static int smp_nmi_callback(struct pt_regs *regs, int cpu)
{
	void (*func)(struct pt_regs *, void *) = nmi_call_data->func;
	void *info = nmi_call_data->info;
	int wait = nmi_call_data->wait;

	ack_APIC_irq();
	// A second NMI while the first is handled: already counted.
	if (cpu_test_and_set(cpu, nmi_call_data->cpus_called))
		return 0;
	mb();
	atomic_inc(&nmi_call_data->started);
	irq_enter();
	(*func)(regs, info);
	irq_exit();
	if (wait)
		atomic_inc(&nmi_call_data->finished);
	return 0;
}

KAPI int smp_nmi_call_function(void (*func)(struct pt_regs *regs, void *info), void *info, int wait)
{
	int cpus = num_online_cpus() - 1;
	if (!cpus)
		return 0;

	struct nmi_call_data_struct data;
	data.func = func;
	data.info = info;
	data.wait = wait;
	atomic_set(&data.started, 0);
	atomic_set(&data.finished, 0);
	cpus_clear(data.cpus_called);
	cpu_set(smp_processor_id(), data.cpus_called);

	if (!spin_trylock(&nmi_call_lock))
		return -1;

	nmi_call_data = &data;
	set_nmi_ipi_callback(smp_nmi_callback);
	mb();
	genapic->send_IPI_allbutself(NMI_VECTOR);

	while (atomic_read(&data.started) != cpus)
		barrier();
	unset_nmi_ipi_callback();
	if (wait)
		while (atomic_read(&data.finished) != cpus)
			barrier();
	spin_unlock(&nmi_call_lock);
	return 0;
}

// ---- Crash paths ----

KAPI int safe_smp_processor_id(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC) || !apic_is_mapped())
		return 0;
	unsigned int apicid = genapic->get_apic_id(apic_read(APIC_ID));
	if (apicid == BAD_APICID)
		return 0;
	for (int i = 0; i < NR_CPUS; i++)
		if (x86_cpu_to_apicid[i] == apicid)
			return i;
	return 0;
}

// ---- Vectors and the operations table ----

KAPI void __init smp_intr_init(void)
{
	// The timer's fixed vector reaches interrupt 0's stub.
	set_intr_gate(FIRST_DEVICE_VECTOR, interrupt[0]);
	set_intr_gate(RESCHEDULE_VECTOR, (void *)reschedule_interrupt);
	set_intr_gate(INVALIDATE_TLB_VECTOR, (void *)invalidate_interrupt);
	set_intr_gate(CALL_FUNCTION_VECTOR, (void *)call_function_interrupt);
}

struct smp_ops smp_ops = {
	native_smp_prepare_boot_cpu,
	native_smp_prepare_cpus,
	native_cpu_up,
	native_smp_cpus_done,
	native_smp_send_stop,
	native_smp_send_reschedule,
	native_smp_call_function_mask,
};
