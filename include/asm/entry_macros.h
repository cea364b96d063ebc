/*
 * The saved-frame macro shared by the exception entries (entry.S) and the
 * interrupt entries (irq_entry.S). Assembly only; needs <asm/asm-offsets.h>.
 */
#pragma once
#include <asm/asm-offsets.h>

/*
 * Frame, lowest address first (orig_eax and everything above it are already
 * on the stack when SAVE_ALL runs):
 *	ebx ecx edx esi edi ebp eax ds es fs | orig_eax eip cs eflags [esp ss]
 * The kernel runs with ds = es = user data (flat) and fs = this CPU's area.
 * The selectors are loaded from words in memory (entry_selectors, in
 * entry.S), one instruction each and no register changed; the words are
 * read through cs, the one segment known to be flat here: ds is still the
 * interrupted code's, and ss may be the espfix segment (an NMI).
 */
.macro SAVE_ALL
	cld
	pushl %fs
	pushl %es
	pushl %ds
	pushl %eax
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %edx
	pushl %ecx
	pushl %ebx
	movw %cs:entry_selectors, %ds
	movw %cs:entry_selectors, %es
	movw %cs:entry_selectors + 2, %fs
.endm
