// Terminal costs in guest instructions: one byte written on a pseudo-terminal
// master and read back on the slave in raw mode (both line disciplines and
// the pty driver), and reading 1 MB from /dev/zero and from /dev/urandom in
// 4 KB reads.
#include <kavix/bench.h>
#include <kavix/tty.h>
#include <kavix/fs.h>
#include "../selftest/devnode.h"
#include <kavix/fdtable.h>
#include <kavix/dcache.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <asm/uaccess.h>

namespace {


// Calls the driver's ioctl directly, with no system-call entry in between. Callers pass addresses
// of kernel variables as arg, which relies on the KERNEL_DS set in the benchmark body.
long ioc(struct file *f, unsigned cmd, unsigned long arg)
{
	return f->f_op->ioctl(f->f_path.dentry->d_inode, f, cmd, arg);
}

void bench_pty(void)
{
	struct file *m = open_dev("/bench_ptmx", 5, 2, O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (IS_ERR(m)) {
		printk("bench tty: no pty\n");
		return;
	}
	int index = 0, zero = 0;
	// Fills in index, which becomes the slave's minor number in the open below, so it has to come
	// first.
	ioc(m, TIOCI_GPTN, (unsigned long)&index);
	// A zero clears the slave's lock; a locked slave refuses to be opened.
	ioc(m, TIOCI_SPTLCK, (unsigned long)&zero);
	struct file *s = open_dev("/bench_pts", 136, (unsigned)index, O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (IS_ERR(s)) {
		filp_close(m, current->files);
		printk("bench tty: no pty slave\n");
		return;
	}
	struct termios t;
	ioc(s, TCI_GETS, (unsigned long)&t);
	// Without canonical mode a lone byte is readable with no newline after it, and without echo
	// nothing is sent back to the master.
	t.c_lflag = 0;
	t.c_iflag = 0;
	t.c_oflag = 0;
	ioc(s, TCI_SETS, (unsigned long)&t);
	const unsigned long rounds = 20000;
	char c = 'x';
	loff_t pos = 0;
	u64 start = bench_cycles();
	for (unsigned long i = 0; i < rounds; i++) {
		m->f_op->write(m, &c, 1, &pos);
		s->f_op->read(s, &c, 1, &pos);
	}
	bench_report("tty", "pty byte round trip", rounds, bench_cycles() - start);
	filp_close(s, current->files);
	filp_close(m, current->files);
}

// One reported operation is a whole round: 256 reads of 4096 bytes, 1048576 bytes. With 8 rounds
// that makes 2048 reads.
void bench_read_1mb(const char *what, unsigned minor, unsigned long rounds)
{
	struct file *f = open_dev("/bench_memdev", 1, minor, O_RDONLY);
	if (IS_ERR(f))
		return;
	// Static, to keep 4 KB off the kernel stack.
	static char buf[4096];
	loff_t pos = 0;
	u64 start = bench_cycles();
	for (unsigned long r = 0; r < rounds; r++)
		for (int i = 0; i < 256; i++)
			f->f_op->read(f, buf, sizeof(buf), &pos);
	bench_report("tty", what, rounds, bench_cycles() - start);
	filp_close(f, current->files);
}

} // namespace

KBENCH_THREADS(tty)
{
	mm_segment_t old_fs = get_fs();
	// Lets the user-copy routines accept the kernel buffers passed to read, write and ioctl; the
	// old limit is restored at the end.
	set_fs(KERNEL_DS);
	bench_pty();
	bench_read_1mb("read 1 MB /dev/zero", 5, 8);
	bench_read_1mb("read 1 MB /dev/urandom", 9, 2);
	set_fs(old_fs);
}
