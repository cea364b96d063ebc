// Reading the memory of the kernel that crashed, from the kernel the crash
// started: one page frame at a time, into kernel or user memory.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

// The bytes copied, or -EFAULT; offset + size stays within the frame.
KAPI ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset, int userbuf);

// The physical address of the crashed kernel's ELF core header, from the
// "elfcorehdr" option; all ones when this kernel is no crash kernel.
#define ELFCORE_ADDR_MAX (~0ULL)
KAPI unsigned long long elfcorehdr_addr;

// Copies count bytes of old memory from *ppos on (advancing it), page by
// page; the bytes read, or the first error (-EINVAL past the last saved frame).
KAPI [[nodiscard]] ssize_t read_from_oldmem(char *buf, size_t count, u64 *ppos, int userbuf);
