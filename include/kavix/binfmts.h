// Program execution: the dump policy of an address space, which exec and
// the id-changing calls set and ptrace, prctl and core dumps read.
#pragma once

#include <kavix/compiler.h>

struct mm_struct;

// The policy given to a program that changed ids: 0 not dumpable, 1
// dumpable, 2 dumpable only as root.
KAPI int suid_dumpable;
KAPI void set_dumpable(struct mm_struct *mm, int value);
KAPI int get_dumpable(struct mm_struct *mm);
