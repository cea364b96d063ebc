// SIOCETHTOOL from a user process on lo: value getters with the helper
// fallbacks, the TSO switch with its scatter-gather condition, the
// permanent address and its size check, missing operations and unknown
// commands, a missing device and a bad record pointer; and in a child
// without capabilities 12 and 30, the reading commands pass while the
// rest are refused before the driver is asked.
#include "runtime/ulib.h"
#include <kavix/socket.h>
#include <kavix/sockios.h>
#include <kavix/if.h>
#include <kavix/ethtool.h>

namespace {

constexpr int CAP_NET_ADMIN_ = 12, CAP_VE_ADMIN_ = 30;

long sock_fd;

// The command's result; the record is both in and out.
long ethtool(const char *name, void *rec)
{
	struct ifreq ifr;
	umemset(&ifr, 0, sizeof(ifr));
	umemcpy(ifr.ifr_name, name, ustrlen(name) + 1);
	ifr.ifr_data = (char *)rec;
	return sc(__NR_ioctl, sock_fd, SIOCETHTOOL, (long)&ifr);
}

long value(const char *name, u32 cmd, u32 *out, u32 in = 0)
{
	struct ethtool_value v = {cmd, in};
	long r = ethtool(name, &v);
	if (out)
		*out = v.data;
	return r;
}

void test_lo()
{
	group("ethtool on lo");
	// lo's own getters, and the feature helpers where it has none.
	static const struct {
		u32 cmd;
		u32 data;
	} gets[] = {{ETHTOOL_GLINK, 1}, {ETHTOOL_GTXCSUM, 1}, {ETHTOOL_GSG, 1}, {ETHTOOL_GUFO, 0}};
	for (const auto &g : gets) {
		u32 got = 99;
		CHECK_EQ(value("lo", g.cmd, &got), 0);
		CHECK_EQ(got, g.data);
	}
	// TSO through lo's setter and the helper getter, then back off.
	u32 tso = 99;
	CHECK_EQ(value("lo", ETHTOOL_STSO, nullptr, 1), 0);
	CHECK_EQ(value("lo", ETHTOOL_GTSO, &tso), 0);
	CHECK_EQ(tso, 1u);
	CHECK_EQ(value("lo", ETHTOOL_STSO, nullptr, 0), 0);
	CHECK_EQ(value("lo", ETHTOOL_GTSO, &tso), 0);
	CHECK_EQ(tso, 0u);

	// The permanent address: the size is checked, then set.
	u32 pa[10];
	umemset(pa, 0x55, sizeof(pa));
	auto *head = (struct ethtool_perm_addr *)pa;
	*head = {ETHTOOL_GPERMADDR, 5};
	CHECK_EQ(ethtool("lo", head), -ETOOSMALL);
	head->size = 32;
	CHECK_EQ(ethtool("lo", head), 0);
	CHECK_EQ(head->size, 6u);
	static const u8 zeros[6] = {};
	CHECK(!umemcmp(head->data, zeros, 6) && head->data[6] == 0x55);

	// Missing operations, the unused command and the ones past the table.
	static const u32 unsupported[] = {ETHTOOL_GDRVINFO, ETHTOOL_GEEPROM, ETHTOOL_GSTATS, ETHTOOL_SSG, 13, 41, 0x37};
	for (u32 cmd : unsupported) {
		struct {
			u32 cmd;
			u32 words[64];
		} rec = {cmd, {}};
		CHECK_EQ(ethtool("lo", &rec), -EOPNOTSUPP);
	}
	u32 unused;
	CHECK_EQ(value("nosuch0", ETHTOOL_GLINK, &unused), -ENODEV);
	CHECK_EQ(ethtool("lo", (void *)0xc0000000), -EFAULT);
}

int unprivileged(void *)
{
	drop_capability(CAP_NET_ADMIN_);
	drop_capability(CAP_VE_ADMIN_);
	u32 got;
	if (value("lo", ETHTOOL_GTXCSUM, &got) != 0 || got != 1)
		return 1;
	static const u32 refused[] = {ETHTOOL_GSET, ETHTOOL_GSTATS, ETHTOOL_GLINK, ETHTOOL_STSO, 41};
	for (u32 cmd : refused) {
		struct {
			u32 cmd;
			u32 words[64];
		} rec = {cmd, {}};
		if (ethtool("lo", &rec) != -EPERM)
			return 2;
	}
	return 0;
}

void test_rights()
{
	group("ethtool rights");
	CHECK_EQ(run_child(unprivileged, nullptr), 0);
}

} // namespace

int test_main(int, char **)
{
	sock_fd = usock(SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
	CHECK(sock_fd >= 0);
	test_lo();
	test_rights();
	return 0;
}
