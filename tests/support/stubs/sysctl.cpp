// See fake_sysctl.h.
#include "hosted.h"
#include "fake_sysctl.h"

namespace fakesysctl {
std::vector<struct ctl_table *> registered;
bool refuse;
int dointvec_calls;
} // namespace fakesysctl

KAPI struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	// One header serves every registration, so the pointer shows success but cannot tell tables
	// apart.
	static struct ctl_table_header header;
	if (fakesysctl::refuse)
		return nullptr;
	fakesysctl::registered.push_back(table);
	return &header;
}

// Reports success without touching the buffer or the length.
KAPI int proc_dointvec(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *)
{
	fakesysctl::dointvec_calls++;
	return 0;
}
