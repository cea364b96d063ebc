// Atomic operations on a 32-bit user word for the futex code: an encoded
// arithmetic operation with a comparison of the old value (FUTEX_WAKE_OP) and
// compare-and-exchange. Callers hold spinlocks, so page faults are disabled
// around them: a fault is repaired through the exception table into -EFAULT,
// and the caller faults the page in after dropping its locks.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/errno.h>
#include <kavix/futex.h>
#include <asm/uaccess.h>

// Exchange or add: one locked instruction gives the old value.
#define __futex_atomic_op1(insn, ret, oldval, uaddr, oparg)                       \
	__asm__ __volatile__("1:\t" insn "\n"                                      \
			     "2:\n"                                                \
			     "\t.pushsection .fixup,\"ax\"\n"                          \
			     "3:\tmovl %3, %1\n"                                   \
			     "\tjmp 2b\n"                                          \
			     "\t.popsection\n" EXTABLE_ENTRY(1b, 3b)              \
			     : "=r"(oldval), "=r"(ret), "+m"(*uaddr)               \
			     : "i"(-EFAULT), "0"(oparg), "1"(0)                    \
			     : "memory", "cc")

// Any other operation: read, compute, compare-and-exchange until it sticks.
#define __futex_atomic_op2(insn, ret, oldval, uaddr, oparg)                       \
	__asm__ __volatile__("1:\tmovl %2, %0\n"                                   \
			     "\tmovl %0, %3\n"                                     \
			     "\t" insn "\n"                                        \
			     "2:\tlock; cmpxchgl %3, %2\n"                         \
			     "\tjnz 1b\n"                                          \
			     "3:\n"                                                \
			     "\t.pushsection .fixup,\"ax\"\n"                          \
			     "4:\tmovl %5, %1\n"                                   \
			     "\tjmp 3b\n"                                          \
			     "\t.popsection\n" EXTABLE_ENTRY(1b, 4b) EXTABLE_ENTRY(2b, 4b) \
			     : "=&a"(oldval), "=&r"(ret), "+m"(*uaddr), "=&r"(tem) \
			     : "r"(oparg), "i"(-EFAULT), "1"(0)                    \
			     : "memory", "cc")

// Checks the operation encoded for FUTEX_WAKE_OP (bits 28-31 operation and
// shift flag, 24-27 comparison, 12-23 and 0-11 the signed arguments) without
// touching user memory: 0, -ENOSYS for an operation or a comparison outside
// the tables, -EINVAL for a shift count outside the word.
[[nodiscard]] static inline int futex_atomic_op_check(int encoded_op)
{
	int op = (encoded_op >> 28) & 7;
	int cmp = (encoded_op >> 24) & 15;
	int oparg = (encoded_op << 8) >> 20;
	if (op > FUTEX_OP_XOR || cmp > FUTEX_OP_CMP_GE)
		return -ENOSYS;
	if ((encoded_op & (FUTEX_OP_OPARG_SHIFT << 28)) && (oparg < 0 || oparg > 31))
		return -EINVAL;
	return 0;
}

// Applies a checked operation to the word and evaluates the comparison on
// its old value: 1 true, 0 false, or -EFAULT. The caller has disabled page
// faults.
[[nodiscard]] static inline int futex_atomic_op_inuser(int encoded_op, u32 *uaddr)
{
	int op = (encoded_op >> 28) & 7;
	int cmp = (encoded_op >> 24) & 15;
	int oparg = (encoded_op << 8) >> 20;
	int cmparg = (encoded_op << 20) >> 20;
	if (encoded_op & (FUTEX_OP_OPARG_SHIFT << 28))
		oparg = 1 << oparg;
	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
		return -EFAULT;

	int oldval = 0, ret = 0, tem;
	switch (op) {
	case FUTEX_OP_SET:
		__futex_atomic_op1("xchgl %0, %2", ret, oldval, uaddr, oparg);
		break;
	case FUTEX_OP_ADD:
		__futex_atomic_op1("lock; xaddl %0, %2", ret, oldval, uaddr, oparg);
		break;
	case FUTEX_OP_OR:
		__futex_atomic_op2("orl %4, %3", ret, oldval, uaddr, oparg);
		break;
	case FUTEX_OP_ANDN:
		__futex_atomic_op2("andl %4, %3", ret, oldval, uaddr, ~oparg);
		break;
	default:
		__futex_atomic_op2("xorl %4, %3", ret, oldval, uaddr, oparg);
		break;
	}
	(void)tem;
	if (ret)
		return ret;
	switch (cmp) {
	case FUTEX_OP_CMP_EQ:
		return oldval == cmparg;
	case FUTEX_OP_CMP_NE:
		return oldval != cmparg;
	case FUTEX_OP_CMP_LT:
		return oldval < cmparg;
	case FUTEX_OP_CMP_GE:
		return oldval >= cmparg;
	case FUTEX_OP_CMP_LE:
		return oldval <= cmparg;
	default:
		return oldval > cmparg;
	}
}

// Replaces the word by newval if it holds oldval; *curval gets the value
// found. 0, or -EFAULT (bad address or a fault) with *curval untouched. The
// caller has disabled page faults.
[[nodiscard]] static inline int futex_atomic_cmpxchg_inatomic(u32 *curval, u32 *uaddr, u32 oldval, u32 newval)
{
	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
		return -EFAULT;
	int ret = 0;
	u32 found = oldval;
	__asm__ __volatile__("1:\tlock; cmpxchgl %3, %1\n"
			     "2:\n"
			     "\t.pushsection .fixup,\"ax\"\n"
			     "3:\tmovl %4, %2\n"
			     "\tjmp 2b\n"
			     "\t.popsection\n" EXTABLE_ENTRY(1b, 3b)
			     : "+a"(found), "+m"(*uaddr), "+r"(ret)
			     : "r"(newval), "i"(-EFAULT)
			     : "memory", "cc");
	if (!ret)
		*curval = found;
	return ret;
}
