// Start-up as a quelvo guest: quelvo_entry has told the host where the shared
// page is and runs this on the host's page tables, before start_kernel. The
// operation tables take the guest's routines; interrupts, time, memory and
// the console come from the host.
#include <asm/quelvo.h>
#include <asm/sections.h>
#include <asm/bug.h>
#include <asm/desc.h>
#include <asm/apic.h>
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/hw_irq.h>
#include <asm/mce.h>
#include <asm/paravirt.h>
#include <asm/tsc.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <asm/irqflags.h>
#include <kavix/acpi.h>
#include <kavix/bitops.h>
#include <kavix/clockchips.h>
#include <kavix/clocksource.h>
#include <kavix/console.h>
#include <kavix/init.h>
#include <kavix/interrupt.h>
#include <kavix/irq.h>
#include <kavix/kernel.h>
#include <kavix/notifier.h>
#include <kavix/printk.h>
#include <kavix/reboot.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/tty.h>

namespace {

// ---- Memory ----

int quelvo_crash(struct notifier_block *, unsigned long, void *message)
{
	// The chain hands over the panic text as a virtual address; the host is given its physical
	// address, so the text must lie in directly mapped memory.
	quelvo_hcall(QUELVO_HCALL_CRASH, __pa(message), 0, 0);
	return NOTIFY_DONE;
}

struct notifier_block quelvo_panic_notifier = {.notifier_call = quelvo_crash, .next = nullptr, .priority = 0};

// setup_arch reaches this through pv_init_ops, in place of the firmware map. Only entry 0 of the
// parameter page is used; the returned name merely labels the printed map.
char *quelvo_memory_setup(void)
{
	// Registered before the early options and setup_memory run, so a panic over an unusable memory
	// map already reaches the host.
	atomic_notifier_chain_register(&panic_notifier_list, &quelvo_panic_notifier);
	e820.nr_map = 0;
	add_memory_region(boot_params.e820_map[0].addr, boot_params.e820_map[0].size, boot_params.e820_map[0].type);
	return (char *)"QUELVO";
}

// ---- Interrupts ----

void quelvo_mask_irq(unsigned int irq) { set_bit((int)irq, (unsigned long *)&quelvo_data.blocked_interrupts); }
// A set bit blocks its line, a clear bit lets it through. Both routines change only the shared
// page and make no hypercall.
void quelvo_unmask_irq(unsigned int irq) { clear_bit((int)irq, (unsigned long *)&quelvo_data.blocked_interrupts); }

struct irq_chip quelvo_irq_controller = {
	.name = "quelvo",
	.startup = nullptr,
	.shutdown = nullptr,
	.enable = nullptr,
	.disable = nullptr,
	.ack = nullptr,
	.mask = quelvo_mask_irq,
	.mask_ack = quelvo_mask_irq,
	.unmask = quelvo_unmask_irq,
	.eoi = nullptr,
	.end = nullptr,
	.set_affinity = nullptr,
	.retrigger = nullptr,
	.set_type = nullptr,
	.set_wake = nullptr,
	.type_name = nullptr,
};

void quelvo_init_IRQ(void)
{
	// Line n gets vector FIRST_EXTERNAL_VECTOR + n and the stub interrupt[n], so the two tables
	// must keep the same order.
	for (unsigned int line = 0; line < QUELVO_IRQS; line++) {
		set_intr_gate(FIRST_EXTERNAL_VECTOR + line, interrupt[line]);
		set_irq_chip_and_handler_name(line, &quelvo_irq_controller, handle_level_irq, "level");
	}
	irq_ctx_init(0);
}

// ---- Time ----

struct clock_event_device quelvo_clockevent = {
	.name = "quelvo",
	.features = CLOCK_EVT_FEAT_ONESHOT,
	.max_delta_ns = 0xffffffff,
	.min_delta_ns = 100,
	.mult = 1,
	.shift = 0,
	.rating = 0x7fffffff,
	.irq = 0,
	.cpumask = CPU_MASK_NONE,
	.set_next_event = quelvo_clockevent_set_next_event,
	.set_mode = quelvo_clockevent_set_mode,
	.event_handler = nullptr,
	.broadcast = nullptr,
	.list = {},
	.mode = CLOCK_EVT_MODE_UNUSED,
	.next_event = {},
};

irqreturn_t quelvo_time_irq(int, void *)
{
	unsigned long flags;
	local_irq_save(flags);
	// The action is installed before the clock-event device is registered, so an interrupt in
	// between finds no event handler and is just acknowledged.
	if (quelvo_clockevent.event_handler)
		quelvo_clockevent.event_handler(&quelvo_clockevent);
	local_irq_restore(flags);
	return IRQ_HANDLED;
}

struct irqaction quelvo_timer_action = {
	.handler = quelvo_time_irq,
	.flags = IRQF_DISABLED | IRQF_NOBALANCING,
	.mask = CPU_MASK_NONE,
	.name = "timer",
	.dev_id = nullptr,
	.next = nullptr,
	.irq = 0,
};

void quelvo_time_init(void)
{
	// Line 0 has the quelvo chip and no handler yet.
	(void)setup_irq(0, &quelvo_timer_action);
	// One TSC cycle lasts 1000000 / tsc_khz nanoseconds, scaled here by 2^22; adding half the
	// divisor rounds to nearest. At 2000000 kHz mult becomes 2097152, or 0.5 ns per cycle. With
	// tsc_khz zero, quelvo_clock_read already returns nanoseconds and the initial mult of 2^22
	// keeps them unchanged.
	if (quelvo_data.tsc_khz)
		quelvo_clock.mult = (u32)((1000000ULL * (1ULL << 22) + quelvo_data.tsc_khz / 2) / quelvo_data.tsc_khz);
	// quelvo_sched_clock subtracts this base, so it has to be read before that routine goes into
	// the table; scheduler time then starts near zero.
	quelvo_clock_base = quelvo_clock_read();
	// Cannot fail: the only clock source of this name.
	(void)clocksource_register(&quelvo_clock);
	pv_time_ops.sched_clock = quelvo_sched_clock;
	sched_clock_changed();
	quelvo_clockevent.cpumask = cpumask_of_cpu(0);
	// The device's mult of 1 and shift of 0 leave a delta in nanoseconds, the unit
	// quelvo_clockevent_set_next_event compares with its minimum and passes to the host.
	clockevents_register_device(&quelvo_clockevent);
	quelvo_unmask_irq(0);
}

// ---- Console ----

// Boot messages through the host's notify call, 16 characters at a time.
// Stand-in until the hypervisor-console driver and its virtio back-end
// arrive with the device bus: the same output as terminal "hvc0" (major
// 229), write-only, so that /dev/console reaches the host as well.
void quelvo_console_write(struct console *, const char *text, unsigned count)
{
	// A count of 40 goes out as 16, 16 and 8; a count of zero makes no hypercall. Each piece sits
	// in a stack buffer of early_put_chars, which is why it goes by a direct hypercall and not
	// through the ring.
	while (count) {
		int n = early_put_chars(0, text, (int)count);
		text += n;
		count -= (unsigned)n;
	}
}

// Null until quelvo_tty_init has registered the driver; quelvo_console_device hands out that null
// until then.
struct tty_driver *quelvo_tty_driver;

struct tty_driver *quelvo_console_device(struct console *, int *index)
{
	*index = 0;
	return quelvo_tty_driver;
}

struct console quelvo_early_console = {
	.name = "hvc",
	.write = quelvo_console_write,
	.read = nullptr,
	.device = quelvo_console_device,
	.unblank = nullptr,
	.setup = nullptr,
	.early_setup = nullptr,
	.flags = CONSOLE_REPLAY_LOG | CONSOLE_ANY_CPU,
	.index = 0,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

int quelvo_tty_open(struct tty_struct *, struct file *) { return 0; }
void quelvo_tty_close(struct tty_struct *, struct file *) {}

// The text has gone to the host by the time this returns, so the full count is reported and
// nothing stays queued. That is why the room below is a constant and the buffered count is zero.
int quelvo_tty_write(struct tty_struct *, const unsigned char *buf, int count)
{
	quelvo_console_write(nullptr, (const char *)buf, (unsigned)count);
	return count;
}

int quelvo_tty_write_room(struct tty_struct *) { return 4096; }
int quelvo_tty_chars_in_buffer(struct tty_struct *) { return 0; }

const struct tty_operations quelvo_tty_ops = {
	.open = quelvo_tty_open,
	.close = quelvo_tty_close,
	.write = quelvo_tty_write,
	.write_room = quelvo_tty_write_room,
	.chars_in_buffer = quelvo_tty_chars_in_buffer,
};

int __init quelvo_tty_init(void)
{
	// The initcall also runs when this kernel is not a quelvo guest. Only quelvo_fill_tables sets
	// this name, so elsewhere the driver is skipped and success returned.
	if (strcmp(pv_info.name, "quelvo"))
		return 0;
	struct tty_driver *d = alloc_tty_driver(1);
	if (!d)
		return -ENOMEM;
	d->owner = nullptr;
	d->driver_name = "hvc";
	d->name = "hvc";
	d->major = 229;
	d->minor_start = 0;
	d->type = TTY_DRIVER_TYPE_SYSTEM;
	d->init_termios = tty_std_termios;
	d->flags = TTY_DRIVER_REAL_RAW;
	tty_set_operations(d, &quelvo_tty_ops);
	int err = tty_register_driver(d);
	if (err) {
		// A driver that failed to register still holds its allocation, which is released here.
		put_tty_driver(d);
		return err;
	}
	// Published only after registration succeeded, so the console never hands out a half-built
	// driver.
	quelvo_tty_driver = d;
	return 0;
}
device_initcall(quelvo_tty_init);

// native_machine_power_off calls this through pm_power_off after machine_shutdown. It uses the
// same hypercall as a panic, with a fixed text as the reason.
void quelvo_power_off(void)
{
	static char message[] = "Power down";
	quelvo_hcall(QUELVO_HCALL_CRASH, __pa(message), 0, 0);
}

// Entries not assigned here keep the values they had. sched_clock is left to quelvo_time_init,
// because its base has not been read yet.
void quelvo_fill_tables(void)
{
	pv_info.name = "quelvo";
	// Matches the privilege level in the stack selector that quelvo_load_esp0 passes, __KERNEL_DS
	// | 1.
	pv_info.kernel_rpl = 1;
	pv_info.paravirt_enabled = 1;

	// Copies the short interrupt-flag routines straight into call sites they fit, and leaves other
	// sites to the default patcher.
	pv_init_ops.patch = quelvo_patch;
	pv_init_ops.memory_setup = quelvo_memory_setup;

	pv_time_ops.time_init = quelvo_time_init;
	pv_time_ops.get_wallclock = quelvo_get_wallclock;

	pv_cpu_ops.set_debugreg = quelvo_set_debugreg;
	pv_cpu_ops.clts = quelvo_clts;
	pv_cpu_ops.read_cr0 = quelvo_read_cr0;
	pv_cpu_ops.write_cr0 = quelvo_write_cr0;
	pv_cpu_ops.read_cr4 = quelvo_read_cr4;
	pv_cpu_ops.write_cr4 = quelvo_write_cr4;
	pv_cpu_ops.load_tr_desc = quelvo_load_tr_desc;
	pv_cpu_ops.load_gdt = quelvo_load_gdt;
	pv_cpu_ops.load_idt = quelvo_load_idt;
	pv_cpu_ops.set_ldt = quelvo_set_ldt;
	pv_cpu_ops.load_tls = quelvo_load_tls;
	pv_cpu_ops.write_gdt_entry = quelvo_write_gdt_entry;
	pv_cpu_ops.write_idt_entry = quelvo_write_idt_entry;
	pv_cpu_ops.load_esp0 = quelvo_load_esp0;
	pv_cpu_ops.wbinvd = quelvo_wbinvd;
	pv_cpu_ops.cpuid = quelvo_cpuid;
	pv_cpu_ops.iret = quelvo_iret;
	// Entering lazy mode is what makes quelvo_lazy_hcall queue its calls. The leave routine ends
	// whichever mode is current and then has the host flush, so the processor and MMU tables can
	// share it.
	pv_cpu_ops.lazy_mode.enter = paravirt_enter_lazy_cpu;
	pv_cpu_ops.lazy_mode.leave = quelvo_leave_lazy_mode;

	pv_irq_ops.init_IRQ = quelvo_init_IRQ;
	pv_irq_ops.save_fl = quelvo_save_fl;
	pv_irq_ops.restore_fl = quelvo_restore_fl;
	pv_irq_ops.irq_disable = quelvo_irq_disable;
	pv_irq_ops.irq_enable = quelvo_irq_enable;
	pv_irq_ops.safe_halt = quelvo_safe_halt;

	pv_apic_ops.apic_write = quelvo_apic_write;
	pv_apic_ops.apic_write_atomic = quelvo_apic_write;
	pv_apic_ops.apic_read = quelvo_apic_read;

	pv_mmu_ops.read_cr2 = quelvo_read_cr2;
	pv_mmu_ops.read_cr3 = quelvo_read_cr3;
	pv_mmu_ops.write_cr3 = quelvo_write_cr3;
	pv_mmu_ops.flush_tlb_user = quelvo_flush_tlb_user;
	pv_mmu_ops.flush_tlb_kernel = quelvo_flush_tlb_kernel;
	pv_mmu_ops.flush_tlb_single = quelvo_flush_tlb_single;
	pv_mmu_ops.set_pte = quelvo_set_pte;
	pv_mmu_ops.set_pte_at = quelvo_set_pte_at;
	pv_mmu_ops.set_pmd = quelvo_set_pmd;
	pv_mmu_ops.lazy_mode.enter = paravirt_enter_lazy_mmu;
	pv_mmu_ops.lazy_mode.leave = quelvo_leave_lazy_mode;
}

} // namespace

void quelvo_init(void)
{
	// Has to come first: the processor detection below executes CPUID through these tables.
	quelvo_fill_tables();

	// No boot page tables: the kernel's own start at the first free frame.
	init_pg_tables_end = __pa(pg0);
	loadsegment(fs, __KERNEL_DS);
	// Moves the fixed mappings down by the amount the host asks for at the top of the address
	// space, so it must precede any use of them.
	reserve_top_address(quelvo_data.reserve_mem);
	(void)paravirt_disable_iospace();

	cpu_detect(&new_cpu_data);
	// Goes through quelvo_cpuid, so the word holds only features the guest may use: at most
	// 0x0780a101, the leaf 1 mask plus global pages. setup_arch later copies new_cpu_data to
	// boot_cpu_data.
	new_cpu_data.x86_capability[0] = cpuid_edx(1);
	new_cpu_data.hard_math = 1;

	// These are set before start_kernel because setup_arch calls the ACPI table code, which must
	// find it disabled.
	mce_disabled = 1;
	acpi_disabled = 1;
	acpi_ht = 0;

	// The preference is recorded before the console registers, so that registration can match it
	// and make hvc0 the console behind /dev/console.
	add_preferred_console((char *)"hvc", 0, nullptr);
	register_console(&quelvo_early_console);
	// While this pointer is null, native_machine_power_off does nothing.
	pm_power_off = quelvo_power_off;

	start_kernel();
}
