/*
 * The entry of every test program: the kernel leaves argc, the argument and
 * environment pointers and the auxiliary vector on the stack. main gets
 * argc, argv and envp; its result is the exit status.
 */
	.text
	.globl _start
	.type _start, @function
_start:
	xorl %ebp, %ebp
	movl (%esp), %eax		/* argc */
	leal 4(%esp), %ecx		/* argv */
	leal 8(%esp, %eax, 4), %edx	/* envp: after argv's null */
	andl $-16, %esp
	subl $4, %esp
	pushl %edx
	pushl %ecx
	pushl %eax
	call ulib_start
	ud2
	.size _start, . - _start
	.section .note.GNU-stack, "", @progbits

/*
 * long sc6_int80(nr, a, b, c, d, e, f) and sc6_vdso(...): the number in
 * eax, the six arguments in ebx, ecx, edx, esi, edi and ebp; the result in
 * eax. The vDSO entry keeps ecx, edx and ebp itself.
 */
.macro SYSCALL6 name, enter:vararg
	.globl \name
	.type \name, @function
\name:
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %ebx
	movl 20(%esp), %eax
	movl 24(%esp), %ebx
	movl 28(%esp), %ecx
	movl 32(%esp), %edx
	movl 36(%esp), %esi
	movl 40(%esp), %edi
	movl 44(%esp), %ebp
	\enter
	popl %ebx
	popl %esi
	popl %edi
	popl %ebp
	ret
	.size \name, . - \name
.endm

	.text
	SYSCALL6 sc6_int80, int $0x80
	SYSCALL6 sc6_vdso, call *vdso_entry

/*
 * The two clone entries: the child calls fn(arg) on the new stack and
 * exits (this thread only) with its result. The macro named by tids loads
 * edx (parent tid), esi (TLS record) and edi (child tid).
 */
.macro CLONE_ENTRY name, tids
	.globl \name
	.type \name, @function
\name:
	pushl %ebx
	pushl %esi
	pushl %edi
	movl 16(%esp), %ebx		/* flags */
	movl 20(%esp), %ecx		/* stack top */
	subl $8, %ecx
	movl 28(%esp), %eax		/* arg */
	movl %eax, 4(%ecx)
	movl 24(%esp), %eax		/* fn */
	movl %eax, (%ecx)
	\tids
	movl $120, %eax			/* clone */
	int $0x80
	testl %eax, %eax
	jz 1f
	popl %edi
	popl %esi
	popl %ebx
	ret
1:	popl %eax			/* the child, on its own stack */
	call *%eax
	movl %eax, %ebx
	movl $1, %eax			/* exit */
	int $0x80
	ud2
	.size \name, . - \name
.endm

/* long uclone(flags, stack_top, fn, arg): no tid pointers, no TLS. */
.macro NO_TIDS
	xorl %edx, %edx
	xorl %esi, %esi
	xorl %edi, %edi
.endm
	CLONE_ENTRY uclone, NO_TIDS

/*
 * long uclone_thread(flags, stack_top, fn, arg, ptid, tls, ctid): the tid
 * pointers and the TLS record from the caller.
 */
.macro CALLER_TIDS
	movl 32(%esp), %edx		/* parent tid */
	movl 36(%esp), %esi		/* TLS record */
	movl 40(%esp), %edi		/* child tid */
.endm
	CLONE_ENTRY uclone_thread, CALLER_TIDS

/*
 * long uvfork(void): the child borrows the parent's stack until it exits,
 * so the return address must not stay on it across the call.
 */
	.globl uvfork
	.type uvfork, @function
uvfork:
	popl %ecx
	movl $190, %eax			/* vfork */
	int $0x80
	pushl %ecx
	ret
	.size uvfork, . - uvfork
