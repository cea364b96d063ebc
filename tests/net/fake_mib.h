// A counter set whose every processor shares one pair of arrays, so that
// a count reads back whichever processor the test thread claims to be.
#pragma once
#include <net/snmp.h>
#include <kavix/cpumask.h>

struct FakeMib {
	unsigned long vals[2][LINUX_MIB_MAX];
	void *ptrs[2][NR_CPUS];
	void attach(struct snmp_mib &set)
	{
		for (int k = 0; k < 2; k++) {
			for (auto &p : ptrs[k])
				p = vals[k];
			set.mib[k] = reinterpret_cast<void *>(~reinterpret_cast<unsigned long>(ptrs[k]));
		}
	}
	int read(int c) const { return (int)(vals[0][c] + vals[1][c]); }
};
