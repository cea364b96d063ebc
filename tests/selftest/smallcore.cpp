// Small core services from inside the kernel: the byte FIFO's sizes, order
// and counters across their wrap, and the ISA DMA channel registry with its
// /proc/dma listing.
#include <kavix/selftest.h>
#include <kavix/kfifo.h>
#include <kavix/gfp.h>
#include <kavix/slab.h>
#include <kavix/syscalls.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/uaccess.h>
#include <asm/dma.h>
#include "kfile.h"

namespace {

void fifo_sizes_and_order(struct selftest_ctx *__kt)
{
	static unsigned char in[200], out[200];
	for (unsigned i = 0; i < sizeof(in); i++)
		in[i] = (unsigned char)i;
	DEFINE_SPINLOCK(lock);
	struct kfifo *f = kfifo_alloc(100, GFP_KERNEL, &lock);
	KT_EXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;
	KT_EXPECT_EQ(f->size, 128u);
	KT_EXPECT_EQ(kfifo_put(f, in, 200), 128u);
	KT_EXPECT_EQ(kfifo_put(f, in, 1), 0u);
	KT_EXPECT_EQ(kfifo_get(f, out, 50), 50u);
	KT_EXPECT(!memcmp(out, in, 50));
	KT_EXPECT_EQ(kfifo_len(f), 78u);
	// The next put wraps round the buffer's end.
	KT_EXPECT_EQ(kfifo_put(f, in + 128, 60), 50u);
	KT_EXPECT_EQ(kfifo_get(f, out, 200), 128u);
	KT_EXPECT(!memcmp(out, in + 50, 78) && !memcmp(out + 78, in + 128, 50));
	KT_EXPECT_EQ(kfifo_get(f, out, 1), 0u);

	// The counters run over 2^32 without losing a byte.
	f->in = f->out = 0xffffffc0u;
	KT_EXPECT_EQ(__kfifo_put(f, in, 100), 100u);
	KT_EXPECT(f->in == 36u && __kfifo_len(f) == 100u);
	KT_EXPECT_EQ(__kfifo_get(f, out, 100), 100u);
	KT_EXPECT(!memcmp(out, in, 100));
	kfifo_free(f);

	// A buffer of the caller's.
	static unsigned char mine[16];
	f = kfifo_init(mine, sizeof(mine), GFP_KERNEL, &lock);
	KT_EXPECT(!IS_ERR(f) && f->buffer == mine);
	if (!IS_ERR(f)) {
		KT_EXPECT_EQ(__kfifo_put(f, in, 20), 16u);
		kfree(f);
	}
}

void dma_channels(struct selftest_ctx *__kt)
{
	char text[256];
	KT_EXPECT_EQ(request_dma(4, "kt"), -EBUSY); // the cascade, from boot on
	KT_EXPECT_EQ(request_dma(8, "kt"), -EINVAL);
	KT_EXPECT_EQ(request_dma(2, "kt-first"), 0);
	KT_EXPECT_EQ(request_dma(2, "kt-second"), -EBUSY);
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/kt-dma", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/kt-dma", (char *)"proc", 0, nullptr), 0);
	KT_EXPECT(kt_read_file("/kt-dma/dma", text, sizeof(text)) > 0);
	KT_EXPECT(!strcmp(text, " 2: kt-first\n 4: cascade\n"));
	free_dma(2);
	KT_EXPECT(kt_read_file("/kt-dma/dma", text, sizeof(text)) > 0);
	KT_EXPECT(!strcmp(text, " 4: cascade\n"));
	KT_EXPECT_EQ(sys_umount((char *)"/kt-dma", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/kt-dma"), 0);
	set_fs(old_fs);
	KT_EXPECT_EQ(request_dma(2, "kt"), 0);
	free_dma(2);
	free_dma(2); // warns, changes nothing
	free_dma(9);
	KT_EXPECT_EQ(request_dma(4, "kt"), -EBUSY);
}

} // namespace

KSELFTEST_THREADS(smallcore)
{
	fifo_sizes_and_order(__kt);
	dma_channels(__kt);
}
