// The kernel services the log depends on, faked for the hosted tests: a fake
// interrupt flag behind pv_irq_ops, locks that fail a test instead of
// deadlocking, the current task in ve0, a clock, pages and user copies, and a
// console record that remembers what it was given.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hosted.h"

#include <kavix/console.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/ve.h>
#include <kavix/wait.h>

namespace fake {

extern unsigned long long clock_ns;    // what sched_clock answers
extern bool page_alloc_fails;          // get_zeroed_page answers 0
extern bool bootmem_fails;             // alloc_bootmem answers null
extern unsigned long bootmem_size;     // size of the last boot allocation
extern int nmi_touches;                // touch_nmi_watchdog calls
extern bool touch_advances_jiffies;    // each touch is one jiffy later
extern int sleeps;                     // a down() that would have slept
extern int sem_wakes;                  // __up calls
extern char *fault_from;               // copies to user memory at or past this fail
extern std::vector<wait_queue_head_t *> wakes; // queues __wake_up was called on
extern struct task_struct task;
extern bool syslog_denied;             // cap_syslog refuses every action
extern int waits;                      // prepare_to_wait calls
extern void (*on_schedule)(void);      // what happens while the reader sleeps
extern struct thread_info &thread;      // the fake processor's (fake_cpu.h)

// Clean slate for a test: interrupts on, cpu 0 online, in ve0, kernel limit.
void reset();

// A console whose write and setup calls are remembered.
struct Console {
	struct console con; // first: the write callback finds the record from it
	std::vector<std::string> writes;
	std::vector<std::string> setups; // options seen by setup ("(null)" for none)
	int setup_result = 0;
	bool irqs_were_on_in_write = false;

	Console(const char *name, short index, short flags, bool with_setup = false);
	~Console(); // leaves the registry, so no test leaves a dangling record
	Console(const Console &) = delete;
	Console &operator=(const Console &) = delete;
	std::string text() const;
};

// A waiter-shaped entry that makes a wait queue look occupied.
struct Waiter {
	struct list_head entry;
	wait_queue_head_t *q;
	explicit Waiter(wait_queue_head_t *head);
	~Waiter();
};

std::string syslog_read_all();  // command 3 with a buffer of 1 MiB
int syslog_unread();            // command 9
void drain_log();               // reads everything unread, then clears
void unregister_all_consoles();

} // namespace fake
