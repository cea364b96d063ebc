// The magic SysRq keys: one key selects an emergency action (log level,
// reboot, crash dump, signals to every process, memory, register and timer
// dumps, the keyboard's mode back to its default).
// Keys arrive from a serial break followed by a key within five seconds and
// from /proc/sysrq-trigger. The container layer's memory
// debugger ('g') can read and write any kernel word, so it exists only when
// the administrator asks for it on the command line, and only for the host.
#include <kavix/sysrq.h>
#include <kavix/tty.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/reboot.h>
#include <kavix/kexec.h>
#include <kavix/mm.h>
#include <kavix/irq.h>
#include <kavix/ve.h>
#include <kavix/string.h>
#include <kavix/workqueue.h>
#include <kavix/fs.h>
#include <kavix/hrtimer.h>
#include <kavix/kbd_kern.h>
#include <asm/ptrace.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <asm/siginfo.h>

// Turns one key into one emergency action. handle_sysrq checks the global switch, then
// __handle_sysrq maps the key to a slot from 0 to 36, looks it up in the table that
// sysrq_key_table points at and calls the handler found there. Handlers run under
// sysrq_key_table_lock with interrupts off, so they must not sleep; the out-of-memory and SAK
// actions hand their work to a work queue. The debugger is a state machine built from three
// tables: moving sysrq_key_table between the default, debug and input tables changes what the next
// key means. sysrq_init fills the tables before keys can select anything.
int __sysrq_enabled = 1;
int sysrq_key_scancode = 99;
// Overrides both the global switch in sysrq_on and the per-operation mask test in __handle_sysrq.
int sysrq_always_enabled;
int sysrq_debugger_enabled;

static int __init sysrq_always_enabled_setup(char *)
{
	sysrq_always_enabled = 1;
	printk(KERN_INFO "debug: sysrq always enabled.\n");
	// Returning 1 tells the boot code that the option has been consumed.
	return 1;
}
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

static int __init sysrq_debugger_setup(char *)
{
	sysrq_debugger_enabled = 1;
	return 1;
}
__setup("sysrq_debugger", sysrq_debugger_setup);

// Nonzero is enough here: a value other than 1 is a mask of permitted operations, and
// __handle_sysrq tests its bits later.
KAPI int sysrq_on(void) { return __sysrq_enabled || sysrq_always_enabled; }

// The digit is the level: key '5' gives '5' - '0' = 5. The level is 7 while the confirmation
// prints, so that the message shows even when the old or the new level would hide it.
static void sysrq_handle_loglevel(int key, struct tty_struct *)
{
	int i = key - '0';
	console_loglevel = 7;
	printk("Loglevel set to %d\n", i);
	console_loglevel = i;
}
static struct sysrq_key_op sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel0-8", "Changing Loglevel",
						SYSRQ_ENABLE_LOG};

static void sysrq_handle_reboot(int, struct tty_struct *)
{
	// __handle_sysrq calls in with interrupts off through its guard; they are turned on again
	// before the restart begins.
	local_irq_enable();
	emergency_restart();
}
static struct sysrq_key_op sysrq_reboot_op = {sysrq_handle_reboot, "reBoot", "Resetting", SYSRQ_ENABLE_BOOT};

static void sysrq_handle_crashdump(int, struct tty_struct *) { crash_kexec(nullptr); }
static struct sysrq_key_op sysrq_crashdump_op = {sysrq_handle_crashdump, "Crashdump", "Trigger a crashdump",
						 SYSRQ_ENABLE_DUMP};

// Every process with an address space except init.
static void send_sig_all(int sig)
{
	// Held for reading so that the task list cannot change under the walk. The walk uses the
	// per-environment iterators, so it covers the tasks they present.
	ReadGuard guard(&tasklist_lock);
	for (struct task_struct *p = first_task_ve(); p; p = next_task_ve(p)) {
		if (p->mm && !is_container_init(p))
			send_sig(sig, p, 1);
	}
}

static void sysrq_handle_term(int, struct tty_struct *)
{
	send_sig_all(SIGTERM);
	// The level stays at 8 after the handler returns, so kernel messages of every severity then
	// reach the console.
	console_loglevel = 8;
}
static struct sysrq_key_op sysrq_term_op = {sysrq_handle_term, "tErm", "Terminate All Tasks", SYSRQ_ENABLE_SIGNAL};

static void sysrq_handle_kill(int, struct tty_struct *)
{
	send_sig_all(SIGKILL);
	console_loglevel = 8;
}
static struct sysrq_key_op sysrq_kill_op = {sysrq_handle_kill, "kIll", "Kill All Tasks", SYSRQ_ENABLE_SIGNAL};

// The out-of-memory killer is called with GFP_KERNEL, which permits sleeping, so it cannot run in
// a handler under the table lock. The work item moves it to process context.
static void moom_callback(struct work_struct *) { out_of_memory(nullptr, GFP_KERNEL, 0); }
static DECLARE_WORK(moom_work, moom_callback);
static void sysrq_handle_moom(int, struct tty_struct *) { schedule_work(&moom_work); }
static struct sysrq_key_op sysrq_moom_op = {sysrq_handle_moom, "Full", "Manual OOM execution", 0};

// Without virtual consoles the terminal the key came from is the one secured.
static void sysrq_handle_SAK(int, struct tty_struct *tty) { do_SAK(tty); }
static struct sysrq_key_op sysrq_SAK_op = {sysrq_handle_SAK, "saK", "SAK", SYSRQ_ENABLE_KEYBOARD};

static void sysrq_handle_showmem(int, struct tty_struct *) { show_mem(); }
static struct sysrq_key_op sysrq_showmem_op = {sysrq_handle_showmem, "showMem", "Show Memory", SYSRQ_ENABLE_DUMP};

static void sysrq_handle_showregs(int, struct tty_struct *)
{
	// Registers exist only while an interrupt is being served. A key that comes from a write to
	// /proc/sysrq-trigger has none, and then nothing is printed.
	struct pt_regs *regs = get_irq_regs();
	if (regs)
		show_regs(regs);
}
static struct sysrq_key_op sysrq_showregs_op = {sysrq_handle_showregs, "showPc", "Show Regs", SYSRQ_ENABLE_DUMP};

static void sysrq_handle_show_timers(int, struct tty_struct *) { sysrq_timer_list_show(); }
static struct sysrq_key_op sysrq_show_timers_op = {sysrq_handle_show_timers, "show-all-timers(Q)",
						   "Show Pending Timers", 0};

// A program that left the keyboard in raw mode gets it back translated.
static void sysrq_handle_unraw(int, struct tty_struct *)
{
	// Only the console in the foreground is changed; the others keep their modes.
	kbd_table[fg_console].kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
}
static struct sysrq_key_op sysrq_unraw_op = {sysrq_handle_unraw, "unRaw", "Keyboard mode set to system default",
					     SYSRQ_ENABLE_KEYBOARD};

static void sysrq_handle_sync(int, struct tty_struct *) { emergency_sync(); }
static struct sysrq_key_op sysrq_sync_op = {sysrq_handle_sync, "Sync", "Emergency Sync", SYSRQ_ENABLE_SYNC};

static void sysrq_handle_mountro(int, struct tty_struct *) { emergency_remount(); }
static struct sysrq_key_op sysrq_mountro_op = {sysrq_handle_mountro, "Unmount", "Emergency Remount R/O",
					       SYSRQ_ENABLE_REMOUNT};

static void sysrq_handle_unrt(int, struct tty_struct *) { normalize_rt_tasks(); }
static struct sysrq_key_op sysrq_unrt_op = {sysrq_handle_unrt, "Nice", "Nice All RT Tasks", SYSRQ_ENABLE_RTNICE};

static void sysrq_handle_showstate(int, struct tty_struct *) { show_state_filter(0); }
static struct sysrq_key_op sysrq_showstate_op = {sysrq_handle_showstate, "showTasks", "Show State",
						 SYSRQ_ENABLE_DUMP};
static void sysrq_handle_showstate_blocked(int, struct tty_struct *) { show_state_filter(TASK_UNINTERRUPTIBLE); }
static struct sysrq_key_op sysrq_showstate_blocked_op = {sysrq_handle_showstate_blocked, "shoW-blocked-tasks",
							 "Show Blocked State", SYSRQ_ENABLE_DUMP};

// ---- The memory debugger -------------------------------------------------------------------

static struct sysrq_key_op *sysrq_default_key_table[37];
// Slots left null mean that the key has no action in that mode, and pressing it prints the help of
// the current table.
static struct sysrq_key_op *sysrq_debug_key_table[37];
static struct sysrq_key_op *sysrq_input_key_table[37];
static struct sysrq_key_op **sysrq_key_table = sysrq_default_key_table;
static DEFINE_SPINLOCK(sysrq_key_table_lock);

static int orig_console_loglevel;
// Where the next dump starts. The dump, write and next commands share it, so neXt carries on after
// whichever of them ran last.
static unsigned long dump_address;
static void (*sysrq_input_return)(char *);
static char sysrq_line[64];
static int sysrq_line_pos;
static bool sysrq_upper;

// A kernel word read or written with faults caught.
static bool debug_read_word(unsigned long addr, unsigned long *val)
{
	// copy_from_user normally refuses kernel addresses; KERNEL_DS lifts that limit, and a fault on
	// an unmapped address comes back as a nonzero count instead of an oops. The old limit must be
	// restored on every path, or later user-pointer checks in this task would accept kernel
	// addresses.
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	bool ok = !copy_from_user(val, (const void *)addr, sizeof(*val));
	set_fs(old);
	return ok;
}

static bool debug_write_word(unsigned long addr, unsigned long val)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	bool ok = !copy_to_user((void *)addr, &val, sizeof(val));
	set_fs(old);
	return ok;
}

// Prints up to 32 lines of four 4-byte words, 512 bytes in all. dump_address moves on with each
// line, so a dump from 0x1000 leaves it at 0x1200. An unreadable word stops the dump with
// dump_address at the start of that line.
static void sysrq_dump_lines(void)
{
	for (int line = 0; line < 32; line++, dump_address += 16) {
		unsigned long w[4];
		for (int i = 0; i < 4; i++) {
			if (!debug_read_word(dump_address + i * 4, &w[i])) {
				printk("Invalid address %p\n", (void *)dump_address);
				return;
			}
		}
		printk("0x%p: %08lx %08lx %08lx %08lx\n", (void *)dump_address, w[0], w[1], w[2], w[3]);
	}
}

// Base 0 lets the prefix choose the base: "0x10" gives 16 and "010" gives 8. The number must fill
// the whole string, so "12z" fails, and an empty string fails before it is parsed.
static bool parse_number(const char *s, unsigned long *out)
{
	char *end;
	if (!*s)
		return false;
	*out = simple_strtoul(s, &end, 0);
	return *end == 0;
}

static void sysrq_dump_line(char *line)
{
	unsigned long addr;
	if (!parse_number(line, &addr)) {
		printk("Bad address [%s]\n", line);
		return;
	}
	dump_address = addr;
	sysrq_dump_lines();
}

// Takes "address-value", such as "0xc0100000-0x5". The '-' is overwritten with a terminator so
// that the first half parses as a number of its own; without a '-' the line is refused as having a
// bad value.
static void sysrq_write_line(char *line)
{
	char *sep = strchr(line, '-');
	unsigned long addr, val;
	if (sep)
		*sep = 0;
	if (!parse_number(line, &addr)) {
		printk("Bad address in %s\n", line);
		return;
	}
	if (!sep || !parse_number(sep + 1, &val)) {
		printk("Bad value in %s\n", sep ? sep + 1 : line);
		return;
	}
	dump_address = addr;
	unsigned long old;
	// The read proves that the address is mapped before anything is written, and supplies the old
	// value for the message.
	if (!debug_read_word(addr, &old)) {
		printk("Invalid address %p\n", (void *)addr);
		return;
	}
	printk("Changing [%p] from %08lx to %08lx\n", (void *)addr, old, val);
	debug_write_word(addr, val);
}

// Collects one line, a key at a time. Key 0 acts as a shift for the next key only: 0 then 'a'
// stores 'A'. Keys other than letters, digits and '-' store nothing but still end the shift.
static void sysrq_handle_read(int key, struct tty_struct *)
{
	if (key == 0) {
		sysrq_upper = true;
		return;
	}
	// Index 63 is kept for the terminator, so a key that arrives after 63 characters ends the line
	// and is itself dropped. The debug table is put back before the line's handler runs, so the
	// next key is a command again.
	if (key == '\r' || sysrq_line_pos == 63) {
		sysrq_key_table = sysrq_debug_key_table;
		sysrq_line[sysrq_line_pos] = 0;
		sysrq_line_pos = 0;
		printk("\n");
		if (sysrq_input_return)
			sysrq_input_return(sysrq_line);
		else
			printk("No return handler!!!\n");
		return;
	}
	char c = 0;
	if (key == '-')
		c = sysrq_upper ? '_' : '-';
	else if (key >= 'a' && key <= 'z')
		c = sysrq_upper ? (char)(key - 'a' + 'A') : (char)key;
	else if (key >= '0' && key <= '9')
		c = (char)key;
	if (c) {
		sysrq_line[sysrq_line_pos++] = c;
		printk("%c", c);
	}
	sysrq_upper = false;
}
// With no action message, __handle_sysrq prints no heading for each typed character.
static struct sysrq_key_op sysrq_input_op = {sysrq_handle_read, "", nullptr, 0};

// Called from a handler, so the table lock is already held; the switch takes effect with the next
// key.
static void sysrq_start_input(void (*ret)(char *))
{
	sysrq_input_return = ret;
	sysrq_line_pos = 0;
	sysrq_key_table = sysrq_input_key_table;
}

static void sysrq_handle_dump(int, struct tty_struct *) { sysrq_start_input(sysrq_dump_line); }
static void sysrq_handle_write(int, struct tty_struct *) { sysrq_start_input(sysrq_write_line); }
static void sysrq_handle_next(int, struct tty_struct *) { sysrq_dump_lines(); }
static void sysrq_handle_quit(int, struct tty_struct *)
{
	sysrq_key_table = sysrq_default_key_table;
	console_loglevel = orig_console_loglevel;
}
static struct sysrq_key_op sysrq_dump_op = {sysrq_handle_dump, "Dump", "Enter address:", 0};
static struct sysrq_key_op sysrq_write_op = {sysrq_handle_write, "Writemem", "Enter address-value:", 0};
static struct sysrq_key_op sysrq_next_op = {sysrq_handle_next, "neXt", "continuing", 0};
static struct sysrq_key_op sysrq_quit_op = {sysrq_handle_quit, "Quit", "Tnahk you for using debugger", 0};

static void sysrq_handle_debug(int, struct tty_struct *)
{
	// The key sits in the default table whether or not the debugger was asked for; this test is
	// what keeps it shut.
	if (!sysrq_debugger_enabled || !ve_is_super(get_exec_env())) {
		printk("This sysrq operation is disabled.\n");
		return;
	}
	// __handle_sysrq has already restored the caller's level by now, so this saves the real one
	// and not the temporary 7. Quit puts it back.
	orig_console_loglevel = console_loglevel;
	sysrq_key_table = sysrq_debug_key_table;
	console_loglevel = 8;
	printk("Welcome sysrq debugging mode\nPress H for help\n");
}
static struct sysrq_key_op sysrq_debug_op = {sysrq_handle_debug, "debuG", "Select desired action", 0};

// ---- Tables and dispatch ----------------------------------------------------------------------

static int sysrq_key_table_key2index(int key)
{
	// Digits take slots 0 to 9 and lower-case letters 10 to 35, so 'b' gives 98 + 10 - 97 = 11.
	// The three keys that only line input needs share slot 36. Anything else, capitals included,
	// gives -1.
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key + 10 - 'a';
	if (key == 0 || key == '\r' || key == '-')
		return 36;
	return -1;
}

// The index is not checked, so the key must be one that sysrq_key_table_key2index accepts.
static void sysrq_set(struct sysrq_key_op **table, int key, struct sysrq_key_op *op)
{
	table[sysrq_key_table_key2index(key)] = op;
}

static int __init sysrq_init(void)
{
	for (int k = '0'; k <= '9'; k++)
		sysrq_set(sysrq_default_key_table, k, &sysrq_loglevel_op);
	sysrq_set(sysrq_default_key_table, 'b', &sysrq_reboot_op);
	sysrq_set(sysrq_default_key_table, 'c', &sysrq_crashdump_op);
	sysrq_set(sysrq_default_key_table, 'e', &sysrq_term_op);
	sysrq_set(sysrq_default_key_table, 'f', &sysrq_moom_op);
	sysrq_set(sysrq_default_key_table, 'g', &sysrq_debug_op);
	sysrq_set(sysrq_default_key_table, 'i', &sysrq_kill_op);
	sysrq_set(sysrq_default_key_table, 'k', &sysrq_SAK_op);
	sysrq_set(sysrq_default_key_table, 'm', &sysrq_showmem_op);
	sysrq_set(sysrq_default_key_table, 'n', &sysrq_unrt_op);
	sysrq_set(sysrq_default_key_table, 'p', &sysrq_showregs_op);
	sysrq_set(sysrq_default_key_table, 'q', &sysrq_show_timers_op);
	sysrq_set(sysrq_default_key_table, 'r', &sysrq_unraw_op);
	sysrq_set(sysrq_default_key_table, 's', &sysrq_sync_op);
	sysrq_set(sysrq_default_key_table, 't', &sysrq_showstate_op);
	sysrq_set(sysrq_default_key_table, 'u', &sysrq_mountro_op);
	sysrq_set(sysrq_default_key_table, 'w', &sysrq_showstate_blocked_op);
	sysrq_set(sysrq_debug_key_table, 'd', &sysrq_dump_op);
	sysrq_set(sysrq_debug_key_table, 'q', &sysrq_quit_op);
	sysrq_set(sysrq_debug_key_table, 'w', &sysrq_write_op);
	sysrq_set(sysrq_debug_key_table, 'x', &sysrq_next_op);
	// Every slot gets the same operation, which sorts the keys out itself from the key value.
	for (int i = 0; i < 37; i++)
		sysrq_input_key_table[i] = &sysrq_input_op;
	return 0;
}
core_initcall(sysrq_init);

KAPI void __handle_sysrq(int key, struct tty_struct *tty, int check_mask)
{
	SpinIrqSaveGuard guard(&sysrq_key_table_lock);
	int orig_log_level = console_loglevel;
	// Raised so that the heading or the help shows on the console whatever the current level is.
	console_loglevel = 7;
	int i = sysrq_key_table_key2index(key);
	struct sysrq_key_op *op_p = i >= 0 ? sysrq_key_table[i] : nullptr;
	if (op_p) {
		// A value of exactly 1 permits everything; other values are tested bit by bit. An
		// operation whose mask is 0 therefore never passes the bit test and needs one of the other
		// three conditions.
		if (!check_mask || sysrq_always_enabled || __sysrq_enabled == 1 || (__sysrq_enabled & op_p->enable_mask)) {
			if (op_p->action_msg)
				printk("%s\n", op_p->action_msg);
			// Restored before the handler and not after it, because some handlers set a level of
			// their own that has to last.
			console_loglevel = orig_log_level;
			op_p->handler(key, tty);
		} else {
			printk("This sysrq operation is disabled.\n");
			console_loglevel = orig_log_level;
		}
		return;
	}
	printk("SysRq HELP : ");
	for (int j = 0; j < 37; j++) {
		if (!sysrq_key_table[j])
			continue;
		int k;
		// Finds the first slot holding this operation and prints the help only there, so the
		// log-level operation, which fills ten slots, is listed once.
		for (k = 0; k < j; k++)
			if (sysrq_key_table[k] == sysrq_key_table[j])
				break;
		if (k != j)
			continue;
		printk("%s ", sysrq_key_table[j]->help_msg);
	}
	printk("\n");
	console_loglevel = orig_log_level;
}

KAPI void handle_sysrq(int key, struct tty_struct *tty)
{
	if (sysrq_on())
		__handle_sysrq(key, tty, 1);
}

// Swaps a slot only if it holds what the caller expects. Registering expects null, so a taken key
// such as 'b' gives -1, and unregistering expects the caller's own operation, so nobody can remove
// another's.
static int __sysrq_swap_key_ops(int key, struct sysrq_key_op *insert_op_p, struct sysrq_key_op *remove_op_p)
{
	int i = sysrq_key_table_key2index(key);
	if (i < 0)
		return -1;
	SpinIrqSaveGuard guard(&sysrq_key_table_lock);
	if (sysrq_key_table[i] != remove_op_p)
		return -1;
	sysrq_key_table[i] = insert_op_p;
	return 0;
}

KAPI int register_sysrq_key(int key, struct sysrq_key_op *op_p) { return __sysrq_swap_key_ops(key, op_p, nullptr); }

KAPI int unregister_sysrq_key(int key, struct sysrq_key_op *op_p)
{
	return __sysrq_swap_key_ops(key, nullptr, op_p);
}
