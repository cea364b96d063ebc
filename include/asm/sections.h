// Bounds of the image's sections, set by the linker script
// (arch/x86/kernel/orvane.lds); each name is an address, not an object.
#pragma once

#include <kavix/compiler.h>

KAPI char _text[], _stext[], _etext[];
KAPI char _sinittext[], _einittext[];
KAPI char _sdata[], _edata[];
KAPI char __bss_start[], __bss_stop[];
KAPI char _end[];
KAPI char __per_cpu_start[], __per_cpu_end[];
KAPI char __lock_text_start[], __lock_text_end[];
// The initial page tables, built by the entry code from the end of the image:
// one entry per frame from 0.
KAPI char pg0[];
