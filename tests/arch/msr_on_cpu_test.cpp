// Register accesses on a chosen processor, on a one-processor system: this
// processor's registers are reached directly, the guarded forms report a
// missing register, and another processor (offline or absent) is
// unreachable.
#include <gtest/gtest.h>
#include <map>

#include "hosted.h"
#include "fake_cpu.h"
#include <asm/msr.h>
#include <asm/thread_info.h>
#include <kavix/errno.h>
#include <kavix/cpumask.h>

namespace {
std::map<unsigned int, u64> msrs; // registers that exist on this processor

u64 __pvregs fake_read_msr(unsigned int msr, int *err)
{
	auto it = msrs.find(msr);
	*err = it == msrs.end() ? -EFAULT : 0;
	return it == msrs.end() ? 0 : it->second;
}

int __pvregs fake_write_msr(unsigned int msr, unsigned low, unsigned high)
{
	auto it = msrs.find(msr);
	if (it == msrs.end())
		return -EFAULT;
	it->second = ((u64)high << 32) | low;
	return 0;
}

} // namespace

struct pv_cpu_ops pv_cpu_ops;
cpumask_t cpu_online_map = {{1ul << 3}};

TEST(MsrOnCpu, ThisProcessorDirectlyOthersUnreachable)
{
	pv_cpu_ops.read_msr = fake_read_msr;
	pv_cpu_ops.write_msr = fake_write_msr;
	fakecpu::thread.cpu = 3;
	msrs = {{MSR_IA32_MISC_ENABLE, 0x1234567800000089ull}};

	u32 l = 1, h = 1;
	EXPECT_EQ(rdmsr_on_cpu(3, MSR_IA32_MISC_ENABLE, &l, &h), 0);
	EXPECT_EQ(l, 0x89u);
	EXPECT_EQ(h, 0x12345678u);
	EXPECT_EQ(wrmsr_on_cpu(3, MSR_IA32_MISC_ENABLE, 5, 6), 0);
	EXPECT_EQ(msrs[MSR_IA32_MISC_ENABLE], 0x600000005ull);
	EXPECT_EQ(rdmsr_safe_on_cpu(3, MSR_IA32_MISC_ENABLE, &l, &h), 0);
	EXPECT_EQ(l, 5u);
	EXPECT_EQ(wrmsr_safe_on_cpu(3, MSR_IA32_MISC_ENABLE, 7, 0), 0);
	EXPECT_EQ(msrs[MSR_IA32_MISC_ENABLE], 7u);

	// A missing register: only the guarded forms say so.
	EXPECT_EQ(rdmsr_safe_on_cpu(3, MSR_K7_HWCR, &l, &h), -EFAULT);
	EXPECT_EQ(wrmsr_safe_on_cpu(3, MSR_K7_HWCR, 1, 0), -EFAULT);
	EXPECT_EQ(rdmsr_on_cpu(3, MSR_K7_HWCR, &l, &h), 0);
	EXPECT_EQ(wrmsr_on_cpu(3, MSR_K7_HWCR, 1, 0), 0);

	// Another processor: every form fails and nothing is touched here.
	EXPECT_EQ(rdmsr_on_cpu(0, MSR_IA32_MISC_ENABLE, &l, &h), -ENXIO);
	EXPECT_EQ(rdmsr_safe_on_cpu(0, MSR_IA32_MISC_ENABLE, &l, &h), -ENXIO);
	EXPECT_EQ(wrmsr_on_cpu(4, MSR_IA32_MISC_ENABLE, 9, 9), -ENXIO);
	EXPECT_EQ(wrmsr_safe_on_cpu(4, MSR_IA32_MISC_ENABLE, 9, 9), -ENXIO);
	EXPECT_EQ(rdmsr_on_cpu(NR_CPUS, MSR_IA32_MISC_ENABLE, &l, &h), -ENXIO);
	EXPECT_EQ(msrs[MSR_IA32_MISC_ENABLE], 7u);
}
