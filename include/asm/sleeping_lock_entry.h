// The frame of the entries from the inline sleeping-lock fast paths into
// their C slow paths (arch/x86/lib/semaphore.cpp, arch/x86/lib/rwsem.cpp).
// A fast path calls one with the lock in %eax after its locked instruction
// found contention; the entry saves the scratch registers the slow path may
// change, so that the fast path's caller keeps everything it had in
// registers.
#pragma once

// The lock is passed in %eax and on the stack as well, so that one entry
// serves a slow path built for either argument convention; the slow path
// owns its stack argument, so the caller's %eax is saved in its own slot.
// They sit with the scheduler's functions and build a frame record: the
// walk of a sleeper's frames (get_wchan) then passes over them to the
// lock's user.
#define SLOW_PATH_ENTRY(name, target, epilogue) SLOW_PATH_ENTRY_IF(name, target, "", epilogue, "")
#define SLOW_PATH_ENTRY_IF(name, target, test, epilogue, tail)                                     \
	".globl " #name "\n"                                                                       \
	".type " #name ", @function\n" #name ":\n" test                                            \
	"\tpushl %ebp\n"                                                                           \
	"\tmovl %esp, %ebp\n"                                                                      \
	"\tpushl %ecx\n"                                                                           \
	"\tpushl %edx\n"                                                                           \
	"\tpushl %eax\n"                                                                           \
	"\tpushl %eax\n"                                                                           \
	"\tcall " #target "\n" epilogue "\tpopl %edx\n"                                            \
	"\tpopl %ecx\n"                                                                            \
	"\tpopl %ebp\n"                                                                            \
	"\tret\n" tail                                                                             \
	".size " #name ", . - " #name "\n"

// Entries whose slow path returns nothing keep %eax; the others return the
// slow path's result in it (for the reader-writer semaphores, the
// semaphore itself).
#define KEEP_EAX "\taddl $4, %esp\n\tpopl %eax\n"
#define RESULT_IN_EAX "\taddl $8, %esp\n"

