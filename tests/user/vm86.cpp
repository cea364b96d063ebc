// Virtual-8086 mode round trips: real-mode code runs until it needs its
// 32-bit caller, which gets the reason in eax and the 16-bit registers back
// in its record; the interrupt-flag instructions work on a virtual flag.
#include "runtime/ulib.h"
#include <kavix/mman.h>
#include <asm/vm86.h>

// Real-mode code and stack in one 64 KB segment at linear 0x10000.
#define SEG 0x1000
#define BASE 0x10000L

static void set_bit(struct revectored_struct *m, int nr) { m->__map[nr / 32] |= 1UL << (nr % 32); }

// Runs code (copied to SEG:0) with the given flags; the vm86 result.
static long run(struct vm86plus_struct *v, const unsigned char *code, unsigned len, long eflags)
{
	umemcpy((void *)BASE, code, len);
	v->regs.cs = SEG;
	v->regs.ss = SEG;
	v->regs.ds = v->regs.es = SEG;
	v->regs.eip = 0;
	v->regs.esp = 0xfffe;
	v->regs.eflags = eflags;
	return sc(__NR_vm86, VM86_ENTER, (long)v);
}

int test_main(int argc, char **argv)
{
	group("vm86");
	CHECK_EQ(sc(__NR_mmap2, BASE, 0x10000, PROT_READ | PROT_WRITE | PROT_EXEC,
		    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
		 BASE);
	CHECK_EQ(sc(__NR_vm86, VM86_PLUS_INSTALL_CHECK, 0), 0);
	CHECK_EQ(sc(__NR_vm86, VM86_ENTER, 0xc0000000L), -EFAULT);

	static struct vm86plus_struct v;
	umemset(&v, 0, sizeof(v));
	v.cpu_type = CPU_586;
	set_bit(&v.int21_revectored, 0x30);
	set_bit(&v.int_revectored, 0x66);

	// cli; pushf; pop bx; mov ah, 0x30; int 0x21: the revectored 0x21
	// comes back as VM86_INTx with the interrupt number, the pushed flags
	// show the virtual IF clear and IOPL 3.
	static const unsigned char int21[] = {0xfa, 0x9c, 0x5b, 0xb4, 0x30, 0xcd, 0x21};
	long r = run(&v, int21, sizeof(int21), 0x200);
	CHECK_EQ(r, 0x2102);
	CHECK_EQ(v.regs.ebx & 0x200, 0);
	CHECK_EQ(v.regs.ebx & 0x3000, 0x3000);
	CHECK_EQ(v.regs.eip & 0xffff, sizeof(int21));
	CHECK_EQ(v.regs.esp & 0xffff, 0xfffe);

	// mov ax, 0x1234; int 0x66 (revectored): ax comes back.
	static const unsigned char int66[] = {0xb8, 0x34, 0x12, 0xcd, 0x66};
	r = run(&v, int66, sizeof(int66), 0x200);
	CHECK_EQ(r, 0x6602);
	CHECK_EQ(v.regs.eax & 0xffff, 0x1234);

	// sti while a virtual interrupt is pending.
	static const unsigned char sti[] = {0xfa, 0xfb, 0x90};
	r = run(&v, sti, sizeof(sti), 0x100000);
	CHECK_EQ(r, VM86_STI);
	// popf with IF set, likewise.
	static const unsigned char popf[] = {0x68, 0x00, 0x02, 0x9d}; // push 0x200; popf
	r = run(&v, popf, sizeof(popf), 0x100000);
	CHECK_EQ(r, VM86_STI);

	// An instruction the monitor does not emulate.
	static const unsigned char hlt[] = {0xf4};
	CHECK_EQ(run(&v, hlt, sizeof(hlt), 0x200), VM86_UNKNOWN);

	// A software interrupt reflected through the vector table: vector 0x40
	// points at SEG:0x100, which revectors to 0x66.
	static const unsigned char reflect[] = {0xcd, 0x40};
	bool vec_ok = sc(__NR_mmap2, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
			 0) == 0;
	CHECK(vec_ok);
	if (vec_ok) {
		// The vector table sits at linear 0: reach it through a pointer the
		// compiler cannot see the value of.
		unsigned long *ivt;
		__asm__("" : "=r"(ivt) : "0"(0L));
		ivt[0x40] = (SEG << 16) | 0x100;
		static const unsigned char handler[] = {0xcd, 0x66};
		umemcpy((void *)(BASE + 0x100), handler, sizeof(handler));
		r = run(&v, reflect, sizeof(reflect), 0x200);
		CHECK_EQ(r, 0x6602);
		CHECK_EQ(v.regs.eip & 0xffff, 0x102);
		CHECK_EQ(v.regs.esp & 0xffff, 0xfffe - 6);
		sc(__NR_munmap, 0, 4096);
	}

	// The old call: no debugger record, the same round trip.
	static struct vm86_struct old;
	umemset(&old, 0, sizeof(old));
	old.cpu_type = CPU_386;
	set_bit(&old.int_revectored, 0x66);
	umemcpy((void *)BASE, int66, sizeof(int66));
	old.regs.cs = old.regs.ss = SEG;
	old.regs.esp = 0xfffe;
	old.regs.eflags = 0x200;
	CHECK_EQ(sc(__NR_vm86old, (long)&old), 0x6602);

	// Interrupt-line requests that are refused.
	CHECK_EQ(sc(__NR_vm86, VM86_REQUEST_IRQ, 2), -EPERM);
	CHECK_EQ(sc(__NR_vm86, VM86_REQUEST_IRQ, 16), -EPERM);
	CHECK_EQ(sc(__NR_vm86, VM86_REQUEST_IRQ, 5 | (9 << 8)), -EPERM);
	CHECK_EQ(sc(__NR_vm86, VM86_FREE_IRQ, 2), -EPERM);
	CHECK_EQ(sc(__NR_vm86, VM86_FREE_IRQ, 5), 0);
	CHECK_EQ(sc(__NR_vm86, 99, 0), -EFAULT);
	return 0;
}
