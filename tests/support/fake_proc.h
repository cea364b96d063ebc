// A pretend processor's registers for unit tests of code that programs MSRs,
// control registers, caches and the Cyrix configuration ports: every access
// goes through the paravirt tables (or the hosted port hooks) to the maps
// here. Link with STUBS fake_proc ports; include after hosted.h; call install()
// (it fills the pv_cpu_ops and pv_mmu_ops the test defines) and reset()
// between cases.
#pragma once

#include <map>
#include <set>
#include <vector>
#include <utility>
#include <kavix/types.h>

namespace fakeproc {
extern std::map<unsigned, u64> msr;                 // a missing MSR reads 0
extern std::set<unsigned> msr_faults;               // accesses to these fail
extern std::vector<std::pair<unsigned, u64>> msr_writes; // in order
extern std::map<u8, u8> cx86;                       // Cyrix configuration registers
extern unsigned long cr0, cr3, cr4;
extern int wbinvd_calls, tlb_flushes;
void install();
void reset();
} // namespace fakeproc
