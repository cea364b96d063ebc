// Kernel faults in the booted image: deliberate exceptions produce the oops
// report and the kernel carries on (through the self-test recovery point);
// user-memory copies on bad addresses return short counts or -EFAULT through
// the exception table and never oops; a warning dumps the stack and goes on.
#include <kavix/selftest.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/init.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <asm/page.h>

// ---- The log written since a mark ----

static char log_text[16384];

static const char *log_since(int mark)
{
	int got = log_buf_copy(log_text, mark, sizeof(log_text) - 1);
	log_text[got < 0 ? 0 : got] = '\0';
	return log_text;
}

static bool logged(int mark, const char *text)
{
	return strstr(log_since(mark), text) != nullptr;
}

// ---- Faults ----

// Out of line, like every fault source here: the report must name the
// function that faulted, not the suite it would be inlined into.
static noinline void divide_by_zero(void *)
{
	unsigned long q, r;
	__asm__ __volatile__("divl %2" : "=a"(q), "=d"(r) : "r"(0UL), "0"(1UL), "1"(0UL));
}

static int bug_line;
static noinline void hit_bug(void *)
{
	bug_line = __LINE__ + 1;
	BUG();
}

// A kernel address with no page directory entry behind it.
static unsigned long unmapped_kernel_address(void)
{
	const unsigned long *pgd = (const unsigned long *)__va(read_cr3() & PAGE_MASK);
	for (unsigned long i = PAGE_OFFSET >> 22; i < 1024; i++)
		if (!(pgd[i] & 1))
			return (i << 22) + 0x1234;
	return 0;
}

static noinline void read_bad_pointer(void *arg)
{
	(void)*(volatile unsigned long *)arg;
}

static noinline int oops_from(void (*fn)(void *), void *arg)
{
	unsigned long flags;
	local_irq_save(flags);
	int died = selftest_run_catching_oops(fn, arg);
	local_irq_restore(flags);
	return died;
}

KSELFTEST(traps)
{
	int mark, before;
	// The checks of the code line below read bytes around the faulting
	// instruction: give the report its default width whatever the boot
	// options set.
	unsigned int saved_code_bytes = code_bytes;
	code_bytes = 64;

	before = die_counter;
	mark = log_buf_get_len();
	KT_EXPECT_EQ(oops_from(divide_by_zero, nullptr), 1);
	KT_EXPECT_EQ(die_counter, before + 1);
	KT_EXPECT(logged(mark, "<0>divide error: 0000 [#"));
	KT_EXPECT(logged(mark, "Process swapper (pid: 0, veid: 0, ti="));
	KT_EXPECT(logged(mark, "<0>Stack: "));
	KT_EXPECT(logged(mark, " Call Trace:\n"));
	KT_EXPECT(logged(mark, "<0>Code: "));
	KT_EXPECT(logged(mark, " SS:ESP 0068:"));
	KT_EXPECT(logged(mark, "<4>---[ end trace "));
	KT_EXPECT(tainted & TAINT_DIE);
	// The report names the faulting instruction: the divide itself.
	KT_EXPECT(logged(mark, "<f7> f"));

	char line[64];
	before = die_counter;
	mark = log_buf_get_len();
	KT_EXPECT_EQ(oops_from(hit_bug, nullptr), 1);
	snprintf(line, sizeof(line), "<2>kernel BUG at tests/selftest/traps.cpp:%d!\n", bug_line);
	KT_EXPECT(logged(mark, "<0>------------[ cut here ]------------\n"));
	KT_EXPECT(logged(mark, line));
	snprintf(line, sizeof(line), "<0>invalid opcode: 0000 [#%d] SMP \n", before + 1);
	KT_EXPECT(logged(mark, line));
	KT_EXPECT(logged(mark, "Tainted:  G      D"));
	KT_EXPECT(logged(mark, "<0f> 0b"));

	unsigned long bad = unmapped_kernel_address();
	KT_EXPECT(bad != 0);
	before = die_counter;
	mark = log_buf_get_len();
	KT_EXPECT_EQ(oops_from(read_bad_pointer, (void *)bad), 1);
	snprintf(line, sizeof(line), "<1>BUG: unable to handle kernel paging request at virtual address %08lx\n", bad);
	KT_EXPECT(logged(mark, line));
	KT_EXPECT(logged(mark, "<1>printing eip: "));
	KT_EXPECT(logged(mark, "*pde = 00000000 \n"));
	snprintf(line, sizeof(line), "<0>Oops: 0000 [#%d] SMP \n", before + 1);
	KT_EXPECT(logged(mark, line));
	KT_EXPECT_EQ(task_fault_record(current)->cr2, bad);
	KT_EXPECT_EQ(task_fault_record(current)->trap_no, 14UL);
	// A survived oops leaves printk's lock busting off.
	KT_EXPECT_EQ(oops_in_progress, 0);

	// Returning normally is not an oops.
	before = die_counter;
	KT_EXPECT_EQ(oops_from([](void *) {}, nullptr), 0);
	KT_EXPECT_EQ(die_counter, before);
	code_bytes = saved_code_bytes;
}

KSELFTEST(warn)
{
	int mark = log_buf_get_len();
	int line = __LINE__ + 1;
	KT_EXPECT(WARN_ON(mark >= 0));
	char text[80];
	snprintf(text, sizeof(text), "WARNING: at tests/selftest/traps.cpp:%d __kselftest_fn_warn()\n", line);
	KT_EXPECT(logged(mark, text));
	KT_EXPECT(logged(mark, "Pid: 0, comm: swapper "));
	KT_EXPECT(logged(mark, " [<c0"));
	KT_EXPECT(logged(mark, " =======================\n"));
	KT_EXPECT(!WARN_ON(0));
}

// ---- User memory ----

// One user page mapped at `user_base` through a directory slot of our own;
// the page after it is unmapped, so accesses running off its end fault.
static unsigned long user_pt[1024] __aligned(4096);
static unsigned char user_page[4096] __aligned(4096);
static unsigned long user_base;
static unsigned long *user_pde;

static bool map_user_page(void)
{
	unsigned long *pgd = (unsigned long *)__va(read_cr3() & PAGE_MASK);
	for (unsigned long i = 0x100; i < (PAGE_OFFSET >> 22); i++) {
		if (pgd[i] & 1)
			continue;
		memset(user_pt, 0, sizeof(user_pt));
		user_pt[0] = __pa(user_page) | 0x67; // present, writable, user
		pgd[i] = __pa(user_pt) | 0x67;
		user_pde = &pgd[i];
		user_base = i << 22;
		write_cr3(read_cr3());
		return true;
	}
	return false;
}

static void unmap_user_page(void)
{
	*user_pde = 0;
	write_cr3(read_cr3());
}

static void set_limit(unsigned long limit)
{
	set_fs((mm_segment_t){limit});
}

static void usercopy_buffers(struct selftest_ctx *__kt)
{
	unsigned char *end = (unsigned char *)(user_base + 4096); // first unmapped byte
	static unsigned char src_buf[4104] __aligned(8), dst_buf[520] __aligned(8);
	// Sources and destinations agree modulo 8 with `end - 100`, so the
	// string-move copy runs whatever this processor's movsl_mask is.
	unsigned char *src = src_buf + 4, *d = dst_buf + 4;

	for (int i = 0; i < 4096; i++)
		src[i] = (unsigned char)(i * 7 + 1);

	// A write that faults after 100 bytes of 4096.
	memset(user_page, 0, sizeof(user_page));
	KT_EXPECT_EQ(copy_to_user(end - 100, src, 4096), 3996UL);
	KT_EXPECT(!memcmp(user_page + 3996, src, 100));

	// A read that faults half-way: the rest of the destination is zeroed,
	// except by the no-zero form, which leaves it alone.
	memset(d, 0xaa, 200);
	KT_EXPECT_EQ(copy_from_user(d, end - 100, 200), 100UL);
	KT_EXPECT(!memcmp(d, user_page + 3996, 100));
	bool zeroed = true;
	for (int i = 100; i < 200; i++)
		zeroed &= d[i] == 0;
	KT_EXPECT(zeroed);
	memset(d, 0xaa, 200);
	KT_EXPECT_EQ(__copy_from_user_ll_nozero(d, end - 100, 200), 100UL);
	KT_EXPECT_EQ(d[150], 0xaa);

	unsigned char *dst = dst_buf;
	// The unrolled copy for differently aligned buffers counts a faulting
	// 64-byte block as not copied: 300 bytes from 150 before the end copy
	// two blocks.
	int saved_mask = movsl_mask.mask;
	movsl_mask.mask = 7;
	memset(dst, 0xaa, sizeof(dst_buf));
	KT_EXPECT_EQ(copy_from_user(dst + 1, end - 150, 300), 172UL);
	KT_EXPECT(!memcmp(dst + 1, user_page + 4096 - 150, 128));
	KT_EXPECT_EQ(dst[1 + 128], 0);
	KT_EXPECT_EQ(dst[1 + 299], 0);
	KT_EXPECT_EQ(dst[1 + 300], 0xaa);
	KT_EXPECT_EQ(__copy_to_user_ll(end - 150, src + 1, 300), 172UL);
	movsl_mask.mask = saved_mask;

	// Wholly unmapped, and out of range.
	KT_EXPECT_EQ(copy_from_user(dst, end, 16), 16UL);
	KT_EXPECT_EQ(copy_to_user((void *)0xbffffff8, src, 16), 16UL);
	memset(dst, 0xaa, 16);
	KT_EXPECT_EQ(copy_from_user(dst, (void *)(PAGE_OFFSET - 8), 16), 16UL);
	KT_EXPECT_EQ(dst[0] | dst[15], 0);
	KT_EXPECT_EQ(copy_from_user(dst, (void *)0xfffffff8, 16), 16UL); // wraps

	// Clearing: words, then bytes, up to the fault.
	memset(user_page, 0x55, sizeof(user_page));
	KT_EXPECT_EQ(clear_user(end - 12, 20), 8UL);
	KT_EXPECT_EQ(user_page[4095] | user_page[4084], 0);
	KT_EXPECT_EQ(user_page[4083], 0x55);
	// A word straddling the unmapped page is not written at all.
	KT_EXPECT_EQ(clear_user(end - 10, 20), 12UL);
	KT_EXPECT_EQ(clear_user((void *)(PAGE_OFFSET - 4), 8), 8UL);
}

static void usercopy_strings(struct selftest_ctx *__kt)
{
	unsigned char *end = (unsigned char *)(user_base + 4096);
	char buf[32];

	memcpy(user_page + 4096 - 16, "abcdef\0zzzzzzzzz", 16);
	const char *s = (const char *)end - 16;
	memset(buf, 'Q', sizeof(buf));
	KT_EXPECT_EQ(strncpy_from_user(buf, s, 4), 4L);
	KT_EXPECT(!memcmp(buf, "abcdQ", 5));
	KT_EXPECT_EQ(strncpy_from_user(buf, s, 20), 6L);
	KT_EXPECT(!strcmp(buf, "abcdef"));
	// "zzzzzzzzz" runs into the unmapped page before its NUL.
	KT_EXPECT_EQ(strncpy_from_user(buf, s + 7, 20), (long)-EFAULT);
	KT_EXPECT_EQ(strncpy_from_user(buf, (const char *)PAGE_OFFSET, 4), (long)-EFAULT);

	KT_EXPECT_EQ(strnlen_user(s, 10), 7L);
	KT_EXPECT_EQ(strnlen_user(s, 2), 3L);
	KT_EXPECT_EQ(strnlen_user(s, 0), 1L);
	KT_EXPECT_EQ(strnlen_user(s + 7, 20), 0L);
	KT_EXPECT_EQ(strnlen_user((const char *)PAGE_OFFSET, 4), 0L);

	// With the limit just after "ab": nothing at or past it is read, so a
	// string reaching it before its NUL is refused.
	memcpy(user_page, "abc", 4);
	mm_segment_t old = get_fs();
	set_limit(user_base + 2);
	KT_EXPECT_EQ(strncpy_from_user(buf, (const char *)user_base, 10), (long)-EFAULT);
	KT_EXPECT_EQ(strncpy_from_user(buf, (const char *)user_base, 2), 2L);
	KT_EXPECT_EQ(strnlen_user((const char *)user_base, 10), 0L);
	KT_EXPECT_EQ(strnlen_user((const char *)user_base, 1), 2L);
	set_fs(old);
}

static void usercopy_values(struct selftest_ctx *__kt)
{
	unsigned char *end = (unsigned char *)(user_base + 4096);
	u32 v32 = 0xdeadbeef;
	u16 v16 = 1;
	u8 v8 = 1;

	memcpy(user_page + 4096 - 4, "\x11\x22\x33\x44", 4);
	KT_EXPECT_EQ(get_user(v32, (u32 *)(end - 4)), 0);
	KT_EXPECT_EQ(v32, 0x44332211U);
	KT_EXPECT_EQ(get_user(v16, (u16 *)(end - 2)), 0);
	KT_EXPECT_EQ(v16, 0x4433);
	KT_EXPECT_EQ(get_user(v8, (u8 *)(end - 1)), 0);
	KT_EXPECT_EQ(v8, 0x44);
	// Straddling into the unmapped page: a fault, and the value 0.
	v32 = 0xdeadbeef;
	KT_EXPECT_EQ(get_user(v32, (u32 *)(end - 2)), -EFAULT);
	KT_EXPECT_EQ(v32, 0U);
	KT_EXPECT_EQ(get_user(v8, (u8 *)end), -EFAULT);

	KT_EXPECT_EQ(put_user((u32)0xcafef00d, (u32 *)(end - 4)), 0);
	KT_EXPECT(!memcmp(user_page + 4092, "\x0d\xf0\xfe\xca", 4));
	KT_EXPECT_EQ(put_user((u64)0x0102030405060708ULL, (u64 *)(end - 8)), 0);
	KT_EXPECT_EQ(put_user((u64)1, (u64 *)(end - 4)), -EFAULT);
	KT_EXPECT_EQ(put_user((u16)1, (u16 *)(end - 1)), -EFAULT);

	// The limit checks themselves, without any fault: limit - 4 is the last
	// address a 4-byte value may start at.
	mm_segment_t old = get_fs();
	set_limit(user_base + 64);
	KT_EXPECT_EQ(get_user(v32, (u32 *)(user_base + 60)), 0);
	KT_EXPECT_EQ(get_user(v32, (u32 *)(user_base + 61)), -EFAULT);
	KT_EXPECT_EQ(v32, 0U);
	KT_EXPECT_EQ(put_user((u32)7, (u32 *)(user_base + 60)), 0);
	KT_EXPECT_EQ(put_user((u32)7, (u32 *)(user_base + 61)), -EFAULT);
	KT_EXPECT_EQ(put_user((u8)7, (u8 *)(user_base + 63)), 0);
	KT_EXPECT_EQ(put_user((u8)7, (u8 *)(user_base + 64)), -EFAULT);
	KT_EXPECT_EQ(copy_from_user(&v32, (void *)(user_base + 60), 4), 0UL);
	KT_EXPECT_EQ(copy_from_user(&v32, (void *)(user_base + 61), 4), 4UL);
	set_fs(old);

	// A wrapping address is never valid.
	KT_EXPECT_EQ(get_user(v32, (u32 *)0xfffffffe), -EFAULT);
}

KSELFTEST(usercopy)
{
	int before = die_counter;
	unsigned long flags;

	local_irq_save(flags);
	KT_EXPECT(map_user_page());
	if (!user_pde) {
		local_irq_restore(flags);
		return;
	}
	mm_segment_t old = get_fs();
	set_fs(USER_DS);
	usercopy_buffers(__kt);
	usercopy_strings(__kt);
	usercopy_values(__kt);
	set_fs(old);
	unmap_user_page();

	// The kernel's own segment: a bad kernel pointer in a copy is repaired
	// the same way.
	unsigned long bad = unmapped_kernel_address();
	char buf[16];
	memset(buf, 1, sizeof(buf));
	KT_EXPECT_EQ(copy_from_user(buf, (void *)bad, sizeof(buf)), sizeof(buf));
	KT_EXPECT_EQ(buf[0] | buf[15], 0);
	KT_EXPECT(!is_valid_bugaddr(bad));
	local_irq_restore(flags);

	KT_EXPECT_EQ(die_counter, before);
}

// The path every kernel without a recovery point takes: the report, then the
// task is killed, which for the boot task stops the kernel. Only with
// "oops_fatal_test" on the command line, so "selftest=all" boots survive.
static bool oops_fatal_requested;

static int __init oops_fatal_setup(char *str)
{
	oops_fatal_requested = true;
	return 1;
}
__setup("oops_fatal_test", oops_fatal_setup);

KSELFTEST(oops_fatal)
{
	KT_EXPECT(!oops_fatal_requested || die_counter == 0);
	if (oops_fatal_requested)
		hit_bug(nullptr);
}

// A push onto an unmapped stack: the page fault cannot be delivered on that
// stack, so the processor raises a double fault, which switches to the
// double-fault task. That task never returns; only with "doublefault_test".
static bool doublefault_requested;

static int __init doublefault_setup(char *str)
{
	doublefault_requested = true;
	return 1;
}
__setup("doublefault_test", doublefault_setup);

KSELFTEST(doublefault)
{
	unsigned long bad = unmapped_kernel_address();
	KT_EXPECT(bad != 0);
	if (doublefault_requested && bad)
		__asm__ __volatile__("movl %0, %%esp\n\tpushl $0" : : "r"(bad & ~3UL) : "memory");
}
