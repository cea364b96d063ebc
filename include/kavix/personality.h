// Personalities and execution domains: a process's personality selects a
// domain that may translate signal numbers and handle foreign system-call
// gates. Only the default domain is built in; others register themselves.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct pt_regs;
struct module;

#define PER_MASK 0x00ff
#define PER_LINUX 0x0000
#define ADDR_NO_RANDOMIZE 0x0040000 // no random offset of the initial stack
#define ADDR_COMPAT_LAYOUT 0x0200000 // the bottom-up mmap layout
#define READ_IMPLIES_EXEC 0x0400000  // readable mappings are executable
#define MMAP_PAGE_ZERO 0x0100000     // page 0 mapped for old programs
#define STICKY_TIMEOUTS 0x4000000    // select and poll leave the caller's time as given
// Bits a set-id program does not inherit.
#define PER_CLEAR_ON_SETID (READ_IMPLIES_EXEC | ADDR_NO_RANDOMIZE)
#define personality(pers) ((pers) & PER_MASK)

typedef void (*handler_t)(int segment, struct pt_regs *regs);

struct exec_domain {
	const char *name;
	handler_t handler;
	unsigned char personality_low, personality_high; // the personalities served, inclusive
	unsigned long *signal_in_map;  // signal numbers in, or none
	unsigned long *signal_out_map; // and out, or none
	struct map_segment *errno_map;
	struct map_segment *socket_type_map;
	struct map_segment *socket_option_map;
	struct map_segment *address_family_map;
	struct module *owner; // none for built-in domains
	struct exec_domain *next;
};

KAPI struct exec_domain default_exec_domain;

KAPI int register_exec_domain(struct exec_domain *ep);
KAPI int unregister_exec_domain(struct exec_domain *ep);
// The domain serving the personality, held for the caller.
KAPI struct exec_domain *lookup_exec_domain(unsigned long personality);
KAPI int __set_personality(unsigned long personality);
// The "execdomains" listing into a page; returns its length.
KAPI int get_exec_domain_list(char *page);
KAPI void default_handler(int segment, struct pt_regs *regs);
