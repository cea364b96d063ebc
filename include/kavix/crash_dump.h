// Reading the memory of the kernel that crashed, from the kernel the crash
// started: one page frame at a time, into kernel or user memory.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

// The bytes copied, or -EFAULT; offset + size stays within the frame.
KAPI ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset, int userbuf);
