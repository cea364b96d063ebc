// Spinlocks and reader-writer locks: the lock-word encodings, trylock
// semantics, and that the interrupt forms leave the interrupt flag as the
// caller had it (through a fake paravirt interrupt table).
#include <gtest/gtest.h>
#include <thread>
#include "hosted.h"
#include <kavix/spinlock.h>
#include <kavix/bottom_half.h>

#ifndef __pvop
#define __pvop
#endif

static unsigned long fake_flags = X86_EFLAGS_IF;
static int bh_depth;

static unsigned long __pvop fake_save_fl() { return fake_flags; }
static void __pvop fake_restore_fl(unsigned long f) { fake_flags = f; }
static void __pvop fake_irq_disable() { fake_flags &= ~X86_EFLAGS_IF; }
static void __pvop fake_irq_enable() { fake_flags |= X86_EFLAGS_IF; }
static void __pvop fake_nop() {}

extern "C" struct pv_irq_ops pv_irq_ops = {fake_nop, fake_save_fl, fake_restore_fl, fake_irq_disable,
					   fake_irq_enable, fake_nop, fake_nop};
extern "C" void local_bh_disable(void) { bh_depth++; }
extern "C" void local_bh_enable(void) { bh_depth--; }
extern "C" void local_bh_enable_ip(unsigned long) { bh_depth--; }
extern "C" char __lock_text_start[1], __lock_text_end[1];
char __lock_text_start[1], __lock_text_end[1];

TEST(Spinlock, WordEncodingAndTrylock)
{
	DEFINE_SPINLOCK(l);
	EXPECT_EQ((signed char)l.slock, 1);
	EXPECT_FALSE(spin_is_locked(&l));
	spin_lock(&l);
	EXPECT_EQ((signed char)l.slock, 0);
	EXPECT_TRUE(spin_is_locked(&l));
	EXPECT_EQ(spin_trylock(&l), 0);
	spin_unlock(&l);
	EXPECT_EQ((signed char)l.slock, 1);
	EXPECT_EQ(spin_trylock(&l), 1);
	EXPECT_EQ(spin_trylock(&l), 0);
	spin_unlock(&l);
	EXPECT_EQ((signed char)l.slock, 1);
}

TEST(Spinlock, IrqFormsRestoreTheCallersFlag)
{
	DEFINE_SPINLOCK(l);
	struct Case {
		unsigned long before;
	} cases[] = {{X86_EFLAGS_IF}, {0}};
	for (auto c : cases) {
		fake_flags = c.before;
		unsigned long flags;
		spin_lock_irqsave(&l, flags);
		EXPECT_EQ(flags, c.before);
		EXPECT_EQ(fake_flags & X86_EFLAGS_IF, 0u);
		spin_unlock_irqrestore(&l, flags);
		EXPECT_EQ(fake_flags, c.before);

		DEFINE_RWLOCK(rw);
		write_lock_irqsave(&rw, flags);
		EXPECT_EQ(flags, c.before);
		EXPECT_EQ(fake_flags & X86_EFLAGS_IF, 0u);
		write_unlock_irqrestore(&rw, flags);
		EXPECT_EQ(fake_flags, c.before);
	}
}

TEST(Spinlock, BhFormsBalanceBottomHalves)
{
	DEFINE_SPINLOCK(l);
	bh_depth = 0;
	spin_lock_bh(&l);
	EXPECT_EQ(bh_depth, 1);
	EXPECT_EQ(spin_trylock_bh(&l), 0);
	EXPECT_EQ(bh_depth, 1); // a failed trylock gives bottom halves back
	spin_unlock_bh(&l);
	EXPECT_EQ(bh_depth, 0);
}

TEST(RwLock, ReadersShareWritersExclude)
{
	DEFINE_RWLOCK(rw);
	EXPECT_EQ(rw.lock, RW_LOCK_BIAS);
	read_lock(&rw);
	read_lock(&rw);
	EXPECT_EQ(rw.lock, RW_LOCK_BIAS - 2);
	EXPECT_EQ(write_trylock(&rw), 0);
	EXPECT_EQ(rw.lock, RW_LOCK_BIAS - 2); // a failed write trylock gives the bias back
	EXPECT_EQ(read_trylock(&rw), 1);
	read_unlock(&rw);
	read_unlock(&rw);
	read_unlock(&rw);
	EXPECT_EQ(rw.lock, RW_LOCK_BIAS);
	write_lock(&rw);
	EXPECT_EQ(rw.lock, 0);
	EXPECT_EQ(read_trylock(&rw), 0);
	EXPECT_EQ(rw.lock, 0);
	write_unlock(&rw);
	EXPECT_EQ(rw.lock, RW_LOCK_BIAS);
}

TEST(Spinlock, ExcludesAcrossThreads)
{
	DEFINE_SPINLOCK(l);
	long counter = 0;
	auto work = [&] {
		for (int i = 0; i < 20000; i++) {
			SpinGuard g(&l);
			long v = counter;
			asm volatile("" ::: "memory");
			counter = v + 1;
		}
	};
	std::thread a(work), b(work);
	a.join();
	b.join();
	EXPECT_EQ(counter, 40000);
}
