// Terminals: the open terminal (tty_struct), the terminal driver description
// (tty_driver) with its operations, line disciplines, the flip buffers that
// carry received characters from drivers to the discipline, and the services
// the terminal layer offers to drivers and to the rest of the kernel.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/mutex.h>
#include <kavix/wait.h>
#include <kavix/workqueue.h>
#include <kavix/cdev.h>
#include <asm/termbits.h>
#include <asm/atomic.h>

struct file;
struct inode;
struct pid;
struct task_struct;
struct ve_struct;
struct tty_struct;
struct poll_table_struct;
struct fasync_struct;
struct module;
struct proc_dir_entry;

#define TTY_MAGIC 0x5401
#define TTY_DRIVER_MAGIC 0x5402
#define TTY_LDISC_MAGIC 0x5403

#define TTY_FLIPBUF_LIMIT 65536 // buffer capacity one tty may hold at once
#define N_TTY_BUF_SIZE 4096

// tty_driver type and subtype.
#define TTY_DRIVER_TYPE_SYSTEM 1
#define TTY_DRIVER_TYPE_CONSOLE 2
#define TTY_DRIVER_TYPE_SERIAL 3
#define TTY_DRIVER_TYPE_PTY 4
#define SYSTEM_TYPE_TTY 1
#define SYSTEM_TYPE_CONSOLE 2
#define SERIAL_TYPE_NORMAL 1
#define PTY_TYPE_MASTER 1
#define PTY_TYPE_SLAVE 2

// tty_driver flags.
#define TTY_DRIVER_INSTALLED 0x01
#define TTY_DRIVER_RESET_TERMIOS 0x02
#define TTY_DRIVER_REAL_RAW 0x04
#define TTY_DRIVER_DYNAMIC_DEV 0x08
#define TTY_DRIVER_DEVPTS_MEM 0x10

// tty_struct flag bit numbers.
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_PUSH 6
#define TTY_CLOSING 7
#define TTY_LDISC 9
#define TTY_HW_COOK_OUT 14
#define TTY_HW_COOK_IN 15
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17
#define TTY_HUPPED 18
#define TTY_FLUSHING 19
#define TTY_FLUSHPENDING 20
#define TTY_CHARGED 21

// Flag bytes of received characters.
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

// The 24 driver operations in their order. A tty_operations table and the
// copy of it each tty_driver carries are both made from this one list, so
// the two cannot drift apart and tty_set_operations copies every slot.
#define TTY_OPERATION_SLOTS(SLOT) \
	SLOT(int, open, (struct tty_struct *tty, struct file *filp)) \
	SLOT(void, close, (struct tty_struct *tty, struct file *filp)) \
	SLOT(int, write, (struct tty_struct *tty, const unsigned char *buf, int count)) \
	SLOT(void, put_char, (struct tty_struct *tty, unsigned char ch)) \
	SLOT(void, flush_chars, (struct tty_struct *tty)) \
	SLOT(int, write_room, (struct tty_struct *tty)) \
	SLOT(int, chars_in_buffer, (struct tty_struct *tty)) \
	SLOT(int, ioctl, (struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)) \
	SLOT(long, compat_ioctl, (struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)) \
	SLOT(void, set_termios, (struct tty_struct *tty, struct ktermios *old)) \
	SLOT(void, throttle, (struct tty_struct *tty)) \
	SLOT(void, unthrottle, (struct tty_struct *tty)) \
	SLOT(void, stop, (struct tty_struct *tty)) \
	SLOT(void, start, (struct tty_struct *tty)) \
	SLOT(void, hangup, (struct tty_struct *tty)) \
	SLOT(void, break_ctl, (struct tty_struct *tty, int state)) \
	SLOT(void, flush_buffer, (struct tty_struct *tty)) \
	SLOT(void, set_ldisc, (struct tty_struct *tty)) \
	SLOT(void, wait_until_sent, (struct tty_struct *tty, int timeout)) \
	SLOT(void, send_xchar, (struct tty_struct *tty, char ch)) \
	SLOT(int, read_proc, (char *page, char **start, long off, int count, int *eof, void *data)) \
	SLOT(int, write_proc, (struct file *file, const char *buffer, unsigned long count, void *data)) \
	SLOT(int, tiocmget, (struct tty_struct *tty, struct file *file)) \
	SLOT(int, tiocmset, (struct tty_struct *tty, struct file *file, unsigned int set, unsigned int clear))

#define TTY_OPERATION_MEMBER(ret, name, args) ret(*name) args;

struct tty_operations {
	TTY_OPERATION_SLOTS(TTY_OPERATION_MEMBER)
};

struct tty_driver {
	int magic;
	struct cdev cdev;
	struct module *owner;
	const char *driver_name;
	const char *name;
	int name_base;
	int major;
	int minor_start;
	int minor_num;
	int num;
	short type;
	short subtype;
	struct ktermios init_termios;
	int flags;
	int refcount;
	struct proc_dir_entry *proc_entry;
	struct tty_driver *other;
	struct tty_struct **ttys;
	struct ktermios **termios;
	struct ktermios **termios_locked;
	void *driver_state;
	// The operations, copied from a tty_operations table.
	TTY_OPERATION_SLOTS(TTY_OPERATION_MEMBER)
	struct list_head tty_drivers;
	struct ve_struct *owner_env;
};

struct tty_ldisc {
	int magic;
	const char *name;
	int num;
	int flags;
	int (*open)(struct tty_struct *);
	void (*close)(struct tty_struct *);
	void (*flush_buffer)(struct tty_struct *tty);
	ssize_t (*chars_in_buffer)(struct tty_struct *tty);
	ssize_t (*read)(struct tty_struct *tty, struct file *file, unsigned char *buf, size_t nr);
	ssize_t (*write)(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr);
	int (*ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
	unsigned int (*poll)(struct tty_struct *, struct file *, struct poll_table_struct *);
	void (*hangup)(struct tty_struct *tty);
	void (*receive_buf)(struct tty_struct *, const unsigned char *cp, const char *fp, int count);
	void (*write_wakeup)(struct tty_struct *);
	struct module *owner;
	int refcount;
};
#define LDISC_FLAG_DEFINED 0x00000001

struct tty_buffer {
	struct tty_buffer *next;
	char *char_buf_ptr;
	unsigned char *flag_buf_ptr;
	int used;
	int size;
	int commit;
	int read;
	unsigned long data[0];
};

struct tty_bufhead {
	struct delayed_work work;
	spinlock_t lock;
	struct tty_buffer *head;
	struct tty_buffer *tail;
	struct tty_buffer *free;
	int memory_used;
};

struct tty_struct {
	int magic;
	struct tty_driver *driver;
	int index;
	struct tty_ldisc ldisc;
	struct mutex termios_mutex;
	struct ktermios *termios, *termios_locked;
	char name[64];
	struct pid *pgrp;
	struct pid *session;
	unsigned long flags;
	int count;
	struct winsize winsize;
	unsigned char stopped : 1, hw_stopped : 1, flow_stopped : 1, packet : 1;
	unsigned char low_latency : 1, warned : 1;
	unsigned char ctrl_status;
	unsigned int receive_room;
	struct tty_struct *link;
	struct fasync_struct *fasync; // the files that asked for SIGIO
	struct tty_bufhead buf;
	int alt_speed;
	wait_queue_head_t write_wait;
	wait_queue_head_t read_wait;
	struct work_struct hangup_work;
	void *disc_data;
	void *driver_data;
	struct list_head tty_files;

	// The default line discipline's state.
	unsigned int column;
	unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
	unsigned char closing : 1;
	unsigned short minimum_to_wake;
	unsigned long overrun_time;
	int num_overrun;
	unsigned long process_char_map[256 / (8 * sizeof(unsigned long))];
	char *read_buf;
	int read_head;
	int read_tail;
	int read_cnt;
	unsigned long read_flags[N_TTY_BUF_SIZE / (8 * sizeof(unsigned long))];
	int canon_data;
	unsigned long canon_head;
	unsigned int canon_column;

	struct mutex atomic_read_lock;
	struct mutex atomic_write_lock;
	unsigned char *write_buf;
	int write_cnt;
	spinlock_t read_lock;
	struct work_struct SAK_work;
	struct ve_struct *owner_env;
};

// ---- Globals -----------------------------------------------------------------------

KAPI struct list_head tty_drivers;
KAPI struct mutex tty_mutex;
KAPI struct ktermios tty_std_termios;
KAPI struct tty_ldisc tty_ldisc_N_TTY;
KAPI const unsigned int baud_table[];
KAPI const int n_baud_table;
// The virtual consoles' terminal driver ("tty", major 4): what /dev/tty0 opens.
KAPI struct tty_driver *console_driver;
KAPI const struct file_operations tty_fops;
KAPI const struct file_operations ptmx_fops;
KAPI const struct file_operations console_fops;
KAPI const struct file_operations hung_up_tty_fops;

// ---- Driver registry ---------------------------------------------------------------

KAPI struct tty_driver *alloc_tty_driver(int lines);
KAPI void put_tty_driver(struct tty_driver *driver);
KAPI void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op);
KAPI [[nodiscard]] int tty_register_driver(struct tty_driver *driver);
KAPI int tty_unregister_driver(struct tty_driver *driver);
// The line's class device in the "tty" class, or an error pointer.
struct device;
struct dev_class;
KAPI struct dev_class *tty_class;
// An environment's "tty" class with its ptmx class device (5:2), or an
// error pointer; and its end.
KAPI struct dev_class *init_ve_tty_class(void);
KAPI void fini_ve_tty_class(struct dev_class *ve_tty_class);
KAPI struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *device);
KAPI void tty_unregister_device(struct tty_driver *driver, unsigned index);
KAPI dev_t tty_devnum(struct tty_struct *tty);
KAPI void tty_line_name(struct tty_driver *driver, int index, char *p);
KAPI void pty_line_name(struct tty_driver *driver, int index, char *p);
KAPI struct tty_driver *get_tty_driver(dev_t device, int *index);

// ---- Life of a tty ------------------------------------------------------------------

KAPI struct tty_struct *alloc_tty_struct(void);
KAPI void initialize_tty_struct(struct tty_struct *tty);
KAPI int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine);
KAPI void check_tty_count(struct tty_struct *tty, const char *routine);
KAPI int tty_open(struct inode *inode, struct file *filp);
KAPI int ptmx_open(struct inode *inode, struct file *filp);
KAPI int tty_release(struct inode *inode, struct file *filp);

// ---- Services --------------------------------------------------------------------------

KAPI char *tty_name(struct tty_struct *tty, char *buf);
KAPI void tty_hangup(struct tty_struct *tty);
KAPI void tty_vhangup(struct tty_struct *tty);
KAPI int tty_hung_up_p(struct file *filp);
KAPI void do_SAK(struct tty_struct *tty);
KAPI void __do_SAK(struct tty_struct *tty);
KAPI void stop_tty(struct tty_struct *tty);
KAPI void start_tty(struct tty_struct *tty);
KAPI void tty_wakeup(struct tty_struct *tty);
KAPI int is_tty(struct file *filp);
// Straight through the driver: no line discipline, no log, no console.
KAPI void tty_write_message(struct tty_struct *tty, const char *msg);
KAPI int tty_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);
// TIOCCONS: console writes go to file; called on the console file itself it
// removes the redirect. -EBUSY while another redirect is set.
KAPI int tty_set_console_redirect(struct file *file);
KAPI void tty_default_put_char(struct tty_struct *tty, unsigned char ch);

// ---- Controlling terminal and job control ---------------------------------------------

KAPI int tty_check_change(struct tty_struct *tty);
KAPI struct tty_struct *get_current_tty(void);
KAPI void __proc_set_tty(struct task_struct *tsk, struct tty_struct *tty);
KAPI void proc_set_tty(struct task_struct *tsk, struct tty_struct *tty);
KAPI void proc_clear_tty(struct task_struct *p);
KAPI void session_clear_tty(struct pid *session);
KAPI void disassociate_ctty(int on_exit);
KAPI void no_tty(void);
// Sends a signal to every process of a group (priv: sent by the kernel).
KAPI int tty_kill_pgrp(struct pid *pgrp, int sig, int priv);
KAPI int is_ignored(int sig);
KAPI int tty_pgrp_orphaned(struct pid *pgrp);

// ---- Line disciplines ----------------------------------------------------------------

KAPI int tty_register_ldisc(int disc, struct tty_ldisc *new_ldisc);
KAPI int tty_unregister_ldisc(int disc);
KAPI struct tty_ldisc *tty_ldisc_get(int disc);
KAPI void tty_ldisc_put(int disc);
KAPI struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
KAPI struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
KAPI void tty_ldisc_deref(struct tty_ldisc *ld);
KAPI void tty_ldisc_flush(struct tty_struct *tty);
KAPI void tty_ldisc_assign(struct tty_struct *tty, struct tty_ldisc *ld);
KAPI void tty_ldisc_enable(struct tty_struct *tty);
KAPI int tty_set_ldisc(struct tty_struct *tty, int ldisc);
KAPI wait_queue_head_t tty_ldisc_wait;
KAPI spinlock_t tty_ldisc_lock;

// ---- Flip buffers -------------------------------------------------------------------

KAPI void tty_buffer_init(struct tty_struct *tty);
KAPI void tty_buffer_free_all(struct tty_struct *tty);
KAPI void tty_buffer_flush(struct tty_struct *tty);
KAPI int tty_buffer_request_room(struct tty_struct *tty, size_t size);
KAPI int tty_insert_flip_string(struct tty_struct *tty, const unsigned char *chars, size_t size);
KAPI int tty_insert_flip_string_flags(struct tty_struct *tty, const unsigned char *chars, const char *flags,
				      size_t size);
KAPI int tty_prepare_flip_string(struct tty_struct *tty, unsigned char **chars, size_t size);
KAPI int tty_prepare_flip_string_flags(struct tty_struct *tty, unsigned char **chars, char **flags, size_t size);
KAPI void tty_flip_buffer_push(struct tty_struct *tty);
KAPI void tty_schedule_flip(struct tty_struct *tty);
KAPI void flush_to_ldisc(struct work_struct *work);

static inline int tty_insert_flip_char(struct tty_struct *tty, unsigned char ch, char flag)
{
	struct tty_buffer *tb = tty->buf.tail;
	if (tb && tb->used < tb->size) {
		tb->flag_buf_ptr[tb->used] = (unsigned char)flag;
		tb->char_buf_ptr[tb->used++] = (char)ch;
		return 1;
	}
	return tty_insert_flip_string_flags(tty, &ch, &flag, 1);
}

// ---- Termios ------------------------------------------------------------------------

KAPI speed_t tty_termios_baud_rate(struct ktermios *termios);
KAPI speed_t tty_termios_input_baud_rate(struct ktermios *termios);
KAPI void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
KAPI void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
KAPI speed_t tty_get_baud_rate(struct tty_struct *tty);
KAPI void tty_termios_copy_hw(struct ktermios *new_termios, struct ktermios *old);
KAPI int tty_termios_hw_change(struct ktermios *a, struct ktermios *b);
KAPI void tty_wait_until_sent(struct tty_struct *tty, long timeout);
KAPI int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
KAPI int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
KAPI int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
KAPI void change_termios(struct tty_struct *tty, struct ktermios *new_termios);
KAPI void tty_reset_termios(struct tty_struct *tty);

// ---- The default line discipline (also used by its tests) ---------------------------

KAPI ssize_t n_tty_chars_in_buffer(struct tty_struct *tty);
KAPI void n_tty_flush_buffer(struct tty_struct *tty);
KAPI int n_tty_inq_canon(struct tty_struct *tty);

// Termios macros on a tty.
#define I_FLAG(tty, f) ((tty)->termios->c_iflag & (f))
#define O_FLAG(tty, f) ((tty)->termios->c_oflag & (f))
#define C_FLAG(tty, f) ((tty)->termios->c_cflag & (f))
#define L_FLAG(tty, f) ((tty)->termios->c_lflag & (f))
#define C_BAUD(tty) C_FLAG(tty, CBAUD)
#define C_CLOCAL(tty) C_FLAG(tty, CLOCAL)
#define C_CRTSCTS(tty) C_FLAG(tty, CRTSCTS)
#define C_HUPCL(tty) C_FLAG(tty, HUPCL)
#define I_IXOFF(tty) I_FLAG(tty, IXOFF)
#define START_CHAR(tty) ((tty)->termios->c_cc[VSTART])
#define STOP_CHAR(tty) ((tty)->termios->c_cc[VSTOP])

