// See fake_proc.h.
#include "hosted.h"
#include "fake_proc.h"
#include "stubs.h"
#include <asm/paravirt.h>
#include <kavix/errno.h>

namespace fakeproc {
std::map<unsigned, u64> msr;
// Registers listed here fail both reads and writes with -EFAULT.
std::set<unsigned> msr_faults;
// Successful writes in call order, repeats included, where msr keeps just the last value of each
// register.
std::vector<std::pair<unsigned, u64>> msr_writes;
std::map<u8, u8> cx86;
unsigned long cr0, cr3, cr4;
int wbinvd_calls, tlb_flushes;
static u8 cx86_index;

static u64 __pvregs read_msr(unsigned int m, int *err)
{
	*err = msr_faults.count(m) ? -EFAULT : 0;
	// A register never set reads as 0 and gains an entry in msr; a faulting read adds none.
	return *err ? 0 : msr[m];
}
static int __pvregs write_msr(unsigned int m, unsigned lo, unsigned hi)
{
	if (msr_faults.count(m))
		return -EFAULT;
	// Widened before the shift, as a 32-bit value cannot be shifted by 32: hi 1 and lo 2 give
	// 0x100000002.
	u64 v = ((u64)hi << 32) | lo;
	msr[m] = v;
	msr_writes.push_back({m, v});
	return 0;
}
static unsigned long get_cr0() { return cr0; }
static void __pvregs set_cr0(unsigned long v) { cr0 = v; }
static unsigned long get_cr3() { return cr3; }
// Counted as a flush even when the value is unchanged, so tlb_flushes mixes these writes with the
// calls to flush.
static void __pvregs set_cr3(unsigned long v) { cr3 = v; tlb_flushes++; }
static unsigned long get_cr4() { return cr4; }
static void __pvregs set_cr4(unsigned long v) { cr4 = v; }
static void do_wbinvd() { wbinvd_calls++; }
static void flush() { tlb_flushes++; }

// Port 0x22 selects a configuration register, 0x23 reads or writes it.
static void port_write(u8 v, u16 port)
{
	if (port == 0x22)
		cx86_index = v;
	else if (port == 0x23)
		cx86[cx86_index] = v;
}
static u8 port_read(u16 port) { return port == 0x23 ? cx86[cx86_index] : 0xff; }

void install()
{
	pv_cpu_ops.read_msr = read_msr;
	pv_cpu_ops.write_msr = write_msr;
	pv_cpu_ops.read_cr0 = get_cr0;
	pv_cpu_ops.write_cr0 = set_cr0;
	pv_cpu_ops.read_cr4 = get_cr4;
	pv_cpu_ops.read_cr4_safe = get_cr4;
	pv_cpu_ops.write_cr4 = set_cr4;
	pv_cpu_ops.wbinvd = do_wbinvd;
	pv_mmu_ops.read_cr3 = get_cr3;
	pv_mmu_ops.write_cr3 = set_cr3;
	pv_mmu_ops.flush_tlb_user = flush;
	pv_mmu_ops.flush_tlb_kernel = flush;
	stubs::port_write = port_write;
	stubs::port_read = port_read;
}

// Clears values and counters but leaves the hooks set by install in place.
void reset()
{
	msr.clear();
	msr_faults.clear();
	msr_writes.clear();
	cx86.clear();
	cr0 = cr3 = cr4 = 0;
	wbinvd_calls = tlb_flushes = 0;
}
} // namespace fakeproc
