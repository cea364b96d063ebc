// TLB flushes of user address spaces. Every flush of a user mapping goes
// through these four, so that they are the one place to reach the other
// processors that may hold entries of the same address space.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/pgtable.h>

struct mm_struct;
struct vm_area_struct;

// The whole address space, one page of an area, a range of an area, and a
// range of kernel page tables of the user part (the page tables themselves
// freed). Local only while a single processor runs address spaces.
KAPI void flush_tlb_mm(struct mm_struct *mm);
KAPI void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr);
KAPI void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
KAPI void flush_tlb_pgtables(struct mm_struct *mm, unsigned long start, unsigned long end);
