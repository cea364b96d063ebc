// Spinlocks and reader-writer locks: the lock-word encodings, trylock
// semantics, and that the interrupt forms leave the interrupt flag as the
// caller had it (through a fake paravirt interrupt table).
#include <gtest/gtest.h>
#include <thread>
#include "hosted.h"
#include <kavix/spinlock.h>
#include <kavix/bottom_half.h>

#include "fake_cpu.h"

// Single-threaded cases take a lock, try it again while it is held and release it, reading the
// lock word or a fake's state in between; the last case races two threads. Each test makes its own
// locks. The shared state is this counter and the fake interrupt flag, and tests that check either
// set it first.
static int bh_depth;

extern "C" void local_bh_disable(void) { bh_depth++; }
extern "C" void local_bh_enable(void) { bh_depth--; }
extern "C" void local_bh_enable_ip(unsigned long) { bh_depth--; }

TEST(Spinlock, WordEncodingAndTrylock)
{
	DEFINE_SPINLOCK(l);
	// The cast keeps just the low byte of the word: 1 is free, 0 is held.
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
		// Starting with interrupts off catches an unlock that simply turns them on.
		unsigned long before;
	} cases[] = {{X86_EFLAGS_IF}, {0}};
	for (auto c : cases) {
		fakecpu::set_irqs(c.before);
		unsigned long flags;
		spin_lock_irqsave(&l, flags);
		EXPECT_EQ(flags, c.before);
		EXPECT_FALSE(fakecpu::irqs_enabled());
		spin_unlock_irqrestore(&l, flags);
		EXPECT_EQ(fakecpu::irqs_enabled(), (bool)c.before);

		DEFINE_RWLOCK(rw);
		write_lock_irqsave(&rw, flags);
		EXPECT_EQ(flags, c.before);
		EXPECT_FALSE(fakecpu::irqs_enabled());
		write_unlock_irqrestore(&rw, flags);
		EXPECT_EQ(fakecpu::irqs_enabled(), (bool)c.before);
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
	// Three releases: two for the read_lock calls, one for the successful read_trylock.
	read_unlock(&rw);
	read_unlock(&rw);
	read_unlock(&rw);
	EXPECT_EQ(rw.lock, RW_LOCK_BIAS);
	write_lock(&rw);
	EXPECT_EQ(rw.lock, 0);
	// A writer holds the whole bias, so a failed reader must put back the 1 it tried to take.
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
			// Keeps the load and the store apart, so without exclusion both threads could read 7
			// and both store 8, losing a count.
			asm volatile("" ::: "memory");
			counter = v + 1;
		}
	};
	std::thread a(work), b(work);
	a.join();
	b.join();
	EXPECT_EQ(counter, 40000);
}
