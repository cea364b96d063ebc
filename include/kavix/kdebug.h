// The die chain: trap handlers and the oops report announce kernel faults on
// it, so that debuggers, probes and the NMI watchdog can claim them first.
#pragma once

#include <kavix/compiler.h>
#include <kavix/notifier.h>

struct pt_regs;

// The record every block on the chain receives.
struct die_args {
	struct pt_regs *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};

enum die_val {
	DIE_OOPS = 1,
	DIE_INT3 = 2,
	DIE_DEBUG = 3,
	DIE_NMI = 5,
	DIE_NMIWATCHDOG = 7,
	DIE_TRAP = 9,
	DIE_GPF = 10,
	DIE_NMI_IPI = 12,
};

KAPI struct atomic_notifier_head die_chain;

// Registering makes every address space see the current vmalloc mappings
// first, so a block living in a module can run from the page-fault path.
KAPI int register_die_notifier(struct notifier_block *nb);
KAPI int unregister_die_notifier(struct notifier_block *nb);

// The chain's answer; NOTIFY_STOP means a block handled the event and the
// caller must skip its own handling.
KAPI int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig);

// Pushes the kernel's vmalloc-area directory entries into every page directory.
KAPI void vmalloc_sync_all(void);
