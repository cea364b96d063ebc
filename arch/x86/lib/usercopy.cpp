// User-memory copies. Every instruction that touches user memory has an
// exception-table entry: a fault there (an unmapped or protected user page)
// resumes at its fix-up, which turns it into a short count or -EFAULT.
#include <asm/uaccess.h>
#include <asm/asm-offsets.h>
#include <asm/cpufeature.h>

// Moves data across the user boundary and turns a fault into a result the caller can test: the
// buffer routines return how many bytes were left undone, the string routines a length or an error
// value. The checked entry points compare the user range with the address limit first, then call
// the double-underscore forms, which make no such check themselves. Those forms pick either the
// string-instruction copy or the unrolled one, by size and by how the two addresses are aligned to
// each other. This mask holds the address bits that decide the alignment part of that choice.
struct movsl_mask movsl_mask;

// ---- Single values ----
// The current thread's address limit into a register (the unit tests have no
// thread_info at the stack base: theirs is a global).
#ifndef __KAVIX_HOSTED_TEST
#define GET_ADDR_LIMIT(reg) "movl %esp, " reg "\n\tandl $-4096, " reg "\n\tmovl 24(" reg "), " reg "\n\t"
#else
#define GET_ADDR_LIMIT(reg) "movl kt_current_thread_info, " reg "\n\tmovl 24(" reg "), " reg "\n\t"
#endif
// The assembly above spells the field offset as a literal 24, so moving addr_limit must stop the
// build instead of loading another field as the limit. The mask of -4096 also relies on
// thread_info lying at the base of a 4096-byte aligned stack.
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == 24);

// The get routines take the address in eax and return the value in edx; the put routines take the
// value in eax (high half in edx), the address in ecx, and overwrite ebx. All leave 0 or -14
// (-EFAULT) in eax. The last byte must lie below the limit: get adds size-1 to the address and
// rejects a carry, put subtracts size-1 from the limit. With limit 0xc0000000, a 4-byte access at
// 0xbffffffc passes and one at 0xbffffffd fails both ways. A failed get zeroes edx, so no stale
// value is returned. An 8-byte put that faults at label 8 has already stored its low half.
__asm__(".text\n"
	".globl __get_user_1, __get_user_2, __get_user_4\n"
	".globl __put_user_1, __put_user_2, __put_user_4, __put_user_8\n"
	".align 4\n"
	"__get_user_1:\n\t"
	GET_ADDR_LIMIT("%edx")
	"cmpl %edx, %eax\n\t"
	"jae bad_get_user\n"
	"1:\tmovzbl (%eax), %edx\n\t"
	"xorl %eax, %eax\n\t"
	"ret\n"
	EXTABLE_ENTRY(1b, bad_get_user)
	".align 4\n"
	"__get_user_2:\n\t"
	"addl $1, %eax\n\t"
	"jc bad_get_user\n\t"
	GET_ADDR_LIMIT("%edx")
	"cmpl %edx, %eax\n\t"
	"jae bad_get_user\n"
	"2:\tmovzwl -1(%eax), %edx\n\t"
	"xorl %eax, %eax\n\t"
	"ret\n"
	EXTABLE_ENTRY(2b, bad_get_user)
	".align 4\n"
	"__get_user_4:\n\t"
	"addl $3, %eax\n\t"
	"jc bad_get_user\n\t"
	GET_ADDR_LIMIT("%edx")
	"cmpl %edx, %eax\n\t"
	"jae bad_get_user\n"
	"3:\tmovl -3(%eax), %edx\n\t"
	"xorl %eax, %eax\n\t"
	"ret\n"
	EXTABLE_ENTRY(3b, bad_get_user)
	"bad_get_user:\n\t"
	"xorl %edx, %edx\n\t"
	"movl $-14, %eax\n\t"
	"ret\n"

	".align 4\n"
	"__put_user_1:\n\t"
	GET_ADDR_LIMIT("%ebx")
	"cmpl %ebx, %ecx\n\t"
	"jae bad_put_user\n"
	"4:\tmovb %al, (%ecx)\n\t"
	"xorl %eax, %eax\n\t"
	"ret\n"
	EXTABLE_ENTRY(4b, bad_put_user)
	".align 4\n"
	"__put_user_2:\n\t"
	GET_ADDR_LIMIT("%ebx")
	"subl $1, %ebx\n\t"
	"cmpl %ebx, %ecx\n\t"
	"jae bad_put_user\n"
	"5:\tmovw %ax, (%ecx)\n\t"
	"xorl %eax, %eax\n\t"
	"ret\n"
	EXTABLE_ENTRY(5b, bad_put_user)
	".align 4\n"
	"__put_user_4:\n\t"
	GET_ADDR_LIMIT("%ebx")
	"subl $3, %ebx\n\t"
	"cmpl %ebx, %ecx\n\t"
	"jae bad_put_user\n"
	"6:\tmovl %eax, (%ecx)\n\t"
	"xorl %eax, %eax\n\t"
	"ret\n"
	EXTABLE_ENTRY(6b, bad_put_user)
	".align 4\n"
	"__put_user_8:\n\t"
	GET_ADDR_LIMIT("%ebx")
	"subl $7, %ebx\n\t"
	"cmpl %ebx, %ecx\n\t"
	"jae bad_put_user\n"
	"7:\tmovl %eax, (%ecx)\n"
	"8:\tmovl %edx, 4(%ecx)\n\t"
	"xorl %eax, %eax\n\t"
	"ret\n"
	EXTABLE_ENTRY(7b, bad_put_user)
	EXTABLE_ENTRY(8b, bad_put_user)
	"bad_put_user:\n\t"
	"movl $-14, %eax\n\t"
	"ret\n");

// ---- Buffers ----

// Bytes until the destination is 8-byte aligned, then 32-bit words, then the
// last 0-3 bytes. A fault leaves the count of bytes not copied in `size`;
// the zeroing form then clears that many destination bytes.
#define COPY_USER_BODY(zero_fill)                                                         \
	"	cmpl $7, %0\n"                                                             \
	"	jbe 1f\n"                                                                  \
	"	movl %1, %0\n"                                                             \
	"	negl %0\n"                                                                 \
	"	andl $7, %0\n"                                                             \
	"	subl %0, %3\n"                                                             \
	"4:	rep; movsb\n"                                                              \
	"	movl %3, %0\n"                                                             \
	"	shrl $2, %0\n"                                                             \
	"	andl $3, %3\n"                                                             \
	"	.align 2, 0x90\n"                                                          \
	"0:	rep; movsl\n"                                                              \
	"	movl %3, %0\n"                                                             \
	"1:	rep; movsb\n"                                                              \
	"2:\n"                                                                             \
	".pushsection .fixup, \"ax\"\n"                                                    \
	"5:	addl %3, %0\n"                                                             \
	"	jmp 6f\n"                                                                  \
	"3:	lea 0(%3, %0, 4), %0\n"                                                    \
	"	jmp 6f\n"                                                                  \
	"6:\n" zero_fill "	jmp 2b\n"                                                  \
	".popsection\n" EXTABLE_ENTRY(4b, 5b) EXTABLE_ENTRY(0b, 3b) EXTABLE_ENTRY(1b, 6b)

// Needs the remaining count in ecx and edi at the first byte not copied, which both copy bodies
// guarantee when they reach their fix-up. stosb counts ecx down to zero, so the count is saved
// around it to survive as the return value.
#define ZERO_FILL_REST                                                                    \
	"	pushl %0\n"                                                                \
	"	pushl %%eax\n"                                                             \
	"	xorl %%eax, %%eax\n"                                                       \
	"	rep; stosb\n"                                                              \
	"	popl %%eax\n"                                                              \
	"	popl %0\n"

// The size is loaded into two registers: ecx drives each rep, and the other keeps what follows the
// current stage. For 100 bytes to an address ending in 5, 3 bytes align the destination, 97
// remain, and these become 24 words and 1 byte. A fault with 10 words left gives 10 * 4 + 1 = 41
// bytes not copied. Sizes up to 7 go straight to the byte copy.
template <bool Zero> static unsigned long copy_user_movsl(void *to, const void *from, unsigned long size)
{
	// These outputs are never read; they tell the compiler that the asm changes edi, esi and the
	// register holding the tail count.
	int d0, d1, d2;
	if constexpr (Zero)
		__asm__ __volatile__(COPY_USER_BODY(ZERO_FILL_REST)
				     : "=&c"(size), "=&D"(d0), "=&S"(d1), "=r"(d2)
				     : "3"(size), "0"(size), "1"(to), "2"(from)
				     : "memory");
	else
		__asm__ __volatile__(COPY_USER_BODY("")
				     : "=&c"(size), "=&D"(d0), "=&S"(d1), "=r"(d2)
				     : "3"(size), "0"(size), "1"(to), "2"(from)
				     : "memory");
	// Zero after a full copy, because the last rep runs ecx down to zero; otherwise the count left
	// by the fix-up.
	return size;
}

// The unrolled copy for differently aligned buffers: 64-byte blocks of
// sixteen 32-bit loads and stores (the source touched 32 and 64 bytes ahead
// first), then words, then bytes. A fault inside a block counts the whole
// block as not copied. STORE is movl, or movnti to bypass the cache.
#define COPY_BLOCK_PAIR(off, store)                                                       \
	"771:	movl " #off "(%4), %%eax\n"                                                \
	"772:	movl " #off "+4(%4), %%edx\n"                                              \
	"773:	" store " %%eax, " #off "(%3)\n"                                           \
	"774:	" store " %%edx, " #off "+4(%3)\n"                                         \
	EXTABLE_ENTRY(771b, 100f) EXTABLE_ENTRY(772b, 100f) EXTABLE_ENTRY(773b, 100f) EXTABLE_ENTRY(774b, 100f)

// The first block is copied before the size is tested, so at least 64 bytes are required. A size
// of 200 runs as 200, 136, 72, then leaves 8 for two words. The touch at offset 64 needs more than
// 67 bytes left, which keeps its 4-byte load inside the source. Pointers and count advance only
// after a whole block, so on a fault they still agree for the zero fill. The fence stands on both
// the normal and the fix-up path because movnti stores are weakly ordered.
#define COPY_USER_INTEL_BODY(store, fence, zero_fill)                                     \
	"	.align 2, 0x90\n"                                                          \
	"1:	movl 32(%4), %%eax\n"                                                      \
	"	cmpl $67, %0\n"                                                            \
	"	jbe 3f\n"                                                                  \
	"2:	movl 64(%4), %%eax\n"                                                      \
	"	.align 2, 0x90\n"                                                          \
	"3:\n" COPY_BLOCK_PAIR(0, store) COPY_BLOCK_PAIR(8, store) COPY_BLOCK_PAIR(16, store)   \
		COPY_BLOCK_PAIR(24, store) COPY_BLOCK_PAIR(32, store) COPY_BLOCK_PAIR(40, store) \
			COPY_BLOCK_PAIR(48, store) COPY_BLOCK_PAIR(56, store)                    \
	"	addl $-64, %0\n"                                                           \
	"	addl $64, %4\n"                                                            \
	"	addl $64, %3\n"                                                            \
	"	cmpl $63, %0\n"                                                            \
	"	ja 1b\n" fence                                                             \
	"	movl %0, %%eax\n"                                                          \
	"	shrl $2, %0\n"                                                             \
	"	andl $3, %%eax\n"                                                          \
	"	cld\n"                                                                     \
	"6:	rep; movsl\n"                                                              \
	"	movl %%eax, %0\n"                                                          \
	"7:	rep; movsb\n"                                                              \
	"8:\n"                                                                             \
	".pushsection .fixup, \"ax\"\n"                                                    \
	"9:	lea 0(%%eax, %0, 4), %0\n"                                                 \
	"	jmp 100f\n"                                                                \
	"100:\n" fence zero_fill "	jmp 8b\n"                                          \
	".popsection\n" EXTABLE_ENTRY(1b, 100b) EXTABLE_ENTRY(2b, 100b) EXTABLE_ENTRY(6b, 9b) EXTABLE_ENTRY(7b, 100b)

// Size must be 64 or more. The callers ensure it: movsl_is_ok accepts anything shorter, and the
// nocache forms come here only above 64.
template <bool Zero, bool NoCache> static unsigned long copy_user_intel(void *to, const void *from, unsigned long size)
{
	int d0, d1;
// An asm template has to be a string literal, so the store instruction, fence and zero fill are
// pasted in by a macro instead of being passed as values.
#define COPY_USER_INTEL_ASM(store, fence, zero_fill)                                      \
	__asm__ __volatile__(COPY_USER_INTEL_BODY(store, fence, zero_fill)                 \
			     : "=&c"(size), "=&D"(d0), "=&S"(d1)                           \
			     : "1"(to), "2"(from), "0"(size)                               \
			     : "eax", "edx", "memory")
	// movnti must always be paired with sfence; the plain movl forms need no fence.
	if constexpr (NoCache && Zero)
		COPY_USER_INTEL_ASM("movnti", "	sfence\n", ZERO_FILL_REST);
	else if constexpr (NoCache)
		COPY_USER_INTEL_ASM("movnti", "	sfence\n", "");
	else if constexpr (Zero)
		COPY_USER_INTEL_ASM("movl", "", ZERO_FILL_REST);
	else
		COPY_USER_INTEL_ASM("movl", "", "");
#undef COPY_USER_INTEL_ASM
	return size;
}

// The XOR keeps only the bits in which the addresses differ. With a mask of 7, 0x1003 and 0x2003
// agree and use the string copy, while 0x1003 and 0x2004 differ and use the unrolled one. A zero
// mask accepts every pair. The test for 64 also keeps short copies away from copy_user_intel,
// which cannot handle them.
static inline bool movsl_is_ok(const void *a1, const void *a2, unsigned long n)
{
	return n < 64 || !(((unsigned long)a1 ^ (unsigned long)a2) & movsl_mask.mask);
}

// No zeroing here: the destination is the user's buffer, and the part that faulted cannot be
// written.
KAPI unsigned long __copy_to_user_ll(void *to, const void *from, unsigned long n)
{
	if (movsl_is_ok(to, from, n))
		return copy_user_movsl<false>(to, from, n);
	return copy_user_intel<false, false>(to, from, n);
}

// After a fault the rest of the kernel buffer is zeroed, so a caller that overlooks the short
// count does not go on to use its old contents.
KAPI unsigned long __copy_from_user_ll(void *to, const void *from, unsigned long n)
{
	if (movsl_is_ok(to, from, n))
		return copy_user_movsl<true>(to, from, n);
	return copy_user_intel<true, false>(to, from, n);
}

// Leaves the uncopied part of the destination untouched, so the caller must check the result. The
// page-fault code reads single instruction bytes this way and takes non-zero as unreadable.
KAPI unsigned long __copy_from_user_ll_nozero(void *to, const void *from, unsigned long n)
{
	if (movsl_is_ok(to, from, n))
		return copy_user_movsl<false>(to, from, n);
	return copy_user_intel<false, false>(to, from, n);
}

KAPI unsigned long __copy_from_user_ll_nocache(void *to, const void *from, unsigned long n)
{
	// movnti is an SSE2 instruction, hence the feature test. Alignment plays no part in this
	// choice, unlike in the cached forms.
	if (n > 64 && cpu_has_xmm2)
		return copy_user_intel<true, true>(to, from, n);
	return copy_user_movsl<true>(to, from, n);
}

KAPI unsigned long __copy_from_user_ll_nocache_nozero(void *to, const void *from, unsigned long n)
{
	if (n > 64 && cpu_has_xmm2)
		return copy_user_intel<false, true>(to, from, n);
	return copy_user_movsl<false>(to, from, n);
}

// The checked forms may reschedule before copying once there is a scheduler
// to yield to.
KAPI unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	// A refused range reports all n bytes as not copied, the same result as a fault on the first
	// byte.
	if (!access_ok(VERIFY_WRITE, to, n))
		return n;
	return __copy_to_user_ll(to, from, n);
}

KAPI unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (!access_ok(VERIFY_READ, from, n)) {
		// Matches the zeroing done after a fault, so the destination is fully defined whichever
		// way the copy fails.
		__builtin_memset(to, 0, n);
		return n;
	}
	return __copy_from_user_ll(to, from, n);
}

// 32-bit words, then the 0-3 remaining bytes.
KAPI unsigned long __clear_user(void *to, unsigned long size)
{
	int d0;
	// For 11 bytes, ecx starts at 2 words with 3 bytes in the tail register. A fault on the second
	// word leaves 1 * 4 + 3 = 7. A fault in the byte stage needs no arithmetic, since ecx already
	// holds the bytes left.
	__asm__ __volatile__("0:	rep; stosl\n"
			     "	movl %2, %0\n"
			     "1:	rep; stosb\n"
			     "2:\n"
			     ".pushsection .fixup, \"ax\"\n"
			     "3:	lea 0(%2, %0, 4), %0\n"
			     "	jmp 2b\n"
			     ".popsection\n" EXTABLE_ENTRY(0b, 3b) EXTABLE_ENTRY(1b, 2b)
			     : "=&c"(size), "=&D"(d0)
			     : "r"(size & 3), "0"(size / 4), "1"(to), "a"(0)
			     : "memory");
	return size;
}

KAPI unsigned long clear_user(void *to, unsigned long n)
{
	if (!access_ok(VERIFY_WRITE, to, n))
		return n;
	return __clear_user(to, n);
}

// Bytes up to and including a NUL, at most count of them.
KAPI long __strncpy_from_user(char *dst, const char *src, long count)
{
	long res;
	int d0, d1, d2;
	// The result starts as count, and ecx is subtracted at the end. A NUL leaves the loop before
	// the decrement, so it is stored but not counted: "abc" with count 10 leaves ecx at 7 and
	// returns 3. A result equal to count means no NUL was found and the destination is not
	// terminated. A count of zero returns 0 without reading. On a fault, bytes already stored stay
	// in the destination.
	__asm__ __volatile__("	testl %1, %1\n"
			     "	jz 2f\n"
			     "0:	lodsb\n"
			     "	stosb\n"
			     "	testb %%al, %%al\n"
			     "	jz 1f\n"
			     "	decl %1\n"
			     "	jnz 0b\n"
			     "1:	subl %1, %0\n"
			     "2:\n"
			     ".pushsection .fixup, \"ax\"\n"
			     "3:	movl %5, %0\n"
			     "	jmp 2b\n"
			     ".popsection\n" EXTABLE_ENTRY(0b, 3b)
			     : "=&d"(res), "=&c"(count), "=&a"(d0), "=&S"(d1), "=&D"(d2)
			     : "i"(-EFAULT), "0"(count), "1"(count), "3"(src), "4"(dst)
			     : "memory");
	return res;
}

// Nothing at or beyond the address limit is read: a string that runs into
// the limit before its NUL (and before count bytes) is a fault.
KAPI long strncpy_from_user(char *dst, const char *src, long count)
{
	unsigned long s = (unsigned long)src;
	unsigned long limit = get_fs().seg;

	if (s >= limit)
		return -EFAULT;
	// At least 1, since s is below the limit. With 16 bytes left and a count of 100, only 16 are
	// offered to the copy.
	unsigned long avail = limit - s;
	if (count <= 0 || (unsigned long)count <= avail)
		return __strncpy_from_user(dst, src, count);
	long res = __strncpy_from_user(dst, src, (long)avail);
	// A NUL within the range gives at most avail - 1, so equality can only mean that the string
	// ran into the limit.
	if (res == (long)avail)
		return -EFAULT;
	return res;
}

// The size with the NUL when it lies within n bytes, n + 1 when not, 0 on a
// fault.
static long strnlen_user_raw(const char *s, unsigned long n)
{
	unsigned long res, tmp;
	// al starts at 0 as the byte to search for, and setne then makes it 0 if a NUL was found or 1
	// if not. For "abc" and n = 10 the scan takes 4 bytes, leaving 10 - 6 + 0 = 4; for n = 3 it
	// gives 3 - 0 + 1 = 4, which exceeds n. Zero n must bypass the scan: repne would not run, and
	// the flags left by testl would look like a match.
	__asm__ __volatile__("	testl %0, %0\n"
			     "	jz 3f\n"
			     "0:	repne; scasb\n"
			     "	setne %%al\n"
			     "	subl %%ecx, %0\n"
			     "	addl %0, %%eax\n"
			     "1:\n"
			     ".pushsection .fixup, \"ax\"\n"
			     "2:	xorl %%eax, %%eax\n"
			     "	jmp 1b\n"
			     "3:	movb $1, %%al\n"
			     "	jmp 1b\n"
			     ".popsection\n" EXTABLE_ENTRY(0b, 2b)
			     : "=r"(n), "=D"(s), "=a"(res), "=c"(tmp)
			     : "0"(n), "1"(s), "2"(0), "3"(n)
			     : "cc", "memory");
	return (long)res;
}

KAPI long strnlen_user(const char *str, long n)
{
	unsigned long s = (unsigned long)str;
	unsigned long limit = get_fs().seg;

	// Zero reports a fault here; a readable string never gives it, because even an empty one
	// counts its NUL.
	if (s >= limit)
		return 0;
	unsigned long avail = limit - s;
	// A negative n is treated as 0, for which the raw scan returns 1 without touching memory.
	unsigned long want = n < 0 ? 0 : (unsigned long)n;
	if (want <= avail)
		return strnlen_user_raw(str, want);
	long res = strnlen_user_raw(str, avail);
	// No NUL below the limit: with 16 bytes available and n = 100, the raw scan returns 17.
	// Reading further would cross the limit, so this becomes a fault and not a "longer than n"
	// answer.
	if (res == (long)avail + 1)
		return 0;
	return res;
}
