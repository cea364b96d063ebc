// The serial core: between the terminal layer and UART hardware drivers. A
// driver describes itself with a uart_driver and each port with a uart_port
// and its uart_port_ops; the core makes a terminal driver of it with the
// transmit ring, open/close/hang-up, modem and flow control, speeds and
// console support.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/mutex.h>
#include <kavix/wait.h>
#include <kavix/interrupt.h>
#include <asm/termbits.h>

// Ties together the records behind a serial line. A uart_driver points at its uart_state records,
// and each state links a uart_port, the hardware side, to a uart_info, which holds the terminal,
// the transmit ring and the wait queues. The port points at the same kind of uart_info and at the
// operations table through which its hardware is driven. The ring macros do the index arithmetic
// for waiting output. The two records shared with user space have layouts pinned by assertions.
struct tty_struct;
struct tty_driver;
struct console;
struct module;
struct uart_port;
struct uart_info;
struct serial_settings;

// The counters are unsigned and wrap at 2^32, so the difference of two snapshots stays right
// across one wrap.
struct uart_counters {
	u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

// Each operation gets the port as its first argument, so one constant table can serve many ports.
struct uart_port_ops {
	unsigned int (*tx_empty)(struct uart_port *);
	void (*set_mctrl)(struct uart_port *, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *);
	void (*stop_tx)(struct uart_port *);
	void (*start_tx)(struct uart_port *);
	void (*send_xchar)(struct uart_port *, char ch);
	void (*stop_rx)(struct uart_port *);
	void (*enable_ms)(struct uart_port *);
	void (*break_ctl)(struct uart_port *, int ctl);
	int (*startup)(struct uart_port *);
	void (*shutdown)(struct uart_port *);
	void (*set_termios)(struct uart_port *, struct ktermios *new_termios, struct ktermios *old);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int oldstate);
	int (*set_wake)(struct uart_port *, unsigned int state);
	const char *(*type)(struct uart_port *);
	void (*release_port)(struct uart_port *);
	int (*request_port)(struct uart_port *);
	void (*config_port)(struct uart_port *, int);
	int (*verify_port)(struct uart_port *, struct serial_settings *);
	int (*ioctl)(struct uart_port *, unsigned int, unsigned long);
};

// The access kinds are consecutive numbers, not bits, so compare iotype for equality. A zeroed
// uart_port reads as UPIO_PORT.
#define UPIO_PORT 0
#define UPIO_HUB6 1
#define UPIO_MEM 2
#define UPIO_MEM32 3
#define UPIO_AU 4
#define UPIO_TSI 5
#define UPIO_DWAPB 6
#define UPIO_RM9000 7

// uart_port flags (also the flags of TIOCGSERIAL's record).
#define UPF_FOURPORT (1U << 1)
#define UPF_SAK (1U << 2)
// Bits 4, 5 and 12 form one field holding a speed choice. UPF_SPD_CUST is 0x10 | 0x20 and
// UPF_SPD_WARP is 0x10 | 0x1000, so mask the flags first and compare the result. Testing flags &
// UPF_SPD_HI alone would also match the custom and warp settings.
#define UPF_SPD_MASK 0x1030U
#define UPF_SPD_HI 0x10U
#define UPF_SPD_VHI 0x20U
#define UPF_SPD_CUST 0x30U
#define UPF_SPD_SHI 0x1000U
#define UPF_SPD_WARP 0x1010U
#define UPF_SKIP_TEST (1U << 6)
#define UPF_AUTO_IRQ (1U << 7)
#define UPF_HARDPPS_CD (1U << 11)
#define UPF_LOW_LATENCY (1U << 13)
#define UPF_BUGGY_UART (1U << 14)
#define UPF_MAGIC_MULTIPLIER (1U << 16)
#define UPF_CONS_FLOW (1U << 23)
#define UPF_SHARE_IRQ (1U << 24)
#define UPF_BOOT_AUTOCONF (1U << 28)
#define UPF_FIXED_PORT (1U << 29)
#define UPF_DEAD (1U << 30)
#define UPF_IOREMAP (1U << 31)
// Covers bits 0 to 14 and bit 16. UPF_CONS_FLOW and the flags above it lie outside the mask.
#define UPF_CHANGE_MASK 0x17fffU
// Comes to 0x3030, a subset of UPF_CHANGE_MASK.
#define UPF_USR_MASK (UPF_SPD_MASK | UPF_LOW_LATENCY)

struct uart_port {
	spinlock_t lock;
	unsigned int iobase;
	unsigned char *membase;
	unsigned int irq;
	unsigned int uartclk;
	unsigned int fifosize;
	unsigned char x_char;
	unsigned char regshift;
	unsigned char iotype;
	// Fills the fourth byte of this group, so the next int is aligned without hidden padding.
	unsigned char unused1;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	struct uart_info *info;
	struct uart_counters icount;
	struct console *cons;
	unsigned long sysrq;
	unsigned int flags;
	unsigned int mctrl;
	unsigned int timeout;
	unsigned int type;
	const struct uart_port_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	// 64 bits wide, while pointers here have 32, so it can hold an address above 4 GiB that
	// membase could not.
	u64 mapbase;
	struct device *dev;
	unsigned char hub6;
	unsigned char suspended;
	void *private_data;
};

// uart_info flags.
#define UIF_CHECK_CD (1U << 25)
#define UIF_CTS_FLOW (1U << 26)
// Bits 29 to 31 coincide with UPF_FIXED_PORT, UPF_DEAD and UPF_IOREMAP. These belong in
// uart_info::flags only; testing them on a port's flags compiles but reads something else.
#define UIF_NORMAL_ACTIVE (1U << 29)
#define UIF_SUSPENDED (1U << 30)
#define UIF_INITIALIZED (1U << 31)

// Characters enter at head and leave at tail; equal indexes mean an empty ring.
struct circ_buf {
	char *buf;
	int head;
	int tail;
};

// Must stay a power of two, because the macros below wrap by masking with the size less one. The
// buffer behind xmit.buf needs this many bytes.
#define UART_XMIT_SIZE 4096
#define uart_circ_empty(circ) ((circ)->head == (circ)->tail)
#define uart_circ_clear(circ) ((circ)->head = (circ)->tail = 0)
// The mask also corrects a negative difference: with head 5 and tail 4090, -4085 & 4095 gives 11
// waiting characters.
#define uart_circ_chars_pending(circ) (((circ)->head - (circ)->tail) & (UART_XMIT_SIZE - 1))
// One slot stays unused, since a completely full ring would have head equal to tail and look
// empty. With head 5 and tail 4090 this gives 4084, which with the 11 waiting makes 4095.
#define uart_circ_chars_free(circ) (((circ)->tail - (circ)->head - 1) & (UART_XMIT_SIZE - 1))
#define WAKEUP_CHARS 256

struct uart_info {
	struct tty_struct *tty;
	struct circ_buf xmit;
	unsigned int flags;
	int blocked_open;
	int drainers; // tasks waiting for the transmitter to empty
	struct tasklet_struct tlet;
	wait_queue_head_t open_wait;
	wait_queue_head_t delta_msr_wait;
};

// Does not fit the 16-bit closing_wait of serial_settings, so the value needs translating between
// that record and uart_state.
#define USF_CLOSING_WAIT_NONE (~0U)

struct uart_state {
	unsigned int close_delay;
	unsigned int closing_wait;
	int count;
	int pm_state;
	struct uart_info *info;
	struct uart_port *port;
	struct mutex mutex;
};

struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_state *state;
	struct tty_driver *tty_driver;
};

// The user record of TIOCGSERIAL/TIOCSSERIAL.
struct serial_settings {
	int type;
	int line;
	unsigned int port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	unsigned short close_delay;
	char io_type;
	char reserved_char[1];
	int hub6;
	unsigned short closing_wait;
	unsigned short closing_wait2;
	unsigned char *iomem_base;
	// Two bytes of padding follow, at offsets 50 and 51, which bring port_high to 52. Filling the
	// record field by field leaves them unset.
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};
// The size and offsets hold only with 4-byte pointers and longs. A changed field that moves the
// others stops the build instead of breaking user programs.
static_assert(sizeof(struct serial_settings) == 60);
static_assert(__builtin_offsetof(struct serial_settings, io_type) == 34 &&
	      __builtin_offsetof(struct serial_settings, closing_wait) == 40 &&
	      __builtin_offsetof(struct serial_settings, iomem_base) == 44 &&
	      __builtin_offsetof(struct serial_settings, port_high) == 52);

// The eleven named counters stand in the same order as in uart_counters.
struct serial_counters {
	int cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
	// Pads the record to 20 ints, 80 bytes. A new counter has to take its place from here to keep
	// the size.
	int reserved[9];
};
static_assert(sizeof(struct serial_counters) == 80);

// The result may not be ignored: registration can fail.
KAPI [[nodiscard]] int uart_register_driver(struct uart_driver *drv);
KAPI void uart_unregister_driver(struct uart_driver *drv);
KAPI int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
KAPI int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
KAPI int uart_match_port(struct uart_port *port1, struct uart_port *port2);
KAPI int uart_suspend_port(struct uart_driver *drv, struct uart_port *port);
KAPI int uart_resume_port(struct uart_driver *drv, struct uart_port *port);
KAPI void uart_write_wakeup(struct uart_port *port);
KAPI void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
KAPI unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, struct ktermios *old,
				     unsigned int min, unsigned int max);
KAPI unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
// The caller supplies the routine that puts out a character, so the call is not tied to one kind
// of hardware.
KAPI void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			     void (*putchar)(struct uart_port *, int));
// Results come back through the four pointers, and the void return leaves no way to report a
// malformed string.
KAPI void uart_parse_options(char *options, int *baud, int *parity, int *bits, int *flow);
KAPI int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow);
KAPI struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co);
KAPI struct tty_driver *uart_console_device(struct console *co, int *index);

