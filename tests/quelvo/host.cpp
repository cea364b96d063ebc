// A small quelvo hypervisor for the boot tests: it loads the kernel (the
// first multiboot module) and its initrd (the second), runs the kernel at
// privilege level 1 and serves its hypercalls. The guest's page tables are
// used as they are, with the host's own 4 MB put at the top of each; the
// host's local-APIC timer is the guest's clock event; traps and interrupts
// are reflected into the guest's handlers by the shared page's rules.
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;

extern "C" {
void host_main(u32 magic, u32 mbinfo);
void host_trap(struct frame *f);
void host_enter_guest(u32 eip, u32 esp, u32 esi);
extern const u32 host_stubs[256];
extern u32 host_pgdir[1024], host_pt[1024];
extern char host_stack_top[];
void *memcpy(void *d, const void *s, size_t n);
void *memset(void *d, int c, size_t n);
}

#define HOST_VIRT 0xffc00000u
#define HOST_PHYS 0x08000000u
#define PA(x) ((u32)(uintptr_t)(x) - HOST_VIRT + HOST_PHYS)
#define GUEST_TOP (HOST_PHYS - 0x400000)
#define PAGE_OFFSET 0xc0000000u
// Between the guest's memory and the host, reached at their own addresses.
#define BOOT_PGDIR GUEST_TOP // the guest copies its first entries from it
#define BOOT_PAGE (GUEST_TOP + 0x1000)
#define BOOT_CMDLINE (GUEST_TOP + 0x2000)
#define BOOT_STACK (GUEST_TOP + 0x4000)
#define LAPIC 0xfffff000u
#define TIMER_VECTOR 0xf0
#define SPURIOUS_VECTOR 0xff
#define RETRY_NS 20000u // an interrupt the guest cannot take yet is offered again after this

struct frame {
	u32 edi, esi, ebp, esp0, ebx, edx, ecx, eax;
	u32 gs, fs, es, ds;
	u32 vector, err;
	u32 eip, cs, eflags, esp, ss;
};

// The shared page, as the guest lays it out.
struct shared {
	u32 irq_enabled, blocked_interrupts, cr2, time_sec, time_nsec;
	u8 hcall_status[64];
	struct {
		u32 eax, ebx, ecx, edx;
	} hcalls[64];
	u32 reserve_mem, tsc_khz, pgdir, noirq_start, noirq_end, kernel_address, syscall_vec;
};
static_assert(sizeof(shared) == 1136);

struct tss {
	u32 link, esp0, ss0, esp1, ss1, esp2, ss2, cr3, eip, eflags, regs[8], es, cs, ss, ds, fs, gs, ldt;
	u16 trap, iomap;
};

namespace {

// ---- Basics ----

inline void outb(u16 port, u8 v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
inline u64 rdtsc()
{
	u32 lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((u64)hi << 32) | lo;
}
inline u32 read_cr(int n)
{
	u32 v = 0;
	if (n == 0)
		asm volatile("movl %%cr0, %0" : "=r"(v));
	else if (n == 2)
		asm volatile("movl %%cr2, %0" : "=r"(v));
	else if (n == 3)
		asm volatile("movl %%cr3, %0" : "=r"(v));
	else
		asm volatile("movl %%cr4, %0" : "=r"(v));
	return v;
}
inline void write_cr0(u32 v) { asm volatile("movl %0, %%cr0" ::"r"(v) : "memory"); }
inline void write_cr3(u32 v) { asm volatile("movl %0, %%cr3" ::"r"(v) : "memory"); }
inline void write_cr4(u32 v) { asm volatile("movl %0, %%cr4" ::"r"(v) : "memory"); }
inline volatile u32 &lapic(u32 reg) { return *(volatile u32 *)(LAPIC + reg); }

void putc(char c)
{
	for (int i = 0; i < 100000 && !(inb(0x3fd) & 0x20); i++)
		;
	outb(0x3f8, (u8)c);
}
void puts(const char *s)
{
	while (*s)
		putc(*s++);
}
void puthex(u32 v)
{
	puts("0x");
	for (int i = 28; i >= 0; i -= 4)
		putc("0123456789abcdef"[(v >> i) & 15]);
}
void putdec(u32 v)
{
	char b[12];
	int n = 0;
	do
		b[n++] = (char)('0' + v % 10);
	while (v /= 10);
	while (n)
		putc(b[--n]);
}

// Leaves QEMU: with no interrupt table a trap is a triple fault, which
// -no-reboot turns into an exit.
[[noreturn]] void host_stop()
{
	struct __attribute__((packed)) {
		u16 limit;
		u32 base;
	} none = {0, 0};
	asm volatile("lidt %0; int3" ::"m"(none));
	for (;;)
		asm volatile("cli; hlt");
}

[[noreturn]] void fatal(const char *what, u32 value)
{
	puts("quelvo host: ");
	puts(what);
	puts(" ");
	puthex(value);
	puts("\n");
	host_stop();
}

// ---- Host state ----

u64 gdt[32];
u64 idt[256];
tss host_tss;
u32 guest_idt[256][2]; // the guest's gates, as it gave them
shared *data;          // at its kernel address once the guest has mapped itself
u32 data_pa;
bool data_mapped;
unsigned ring_next;
u32 pending;     // interrupt lines raised and not yet delivered
bool event_armed; // the guest's clock event is programmed
u64 tsc_start;
u32 tsc_khz, wall_start;
const frame *entered; // the guest's frame of the entry being served

template <typename T> T *guest_phys(u32 pa) { return (T *)(uintptr_t)(pa + PAGE_OFFSET); }

u64 segment(u32 base, u32 limit, u32 access, u32 flags)
{
	return (limit & 0xffff) | ((u64)(base & 0xffffff) << 16) | ((u64)access << 40) |
	       ((u64)((limit >> 16) & 0xf) << 48) | ((u64)flags << 52) | ((u64)(base >> 24) << 56);
}

void set_host_gate(int v, int dpl)
{
	u32 a = host_stubs[v];
	idt[v] = (a & 0xffff) | (0x08u << 16) | ((u64)(0x8e00 | (dpl << 13)) << 32) | ((u64)(a >> 16) << 48);
}

// ---- Time ----

u32 cmos(u8 reg)
{
	outb(0x70, reg);
	u8 v = inb(0x71);
	return (v & 15) + (v >> 4) * 10;
}

u32 read_rtc()
{
	u32 s = cmos(0), m = cmos(2), h = cmos(4), d = cmos(7), mo = cmos(8), y = cmos(9) + 2000;
	// Days since 1970 by the civil calendar, March-based years.
	if (mo <= 2) {
		y--;
		mo += 12;
	}
	u32 days = 365 * y + y / 4 - y / 100 + y / 400 + (153 * (mo - 3) + 2) / 5 + d - 719469;
	return ((days * 24 + h) * 60 + m) * 60 + s;
}

u32 calibrate_tsc()
{
	// PIT channel 2, gated, counting 10 ms.
	outb(0x61, (u8)((inb(0x61) & ~0x02) | 0x01));
	outb(0x43, 0xb0);
	outb(0x42, 11932 & 0xff);
	outb(0x42, 11932 >> 8);
	u64 t0 = rdtsc();
	while (!(inb(0x61) & 0x20))
		;
	return (u32)((rdtsc() - t0) / 10);
}

void update_time()
{
	u64 ns = (rdtsc() - tsc_start) * 1000000ull / tsc_khz;
	data->time_sec = wall_start + (u32)(ns / 1000000000ull);
	data->time_nsec = (u32)(ns % 1000000000ull);
}

void arm_timer(u32 ns) { lapic(0x380) = ns; } // the APIC timer counts nanoseconds at divide 1

// ---- Reflection ----

void push(u32 &sp, u32 v)
{
	sp -= 4;
	*(u32 *)(uintptr_t)sp = v;
}

void reflect(frame *f, u32 vector, bool with_error)
{
	u32 lo = guest_idt[vector][0], hi = guest_idt[vector][1];
	if (!(hi & 0x8000)) {
		puts("quelvo host: guest trap without a handler at ");
		puthex(f->eip);
		fatal("vector", vector);
	}
	u32 eflags = (f->eflags & ~0x200u) | (data->irq_enabled & 0x200);
	u32 sp, ss;
	if ((f->cs & 3) == 1) {
		sp = f->esp;
		ss = f->ss;
	} else {
		sp = host_tss.esp1;
		ss = host_tss.ss1;
		push(sp, f->ss);
		push(sp, f->esp);
	}
	push(sp, eflags);
	push(sp, f->cs);
	push(sp, f->eip);
	if (with_error)
		push(sp, f->err);
	f->esp = sp;
	f->ss = ss;
	f->cs = (lo >> 16) | 1;
	f->eip = (lo & 0xffff) | (hi & 0xffff0000);
	f->eflags &= ~0x00054100u; // TF, NT, RF and VM go, as the hardware would
	if (((hi >> 8) & 0x1f) == 0xe)
		data->irq_enabled = 0;
}

bool can_interrupt(const frame *f)
{
	if (!(data->irq_enabled & 0x200))
		return false;
	return (f->cs & 3) != 1 || f->eip < data->noirq_start || f->eip >= data->noirq_end;
}

void deliver_interrupts(frame *f)
{
	if (!pending)
		return;
	// The guest unblocks its lines and turns interrupts on by writing
	// memory, never by a call: a line it cannot take now is offered again
	// after a while, or an event that came inside its handler is lost.
	u32 ready = pending & ~data->blocked_interrupts;
	if (!ready || !can_interrupt(f)) {
		if (!event_armed)
			arm_timer(RETRY_NS);
		return;
	}
	int line = __builtin_ctz(ready);
	pending &= ~(1u << line);
	reflect(f, 0x20 + (u32)line, false);
}

// ---- Hypercalls ----

void load_guest_gdt(const u64 *from, int first, int count)
{
	for (int i = first; i < first + count; i++) {
		u64 d = from[i - first];
		// Kernel segments are the guest's at its privilege level.
		if ((d & (1ull << 44)) && ((d >> 45) & 3) == 0)
			d |= 1ull << 45;
		gdt[i] = d;
	}
	gdt[1] = segment(0, 0xfffff, 0x9a, 0xc);
	gdt[2] = segment(0, 0xfffff, 0x92, 0xc);
	gdt[16] = segment((u32)(uintptr_t)&host_tss, sizeof(tss) - 1, 0x8b, 0);
}

void set_guest_gate(u32 n, u32 lo, u32 hi)
{
	if (n > 255)
		return;
	guest_idt[n][0] = lo;
	guest_idt[n][1] = hi;
	if (n == 0x1f || n == TIMER_VECTOR || n == SPURIOUS_VECTOR)
		return;
	int dpl = (int)((hi >> 13) & 3);
	// System calls go straight to the guest: a trap gate at its level.
	if (n == data->syscall_vec && (hi & 0x8000) && ((hi >> 8) & 0x1f) == 0xf) {
		idt[n] = lo | ((u64)hi << 32);
		return;
	}
	set_host_gate((int)n, (hi & 0x8000) ? dpl : 0);
}

void flush_all()
{
	u32 cr4 = read_cr(4);
	write_cr4(cr4 & ~0x80u);
	write_cr4(cr4);
}

void hypercall(u32 call, u32 a1, u32 a2, u32 a3);

void run_ring()
{
	while (data->hcall_status[ring_next] == 0) {
		auto &c = data->hcalls[ring_next];
		hypercall(c.eax, c.edx, c.ebx, c.ecx);
		data->hcall_status[ring_next] = 0xff;
		ring_next = (ring_next + 1) % 64;
	}
}

void hypercall(u32 call, u32 a1, u32 a2, u32 a3)
{
	switch (call) {
	case 0: // the ring, run before every call
		break;
	case 2: {
		const char *m = guest_phys<const char>(a1);
		puts("quelvo host: guest stops: ");
		for (int i = 0; i < 200 && m[i]; i++)
			putc(m[i]);
		puts("\n");
		host_stop();
	}
	case 3:
		if (a2 != 32)
			fatal("GDT of entries", a2);
		load_guest_gdt(guest_phys<const u64>(a1), 0, 32);
		break;
	case 4:
		guest_phys<u32>(a1)[1023] = PA(host_pt) | 3;
		write_cr3(a1);
		break;
	case 5:
		if (a1)
			flush_all();
		else
			write_cr3(read_cr(3));
		break;
	case 6:
		set_guest_gate(a1, a2, a3);
		break;
	case 7:
		host_tss.ss1 = a1;
		host_tss.esp1 = a2;
		break;
	case 8:
		write_cr0(a1 & 8 ? read_cr(0) | 8 : read_cr(0) & ~8u);
		break;
	case 9:
		event_armed = a1 != 0;
		arm_timer(a1);
		break;
	case 10:
		// A halt with interrupts off would never end: like sti; hlt, it
		// turns them on and returns into the interrupt that woke it.
		data->irq_enabled = 0x200;
		while (!(pending & ~data->blocked_interrupts))
			asm volatile("sti; hlt; cli" ::: "memory");
		break;
	case 14:
		asm volatile("invlpg (%0)" ::"r"(a2) : "memory");
		break;
	case 15:
		flush_all();
		break;
	case 16:
		load_guest_gdt(guest_phys<const u64>(a1), 6, 3);
		break;
	case 17: {
		const char *m = guest_phys<const char>(a1);
		for (int i = 0; i < 16 && m[i]; i++)
			putc(m[i]);
		break;
	}
	default:
		fatal("unknown hypercall", call);
	}
}

// Port I/O of the kernel's that nothing claimed: reads see no device,
// writes go nowhere.
bool emulate_io(frame *f)
{
	const u8 *p = (const u8 *)(uintptr_t)f->eip;
	unsigned len = 0;
	bool wide = false;
	if (p[len] == 0x66) {
		wide = true;
		len++;
	}
	u8 op = p[len++];
	if (op >= 0xe4 && op <= 0xe7)
		len++;
	else if (op < 0xec || op > 0xef)
		return false;
	if (op == 0xe4 || op == 0xec)
		f->eax |= 0xff;
	else if (op == 0xe5 || op == 0xed)
		f->eax = wide ? f->eax | 0xffff : 0xffffffff;
	f->eip += len;
	return true;
}

} // namespace

// ---- Entries ----

void host_trap(frame *f)
{
	if ((f->cs & 3) == 0) {
		// Only the timer may interrupt the host, in its halt.
		if (f->vector == TIMER_VECTOR) {
			lapic(0xb0) = 0;
			if (event_armed) {
				pending |= 1;
				event_armed = false;
			}
			return;
		}
		if (f->vector == SPURIOUS_VECTOR)
			return;
		puts("quelvo host: fault in the host at ");
		puthex(f->eip);
		puts(" cr2 ");
		puthex(read_cr(2));
		puts(" error ");
		puthex(f->err);
		if (entered) {
			puts(" serving vector ");
			puthex(entered->vector);
			puts(" from ");
			puthex(entered->eip);
			puts(" eax ");
			puthex(entered->eax);
		}
		puts("\n");
		fatal("vector", f->vector);
	}
	entered = f;
	if (!data_mapped && data_pa) {
		data = guest_phys<shared>(data_pa);
		data_mapped = true;
	}
	if (data_mapped)
		update_time();

	switch (f->vector) {
	case 0x1f:
		if (f->eax == 1) {
			data_pa = f->edx;
			data = (shared *)(uintptr_t)data_pa;
			data->reserve_mem = 4u << 20;
			data->tsc_khz = tsc_khz;
			data->pgdir = BOOT_PGDIR;
			update_time();
			break;
		}
		// Queued calls first: they were made before this one.
		run_ring();
		hypercall(f->eax, f->edx, f->ebx, f->ecx);
		break;
	case TIMER_VECTOR:
		lapic(0xb0) = 0;
		if (event_armed) {
			pending |= 1;
			event_armed = false;
		}
		break;
	case SPURIOUS_VECTOR:
		break;
	case 13:
		if ((f->cs & 3) == 1 && emulate_io(f))
			break;
		reflect(f, 13, true);
		break;
	case 14:
		data->cr2 = read_cr(2);
		reflect(f, 14, true);
		break;
	case 8:
	case 10:
	case 11:
	case 12:
	case 17:
		reflect(f, f->vector, true);
		break;
	default:
		if (f->vector < 32 || (guest_idt[f->vector][1] & 0x8000))
			reflect(f, f->vector, false);
		break;
	}
	if (data)
		deliver_interrupts(f);
}

struct elf_header {
	u8 ident[16];
	u16 type, machine;
	u32 version, entry, phoff, shoff, flags;
	u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_phdr {
	u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct elf_shdr {
	u32 name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
struct elf_sym {
	u32 name, value, size;
	u8 info, other;
	u16 shndx;
};

namespace {

void pci_write8(u8 reg, u8 v)
{
	asm volatile("outl %0, %1" ::"a"(0x80000000u | (reg & 0xfc)), "Nd"((u16)0xcf8));
	outb((u16)(0xcfc + (reg & 3)), v);
}

// The guest's memory starts at 0, as a quelvo guest's does: the chipset's
// legacy windows (the VGA area, the BIOS shadow) become plain RAM, which the
// guest then must find it can write.
void open_low_memory()
{
	pci_write8(0x59, 0x30);
	for (u8 r = 0x5a; r <= 0x5f; r++)
		pci_write8(r, 0x33);
	pci_write8(0x72, 0x4a);
	for (u32 a = 0xa0000; a < 0x100000; a += 0x1000) {
		volatile u32 *p = (volatile u32 *)(uintptr_t)a;
		u32 old = *p;
		*p = ~old;
		bool ram = *p == ~old;
		*p = old;
		if (!ram)
			fatal("no RAM below 1 MB at", a);
	}
	// No firmware of its own either.
	memset((void *)0, 0, 0x100000);
}

// Loads the kernel's segments at their physical addresses and finds its
// 32-bit entry, which the boot protocol starts at.
u32 load_kernel(const u8 *image)
{
	const elf_header *eh = (const elf_header *)image;
	if (eh->ident[0] != 0x7f || eh->ident[1] != 'E')
		fatal("the first module is not an ELF image", 0);
	for (int i = 0; i < eh->phnum; i++) {
		const elf_phdr *ph = (const elf_phdr *)(image + eh->phoff + i * eh->phentsize);
		if (ph->type != 1)
			continue;
		memcpy((void *)(uintptr_t)ph->paddr, image + ph->offset, ph->filesz);
		memset((void *)(uintptr_t)(ph->paddr + ph->filesz), 0, ph->memsz - ph->filesz);
	}
	const elf_shdr *sh = (const elf_shdr *)(image + eh->shoff);
	for (int i = 0; i < eh->shnum; i++) {
		if (sh[i].type != 2) // the symbol table
			continue;
		const char *names = (const char *)image + sh[sh[i].link].offset;
		const elf_sym *sym = (const elf_sym *)(image + sh[i].offset);
		for (u32 j = 0; j < sh[i].size / sizeof(elf_sym); j++) {
			const char *n = names + sym[j].name;
			const char want[] = "startup_32";
			unsigned k = 0;
			while (k < sizeof(want) && n[k] == want[k])
				k++;
			if (k == sizeof(want))
				return sym[j].value - PAGE_OFFSET;
		}
	}
	fatal("no startup_32 in the kernel image", 0);
}

} // namespace

void host_main(u32 magic, u32 mbinfo)
{
	outb(0x3fb, 0x80);
	outb(0x3f8, 1);
	outb(0x3f9, 0);
	outb(0x3fb, 3);
	const u32 *mb = (const u32 *)(uintptr_t)mbinfo;
	if (magic != 0x2badb002 || !(mb[0] & 8) || mb[5] < 1)
		fatal("started without the kernel as a module", magic);
	// The loader's records may lie in the low memory the guest gets.
	const u32 *mod = (const u32 *)(uintptr_t)mb[6];
	u32 nmods = mb[5], kernel = mod[0], initrd = nmods >= 2 ? mod[4] : 0, initrd_end = nmods >= 2 ? mod[5] : 0;

	// The processor's own state first: the guest takes it from here.
	u32 a, b, c, d;
	asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1));
	if (d & (1u << 24))
		write_cr4(read_cr(4) | 0x200 | ((d & (1u << 25)) ? 0x400 : 0));
	load_guest_gdt(gdt, 0, 0);
	gdt[12] = segment(0, 0xfffff, 0xba, 0xc);
	gdt[13] = segment(0, 0xfffff, 0xb2, 0xc);
	gdt[14] = segment(0, 0xfffff, 0xfa, 0xc);
	gdt[15] = segment(0, 0xfffff, 0xf2, 0xc);
	gdt[16] = segment((u32)(uintptr_t)&host_tss, sizeof(tss) - 1, 0x89, 0);
	struct __attribute__((packed)) {
		u16 limit;
		u32 base;
	} gd = {sizeof(gdt) - 1, (u32)(uintptr_t)gdt}, id = {sizeof(idt) - 1, (u32)(uintptr_t)idt};
	asm volatile("lgdt %0; ljmp $0x08, $1f; 1: movl $0x10, %%eax; movl %%eax, %%ds; movl %%eax, %%es;"
		     "movl %%eax, %%ss; movl %%eax, %%fs; movl %%eax, %%gs"
		     ::"m"(gd)
		     : "eax", "memory");
	host_tss.ss0 = 0x10;
	host_tss.esp0 = (u32)(uintptr_t)host_stack_top;
	host_tss.iomap = sizeof(tss);
	asm volatile("ltr %w0" ::"r"(0x80));
	for (int v = 0; v < 256; v++)
		set_host_gate(v, v == 0x1f ? 1 : 0);
	asm volatile("lidt %0" ::"m"(id));

	// The 8259s out of the way, above the exceptions and masked; the
	// local APIC's timer one-shot, counting at the bus rate.
	const u8 pic[] = {0x11, 0x30, 4, 1}, pic2[] = {0x11, 0x38, 2, 1};
	for (int i = 0; i < 4; i++) {
		outb(i ? 0x21 : 0x20, pic[i]);
		outb(i ? 0xa1 : 0xa0, pic2[i]);
	}
	outb(0x21, 0xff);
	outb(0xa1, 0xff);
	lapic(0xf0) = 0x100 | SPURIOUS_VECTOR;
	lapic(0x80) = 0;
	lapic(0x3e0) = 0xb;
	lapic(0x320) = TIMER_VECTOR;
	lapic(0x380) = 0;

	tsc_khz = calibrate_tsc();
	tsc_start = rdtsc();
	wall_start = read_rtc();

	// The guest's memory: from 1 MB up to the host. The initrd goes at its
	// top, the boot page and the command line below 1 MB.
	// The loader's line starts with the image's own name.
	const char *cmdline = (mb[0] & 4) ? (const char *)(uintptr_t)mb[4] : "";
	while (*cmdline && *cmdline != ' ')
		cmdline++;
	while (*cmdline == ' ')
		cmdline++;
	char *line = (char *)BOOT_CMDLINE;
	unsigned n = 0;
	while (n < 2047 && cmdline[n]) {
		line[n] = cmdline[n];
		n++;
	}
	line[n] = 0;
	u32 entry = load_kernel((const u8 *)(uintptr_t)kernel);
	u8 *bp = (u8 *)BOOT_PAGE;
	memset(bp, 0, 4096);
	auto put32 = [bp](u32 off, u32 v) { memcpy(bp + off, &v, 4); };
	*(u16 *)(bp + 0x206) = 0x0207;
	bp[0x210] = 0xff;   // a loader without a number
	bp[0x211] = 0x41;   // loaded high, keep the segments
	put32(0x228, BOOT_CMDLINE);
	put32(0x23c, 1);    // the quelvo sub-architecture
	bp[0x1e8] = 1;
	open_low_memory();
	u64 start = 0, size = GUEST_TOP;
	memcpy(bp + 0x2d0, &start, 8);
	memcpy(bp + 0x2d8, &size, 8);
	put32(0x2e0, 1);
	if (initrd) {
		u32 len = initrd_end - initrd;
		u32 at = (GUEST_TOP - len) & ~0xfffu;
		memcpy((void *)(uintptr_t)at, (const void *)(uintptr_t)initrd, len);
		put32(0x218, at);
		put32(0x21c, len);
	}

	puts("quelvo host: guest of ");
	putdec(GUEST_TOP >> 20);
	puts(" MB, TSC at ");
	putdec(tsc_khz);
	puts(" kHz\n");
	// The guest starts on the low 128 MB at their own addresses and the
	// host at the top, in a directory it can reach without paging.
	u32 *pgdir = (u32 *)BOOT_PGDIR;
	memset(pgdir, 0, 4096);
	for (int i = 0; i < 32; i++)
		pgdir[i] = host_pgdir[i];
	pgdir[1023] = host_pgdir[1023];
	write_cr3(BOOT_PGDIR);
	host_enter_guest(entry, BOOT_STACK, BOOT_PAGE);
}

void *memcpy(void *d, const void *s, size_t n)
{
	void *r = d;
	asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n)::"memory");
	return r;
}

void *memset(void *d, int c, size_t n)
{
	void *r = d;
	asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
	return r;
}
