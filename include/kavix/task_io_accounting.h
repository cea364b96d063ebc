// A thread's I/O counters, shown in /proc/<pid>/io. Only the thread itself
// adds to them, so they take no lock; a reader elsewhere may see a
// 64-bit figure mid-update on this 32-bit machine.
#pragma once

#include <kavix/types.h>

// Adds a 32-bit amount to a 64-bit counter: the carry goes into the high
// word as an immediate, where the compiler would build a register pair.
static __always_inline void counter_add(u64 *c, u32 v)
{
	u32 *w = (u32 *)c;
	__asm__("addl %2, %0\n\tadcl $0, %1" : "+m"(w[0]), "+m"(w[1]) : "ri"(v) : "cc");
}

struct task_io_accounting {
	u64 rchar, wchar; // bytes moved by read- and write-type calls, whatever the file
	u64 syscr, syscw; // those calls, counted when the transfer was checked
	// Bytes the thread made storage read and write, and written bytes a
	// truncation cancelled before they reached storage.
	u64 read_bytes, write_bytes, cancelled_write_bytes;
};
