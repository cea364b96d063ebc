// Device interrupt vectors: the timer keeps 0x31, the others come from 0x39
// upwards in steps of 8 and then from the next offsets (0x32, 0x3a, ...),
// never a vector already in use (the system call's, the APIC's own from
// 0xef), until none is left.
#include <gtest/gtest.h>
#include <set>

#include "hosted.h"
#include "fake_cpu.h"
#include <asm/io_apic.h>
#include <asm/apic.h>
#include <kavix/errno.h>

unsigned long used_vectors[256 / (8 * sizeof(unsigned long))];
// The spinlock unit's bottom-half forms, unused here.
extern "C" {
void local_bh_disable(void) {}
void local_bh_enable_ip(unsigned long) {}
}

TEST(Vectors, OrderReservationsAndExhaustion)
{
	// As trap set-up leaves it: the exceptions and the system call taken.
	for (int i = 0; i < 0x20; i++)
		set_bit(i, used_vectors);
	set_bit(0x80, used_vectors);
	reserve_system_vectors();

	EXPECT_EQ(assign_irq_vector(0), 0x31);
	std::vector<int> got;
	for (int irq = 1; irq <= 24; irq++)
		got.push_back(assign_irq_vector(irq));
	std::vector<int> want;
	for (int v = 0x39; v < 0xef; v += 8)
		want.push_back(v);
	want.push_back(0x32); // the first wrap
	EXPECT_EQ(got, want);
	EXPECT_EQ(assign_irq_vector(5), got[4]); // an interrupt keeps its vector
	EXPECT_EQ(assign_irq_vector(0), 0x31);

	// Every free vector below the system vectors once, then no more.
	std::set<int> all(got.begin(), got.end());
	int irq = 25, v;
	while ((v = assign_irq_vector(irq)) > 0) {
		EXPECT_TRUE(all.insert(v).second) << std::hex << v;
		irq++;
	}
	EXPECT_EQ(v, -ENOSPC);
	EXPECT_EQ(all.count(0x31), 0u);
	EXPECT_EQ(all.count(0x80), 0u);
	EXPECT_EQ(*all.begin(), 0x32);
	EXPECT_EQ(*all.rbegin(), 0xee);
	EXPECT_EQ(all.size(), size_t(0xee - 0x32 + 1 - 1)); // 0x32..0xee but 0x80
	EXPECT_EQ(assign_irq_vector(irq + 1), -ENOSPC);
}
