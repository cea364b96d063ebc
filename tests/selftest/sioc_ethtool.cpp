// SIOCETHTOOL on a test device whose driver has the offload switches,
// string sets and an EEPROM: checksumming off takes TSO, UFO and
// scatter-gather with it in one feature change, scatter-gather and
// segmentation need the features under them, driver info gets its counts
// from the string sets, EEPROM ranges are checked against the size, and
// the begin hook brackets each call and can refuse it.
#include <kavix/selftest.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/ethtool.h>
#include <kavix/notifier.h>
#include <kavix/rtnetlink.h>
#include <kavix/if.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <net/net_namespace.h>

namespace {

struct {
	int begins, completes, feat_changes;
	int refuse_begin;
	u8 eeprom[64];
} drv;

int et_begin(struct net_device *) { return drv.begins++, drv.refuse_begin; }
void et_complete(struct net_device *) { drv.completes++; }
void et_drvinfo(struct net_device *, struct ethtool_drvinfo *info) { strcpy(info->driver, "etst"); }
int et_sset_count(struct net_device *, int set) { return set == ETH_SS_STATS ? 2 : set == ETH_SS_TEST ? 1 : -EOPNOTSUPP; }
int et_regs_len(struct net_device *) { return 8; }
void et_regs(struct net_device *, struct ethtool_regs *, void *) {}
int et_eeprom_len(struct net_device *) { return sizeof(drv.eeprom); }

int et_get_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	memcpy(data, drv.eeprom + ee->offset, ee->len);
	return 0;
}

int et_set_eeprom(struct net_device *, struct ethtool_eeprom *ee, u8 *data)
{
	memcpy(drv.eeprom + ee->offset, data, ee->len);
	return 0;
}

const struct ethtool_ops et_ops = {
	.get_drvinfo = et_drvinfo,
	.get_regs_len = et_regs_len,
	.get_regs = et_regs,
	.get_eeprom_len = et_eeprom_len,
	.get_eeprom = et_get_eeprom,
	.set_eeprom = et_set_eeprom,
	.set_tx_csum = ethtool_op_set_tx_csum,
	.set_sg = ethtool_op_set_sg,
	.set_tso = ethtool_op_set_tso,
	.begin = et_begin,
	.complete = et_complete,
	.set_ufo = ethtool_op_set_ufo,
	.get_sset_count = et_sset_count,
};

int et_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void et_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->hard_start_xmit = et_xmit;
	dev->destructor = free_netdev;
	dev->ethtool_ops = &et_ops;
}

struct net_device *et_dev;

int et_event(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_FEAT_CHANGE && ptr == et_dev)
		drv.feat_changes++;
	return NOTIFY_DONE;
}

struct notifier_block et_notifier = {et_event, nullptr, 0};

int call(void *rec)
{
	struct ifreq ifr = {};
	strcpy(ifr.ifr_name, et_dev->name);
	ifr.ifr_data = (char *)rec;
	RtnlGuard rtnl;
	return dev_ethtool(&init_net, &ifr);
}

int set(u32 cmd, u32 value)
{
	struct ethtool_value v = {cmd, value};
	return call(&v);
}

void test_offloads(struct selftest_ctx *__kt)
{
	// Scatter-gather needs a checksum feature, TSO scatter-gather, UFO
	// scatter-gather and hardware checksumming.
	static const struct {
		u32 cmd, value;
		int err;
		unsigned long features; // afterwards
	} steps[] = {
		{ETHTOOL_SSG, 1, -EINVAL, 0},
		{ETHTOOL_STSO, 1, -EINVAL, 0},
		{ETHTOOL_STXCSUM, 1, 0, NETIF_F_IP_CSUM},
		{ETHTOOL_SSG, 1, 0, NETIF_F_IP_CSUM | NETIF_F_SG},
		{ETHTOOL_SUFO, 1, -EINVAL, NETIF_F_IP_CSUM | NETIF_F_SG},
		{ETHTOOL_STSO, 1, 0, NETIF_F_IP_CSUM | NETIF_F_SG | NETIF_F_TSO},
	};
	for (const auto &s : steps) {
		KT_EXPECT_EQ(set(s.cmd, s.value), s.err);
		KT_EXPECT_EQ(et_dev->features & (NETIF_F_ALL_CSUM | NETIF_F_SG | NETIF_F_TSO | NETIF_F_UFO), s.features);
	}
	et_dev->features |= NETIF_F_HW_CSUM;
	KT_EXPECT_EQ(set(ETHTOOL_SUFO, 1), 0);
	et_dev->features &= ~NETIF_F_HW_CSUM;
	// Checksumming off: everything above it goes, in one announcement.
	drv.feat_changes = 0;
	KT_EXPECT_EQ(set(ETHTOOL_STXCSUM, 0), 0);
	KT_EXPECT_EQ(et_dev->features & (NETIF_F_ALL_CSUM | NETIF_F_SG | NETIF_F_TSO | NETIF_F_UFO), 0ul);
	KT_EXPECT_EQ(drv.feat_changes, 1);
	// No change, no announcement; GSO is the dispatcher's own switch.
	KT_EXPECT_EQ(set(ETHTOOL_STXCSUM, 0), 0);
	KT_EXPECT_EQ(drv.feat_changes, 1);
	struct ethtool_value v = {ETHTOOL_GGSO, 9};
	KT_EXPECT_EQ(set(ETHTOOL_SGSO, 1), 0);
	KT_EXPECT(call(&v) == 0 && v.data == NETIF_F_GSO);
	KT_EXPECT_EQ(drv.feat_changes, 2);
}

void test_records(struct selftest_ctx *__kt)
{
	struct ethtool_drvinfo info = {};
	info.cmd = ETHTOOL_GDRVINFO;
	KT_EXPECT_EQ(call(&info), 0);
	KT_EXPECT(!strcmp(info.driver, "etst"));
	KT_EXPECT(info.n_stats == 2 && info.testinfo_len == 1 && info.n_priv_flags == 0);
	KT_EXPECT(info.regdump_len == 8 && info.eedump_len == 64);

	for (int i = 0; i < 64; i++)
		drv.eeprom[i] = (u8)i;
	alignas(4) u8 buf[sizeof(struct ethtool_eeprom) + 64];
	auto &head = *(struct ethtool_eeprom *)buf;
	u8 *data = head.data;
	static const struct {
		u32 offset, len;
		int err;
	} ranges[] = {
		{60, 4, 0}, {0, 64, 0}, {0, 0, -EINVAL}, {61, 4, -EINVAL}, {64, 1, -EINVAL}, {0xfffffffc, 8, -EINVAL},
	};
	for (const auto &r : ranges) {
		memset(buf, 0xee, sizeof(buf));
		head = {ETHTOOL_GEEPROM, 0, r.offset, r.len};
		KT_EXPECT_EQ(call(buf), r.err);
		if (r.err == 0)
			KT_EXPECT(head.len == r.len && data[0] == (u8)r.offset && data[r.len - 1] == (u8)(r.offset + r.len - 1));
	}
	// Writing a range and reading it back.
	head = {ETHTOOL_SEEPROM, 0, 10, 2};
	data[0] = 0xa1;
	data[1] = 0xa2;
	KT_EXPECT_EQ(call(buf), 0);
	KT_EXPECT(drv.eeprom[9] == 9 && drv.eeprom[10] == 0xa1 && drv.eeprom[11] == 0xa2 && drv.eeprom[12] == 12);
	head = {ETHTOOL_SEEPROM, 0, 63, 2};
	KT_EXPECT_EQ(call(buf), -EINVAL);

	// The begin hook brackets every call and can refuse it.
	drv.begins = drv.completes = 0;
	drv.refuse_begin = -EBUSY;
	KT_EXPECT_EQ(set(ETHTOOL_STXCSUM, 1), -EBUSY);
	KT_EXPECT(drv.begins == 1 && drv.completes == 0 && !(et_dev->features & NETIF_F_IP_CSUM));
	drv.refuse_begin = 0;
	KT_EXPECT_EQ(set(ETHTOOL_STXCSUM, 1), 0);
	KT_EXPECT(drv.begins == 2 && drv.completes == 1);
}

} // namespace

KSELFTEST_THREADS(ethtool)
{
	et_dev = alloc_netdev(0, "ett%d", et_setup);
	KT_EXPECT(et_dev != nullptr);
	if (!et_dev)
		return;
	if (register_netdev(et_dev)) {
		free_netdev(et_dev);
		KT_EXPECT(false);
		return;
	}
	KT_EXPECT_EQ(register_netdevice_notifier(&et_notifier), 0);
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	test_offloads(__kt);
	test_records(__kt);
	set_fs(old_fs);
	unregister_netdevice_notifier(&et_notifier);
	unregister_netdev(et_dev);
}
