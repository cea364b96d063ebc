/*
 * The two vDSO images, built from arch/x86/vdso with the kernel; the boot
 * copies the one the processor can use into the vDSO page.
 * SYSENTER_RETURN is the sysenter image's return point, as an offset.
 */
	.section .rodata, "a"
	.balign 4
	.globl vsyscall_int80_start, vsyscall_int80_end
vsyscall_int80_start:
	.incbin "vdso-int80.so"
vsyscall_int80_end:

	.balign 4
	.globl vsyscall_sysenter_start, vsyscall_sysenter_end
vsyscall_sysenter_start:
	.incbin "vdso-sysenter.so"
vsyscall_sysenter_end:

	.globl SYSENTER_RETURN
	.set SYSENTER_RETURN, 0x416
	.section .note.GNU-stack, "", @progbits
