// Ethtool: the SIOCETHTOOL dispatcher, which checks permission, brackets
// the call with the driver's begin and complete hooks, carries the
// command's record between the user and the driver's operation and
// announces feature changes; and the helpers that simple drivers put in
// their tables, each reading or flipping feature bits. Runs under RTNL.
#include <kavix/ethtool.h>
#include <kavix/netdevice.h>
#include <kavix/capability.h>
#include <kavix/if.h>
#include <kavix/slab.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

// Control enters at dev_ethtool, which reads the command word, checks it against open_to_all and
// lets dispatch pick a handler. The usual handler answers -EOPNOTSUPP for a missing driver
// operation, works on a kernel copy of the user's record and returns -EFAULT when a copy fails.
// Checksumming, scatter-gather and segmentation build on each other, so their setters test
// dev->features or switch the dependants off first. The ethtool_op_ helpers fit the driver's table
// and also stand in for some missing getters. Handlers do not announce feature changes;
// dev_ethtool compares the bits before and after.
static int set_feature(struct net_device *dev, unsigned long bits, u32 on)
{
	if (on)
		dev->features |= bits;
	else
		dev->features &= ~bits;
	return 0;
}

KAPI u32 ethtool_op_get_link(struct net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }
// One checksum feature of the set is enough to report on, and the comparison turns the mask into 0
// or 1.
KAPI u32 ethtool_op_get_tx_csum(struct net_device *dev) { return (dev->features & NETIF_F_ALL_CSUM) != 0; }
KAPI int ethtool_op_set_tx_csum(struct net_device *dev, u32 data) { return set_feature(dev, NETIF_F_IP_CSUM, data); }
KAPI int ethtool_op_set_tx_hw_csum(struct net_device *dev, u32 data) { return set_feature(dev, NETIF_F_HW_CSUM, data); }
// Switches both protocols together, so turning it off clears the IPv4 bit as well.
KAPI int ethtool_op_set_tx_ipv6_csum(struct net_device *dev, u32 data)
{
	return set_feature(dev, NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM, data);
}
KAPI u32 ethtool_op_get_sg(struct net_device *dev) { return (dev->features & NETIF_F_SG) != 0; }
KAPI int ethtool_op_set_sg(struct net_device *dev, u32 data) { return set_feature(dev, NETIF_F_SG, data); }
KAPI u32 ethtool_op_get_tso(struct net_device *dev) { return (dev->features & NETIF_F_TSO) != 0; }
KAPI int ethtool_op_set_tso(struct net_device *dev, u32 data) { return set_feature(dev, NETIF_F_TSO, data); }
KAPI u32 ethtool_op_get_ufo(struct net_device *dev) { return (dev->features & NETIF_F_UFO) != 0; }
KAPI int ethtool_op_set_ufo(struct net_device *dev, u32 data) { return set_feature(dev, NETIF_F_UFO, data); }
// Hands back the raw feature bit, not 0 or 1.
KAPI u32 ethtool_op_get_flags(struct net_device *dev) { return dev->features & NETIF_F_LRO; }
// Of data only bit 0x8000 counts: 0x8000 sets NETIF_F_LRO, 0x7fff clears it, and the other bits
// are dropped without an error.
KAPI int ethtool_op_set_flags(struct net_device *dev, u32 data) { return set_feature(dev, NETIF_F_LRO, data & 0x8000); }

// ---- the dispatcher ------------------------------------------------------------------------

namespace {

template <typename T> int copy_in(T *rec, const void *user)
{
	// copy_from_user returns the number of bytes it could not copy, so a partial copy also counts
	// as a failure.
	return copy_from_user(rec, user, sizeof(T)) ? -EFAULT : 0;
}

template <typename T> int copy_out(void *user, const T &rec)
{
	return copy_to_user(user, &rec, sizeof(T)) ? -EFAULT : 0;
}

// A getter through the value record.
int get_value(struct net_device *dev, void *useraddr, u32 cmd, u32 (*getter)(struct net_device *))
{
	if (!getter)
		return -EOPNOTSUPP;
	// The whole record is written back, so the command has to be part of the reply.
	struct ethtool_value edata = {cmd, getter(dev)};
	return copy_out(useraddr, edata);
}

// The setter's own result becomes the result of the call, and nothing is copied back to the user.
int set_value(struct net_device *dev, const void *useraddr, int (*setter)(struct net_device *, u32))
{
	if (!setter)
		return -EOPNOTSUPP;
	struct ethtool_value edata;
	if (copy_in(&edata, useraddr))
		return -EFAULT;
	return setter(dev, edata.data);
}

// A record the driver fills (void getters) and one it takes.
template <typename T> int get_record(struct net_device *dev, void *useraddr, u32 cmd, void (*getter)(struct net_device *, T *))
{
	if (!getter)
		return -EOPNOTSUPP;
	// Zeroed first, so fields the driver leaves alone reach the user as zero and not as old stack
	// contents.
	T rec = {};
	rec.cmd = cmd;
	getter(dev, &rec);
	return copy_out(useraddr, rec);
}

// Chosen by overload when the driver's getter returns int. A negative result is passed on and the
// user's record stays untouched.
template <typename T> int get_record(struct net_device *dev, void *useraddr, u32 cmd, int (*getter)(struct net_device *, T *))
{
	if (!getter)
		return -EOPNOTSUPP;
	T rec = {};
	rec.cmd = cmd;
	int err = getter(dev, &rec);
	return err < 0 ? err : copy_out(useraddr, rec);
}

// The driver works on a kernel copy; what it changes there does not go back to the user.
template <typename T> int set_record(struct net_device *dev, const void *useraddr, int (*setter)(struct net_device *, T *))
{
	if (!setter)
		return -EOPNOTSUPP;
	T rec;
	if (copy_in(&rec, useraddr))
		return -EFAULT;
	return setter(dev, &rec);
}

// Answers a string set's size with get_sset_count, or the older counters
// for the tests and statistics sets.
int sset_count(struct net_device *dev, u32 set)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (ops->get_sset_count)
		return ops->get_sset_count(dev, (int)set);
	if (set == ETH_SS_TEST && ops->self_test_count)
		return ops->self_test_count(dev);
	if (set == ETH_SS_STATS && ops->get_stats_count)
		return ops->get_stats_count(dev);
	// A set up to ETH_SS_STATS is known but has no counter in this driver; a higher number is an
	// invalid argument for a driver without get_sset_count.
	return set <= ETH_SS_STATS ? -EOPNOTSUPP : -EINVAL;
}

int get_drvinfo(struct net_device *dev, void *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_drvinfo)
		return -EOPNOTSUPP;
	struct ethtool_drvinfo info = {};
	info.cmd = ETHTOOL_GDRVINFO;
	ops->get_drvinfo(dev, &info);
	// A negative count means the driver lacks that set, and the field keeps the zero from the
	// initialiser. The older counters know nothing of private flags, so n_priv_flags stays zero on
	// that branch.
	if (ops->get_sset_count) {
		int rc = ops->get_sset_count(dev, ETH_SS_TEST);
		if (rc >= 0)
			info.testinfo_len = (u32)rc;
		rc = ops->get_sset_count(dev, ETH_SS_STATS);
		if (rc >= 0)
			info.n_stats = (u32)rc;
		rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
		if (rc >= 0)
			info.n_priv_flags = (u32)rc;
	} else {
		if (ops->self_test_count)
			info.testinfo_len = (u32)ops->self_test_count(dev);
		if (ops->get_stats_count)
			info.n_stats = (u32)ops->get_stats_count(dev);
	}
	if (ops->get_regs_len)
		info.regdump_len = (u32)ops->get_regs_len(dev);
	if (ops->get_eeprom_len)
		info.eedump_len = (u32)ops->get_eeprom_len(dev);
	return copy_out(useraddr, info);
}

int get_regs(struct net_device *dev, char *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_regs || !ops->get_regs_len)
		return -EOPNOTSUPP;
	struct ethtool_regs regs;
	if (copy_in(&regs, useraddr))
		return -EFAULT;
	int reglen = ops->get_regs_len(dev);
	if (reglen < 0)
		return reglen;
	// The user's length can only shrink the dump: with a driver length of 256, a request for 4096
	// becomes 256 and one for 100 stays 100.
	if (regs.len > (u32)reglen)
		regs.len = (u32)reglen;
	// Sized for the driver's full dump even if the user wants less, and cleared so that registers
	// the driver skips read as zero. A length of 0 still gets one byte.
	void *buf = kzalloc((size_t)reglen ? (size_t)reglen : 1, GFP_USER);
	if (!buf)
		return -ENOMEM;
	ops->get_regs(dev, &regs, buf);
	// The record goes out first, with the register bytes directly behind it in the user's buffer.
	int ret = copy_out(useraddr, regs);
	if (!ret && copy_to_user(useraddr + sizeof(regs), buf, regs.len))
		ret = -EFAULT;
	kfree(buf);
	return ret;
}

// GEEPROM and SEEPROM: a range within the EEPROM, carried in a buffer.
int eeprom(struct net_device *dev, char *useraddr, bool set)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	auto op = set ? ops->set_eeprom : ops->get_eeprom;
	if (!op || !ops->get_eeprom_len)
		return -EOPNOTSUPP;
	struct ethtool_eeprom eeprom;
	if (copy_in(&eeprom, useraddr))
		return -EFAULT;
	u32 size = (u32)ops->get_eeprom_len(dev);
	// The first test catches wrap-around: offset 0xfffffff0 plus length 0x20 gives 0x10 in 32
	// bits, which would pass the size test. With a size of 256, offset 250 allows 6 bytes but not
	// 7.
	if (eeprom.offset + eeprom.len < eeprom.offset || eeprom.len == 0 || eeprom.offset + eeprom.len > size)
		return -EINVAL;
	u8 *data = (u8 *)kmalloc(eeprom.len, GFP_USER);
	if (!data)
		return -ENOMEM;
	char *userdata = useraddr + sizeof(eeprom);
	// Done for reads as well: kmalloc does not clear memory, so bytes the driver leaves alone go
	// back as the user's own and not as old heap contents.
	int ret = copy_from_user(data, userdata, eeprom.len) ? -EFAULT : 0;
	if (!ret)
		ret = op(dev, &eeprom, data);
	// A write copies the record and the data back too, so the user's buffer must be writable in
	// both directions.
	if (!ret && (copy_out(useraddr, eeprom) || copy_to_user(userdata, data, eeprom.len)))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

// Scatter-gather off takes segmentation offloads with it.
int sg_off(struct net_device *dev)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	int err;
	// Both offloads go off before scatter-gather, and an error ends the chain, so scatter-gather
	// is not cleared after one of them refused. Earlier steps are not undone: if set_ufo fails,
	// segmentation switched off by set_tso stays off.
	if (ops->set_tso && (err = ops->set_tso(dev, 0)) != 0)
		return err;
	if (ops->set_ufo && (err = ops->set_ufo(dev, 0)) != 0)
		return err;
	return ops->set_sg(dev, 0);
}

int set_tx_csum(struct net_device *dev, const void *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->set_tx_csum)
		return -EOPNOTSUPP;
	struct ethtool_value edata;
	if (copy_in(&edata, useraddr))
		return -EFAULT;
	// set_sg refuses scatter-gather without a checksum feature, so it has to go before
	// checksumming does. If sg_off fails, checksumming is left as it was.
	if (!edata.data && ops->set_sg) {
		int err = sg_off(dev);
		if (err)
			return err;
	}
	return ops->set_tx_csum(dev, edata.data);
}

int set_sg(struct net_device *dev, const void *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->set_sg)
		return -EOPNOTSUPP;
	struct ethtool_value edata;
	if (copy_in(&edata, useraddr))
		return -EFAULT;
	if (!edata.data)
		return sg_off(dev);
	// Only switching on needs a checksum feature; switching off has already left through sg_off.
	if (!(dev->features & NETIF_F_ALL_CSUM))
		return -EINVAL;
	// Whatever nonzero value the user gave, the driver sees 1.
	return ops->set_sg(dev, 1);
}

int set_tso(struct net_device *dev, const void *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->set_tso)
		return -EOPNOTSUPP;
	struct ethtool_value edata;
	if (copy_in(&edata, useraddr))
		return -EFAULT;
	// Switching on needs scatter-gather already enabled; switching off is passed to the driver
	// without a condition.
	if (edata.data && !(dev->features & NETIF_F_SG))
		return -EINVAL;
	return ops->set_tso(dev, edata.data);
}

int set_ufo(struct net_device *dev, const void *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->set_ufo)
		return -EOPNOTSUPP;
	struct ethtool_value edata;
	if (copy_in(&edata, useraddr))
		return -EFAULT;
	// Stricter than set_tso: NETIF_F_HW_CSUM itself is required, so a device with only
	// NETIF_F_IP_CSUM is refused.
	if (edata.data && (!(dev->features & NETIF_F_SG) || !(dev->features & NETIF_F_HW_CSUM)))
		return -EINVAL;
	return ops->set_ufo(dev, edata.data);
}

// Segmentation in software needs nothing from the driver, so there is no operation to look for and
// the bit is flipped directly.
int set_gso(struct net_device *dev, const void *useraddr)
{
	struct ethtool_value edata;
	if (copy_in(&edata, useraddr))
		return -EFAULT;
	return set_feature(dev, NETIF_F_GSO, edata.data);
}

// Room for a driver's count of entries (one at least, for a count of 0).
void *alloc_array(u32 count, size_t size)
{
	// Keeps the product within 32 bits: for 8-byte entries a count of 536870911 or more is
	// refused. A count of 3 gives 32 bytes, one entry to spare, and a count of 0 gives 8.
	if (count >= ~0U / size)
		return nullptr;
	return kzalloc(((size_t)count + 1) * size, GFP_USER);
}

// A count of 64-bit results after a header: TEST and GSTATS.
int self_test(struct net_device *dev, char *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	// sset_count needs one of the two counters, so a driver with tests but no way to count them is
	// turned away here.
	if (!ops->self_test || (!ops->get_sset_count && !ops->self_test_count))
		return -EOPNOTSUPP;
	int count = sset_count(dev, ETH_SS_TEST);
	if (count < 0)
		return count;
	WARN_ON(count == 0);
	struct ethtool_test test;
	if (copy_in(&test, useraddr))
		return -EFAULT;
	// The user's length is overwritten with the driver's count, so the user's buffer must have
	// room for all results whatever it asked for: 5 tests put 40 bytes behind the record.
	test.len = (u32)count;
	u64 *data = (u64 *)alloc_array((u32)count, sizeof(u64));
	if (!data)
		return -ENOMEM;
	ops->self_test(dev, &test, data);
	int ret = copy_out(useraddr, test);
	if (!ret && copy_to_user(useraddr + sizeof(test), data, test.len * sizeof(u64)))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

int get_strings(struct net_device *dev, char *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_strings)
		return -EOPNOTSUPP;
	struct ethtool_gstrings gstrings;
	if (copy_in(&gstrings, useraddr))
		return -EFAULT;
	// The set number comes from the user, so it is sset_count, or the driver behind it, that turns
	// unknown sets away before anything is allocated.
	int count = sset_count(dev, gstrings.string_set);
	if (count < 0)
		return count;
	gstrings.len = (u32)count;
	u8 *data = (u8 *)alloc_array((u32)count, ETH_GSTRING_LEN);
	if (!data)
		return -ENOMEM;
	// Names sit in fixed slots of ETH_GSTRING_LEN bytes, so string number 2 starts at 2 *
	// ETH_GSTRING_LEN.
	ops->get_strings(dev, gstrings.string_set, data);
	int ret = copy_out(useraddr, gstrings);
	if (!ret && copy_to_user(useraddr + sizeof(gstrings), data, gstrings.len * ETH_GSTRING_LEN))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

int get_stats(struct net_device *dev, char *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_ethtool_stats || (!ops->get_sset_count && !ops->get_stats_count))
		return -EOPNOTSUPP;
	int count = sset_count(dev, ETH_SS_STATS);
	if (count < 0)
		return count;
	// A count of zero only warns; the call goes on and returns a record with no values behind it.
	WARN_ON(count == 0);
	struct ethtool_stats stats;
	if (copy_in(&stats, useraddr))
		return -EFAULT;
	stats.n_stats = (u32)count;
	u64 *data = (u64 *)alloc_array((u32)count, sizeof(u64));
	if (!data)
		return -ENOMEM;
	ops->get_ethtool_stats(dev, &stats, data);
	int ret = copy_out(useraddr, stats);
	if (!ret && copy_to_user(useraddr + sizeof(stats), data, stats.n_stats * sizeof(u64)))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

int get_perm_addr(struct net_device *dev, char *useraddr)
{
	struct ethtool_perm_addr epaddr;
	if (copy_in(&epaddr, useraddr))
		return -EFAULT;
	// The user states the room it has, and too little is refused instead of cut short. For a
	// 6-byte address, a size of 32 comes back as 6 with six bytes behind the record.
	if (epaddr.size < dev->addr_len)
		return -ETOOSMALL;
	epaddr.size = dev->addr_len;
	if (copy_out(useraddr, epaddr) || copy_to_user(useraddr + sizeof(epaddr), dev->perm_addr, epaddr.size))
		return -EFAULT;
	return 0;
}

u32 get_gso(struct net_device *dev) { return dev->features & NETIF_F_GSO; }

// The commands anyone may give: they only read.
constexpr bool open_to_all(u32 cmd)
{
	// Being a read is not enough to be listed: ETHTOOL_GREGS, ETHTOOL_GEEPROM and ETHTOOL_GSTATS,
	// for example, still need the capability. A command added to dispatch is privileged until it
	// is named here.
	switch (cmd) {
	case ETHTOOL_GDRVINFO:
	case ETHTOOL_GMSGLVL:
	case ETHTOOL_GCOALESCE:
	case ETHTOOL_GRINGPARAM:
	case ETHTOOL_GPAUSEPARAM:
	case ETHTOOL_GRXCSUM:
	case ETHTOOL_GTXCSUM:
	case ETHTOOL_GSG:
	case ETHTOOL_GSTRINGS:
	case ETHTOOL_GTSO:
	case ETHTOOL_GPERMADDR:
	case ETHTOOL_GUFO:
	case ETHTOOL_GGSO:
	case ETHTOOL_GFLAGS:
	case ETHTOOL_GPFLAGS:
		return true;
	}
	return false;
}

// Relies on dev_ethtool for a non-null ethtool_ops, the permission check and the begin hook.
// Getters receive cmd because they write it into the reply.
int dispatch(struct net_device *dev, char *useraddr, u32 cmd)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	switch (cmd) {
	case ETHTOOL_GSET:
		return get_record(dev, useraddr, cmd, ops->get_settings);
	case ETHTOOL_SSET:
		return set_record(dev, useraddr, ops->set_settings);
	case ETHTOOL_GDRVINFO:
		return get_drvinfo(dev, useraddr);
	case ETHTOOL_GREGS:
		return get_regs(dev, useraddr);
	case ETHTOOL_GWOL:
		return get_record(dev, useraddr, cmd, ops->get_wol);
	case ETHTOOL_SWOL:
		return set_record(dev, useraddr, ops->set_wol);
	case ETHTOOL_GMSGLVL:
		return get_value(dev, useraddr, cmd, ops->get_msglevel);
	case ETHTOOL_SMSGLVL: {
		// Spelled out because set_msglevel returns nothing, so it does not fit set_value and
		// success is reported here.
		if (!ops->set_msglevel)
			return -EOPNOTSUPP;
		struct ethtool_value edata;
		if (copy_in(&edata, useraddr))
			return -EFAULT;
		ops->set_msglevel(dev, edata.data);
		return 0;
	}
	case ETHTOOL_NWAY_RST:
		return ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP;
	case ETHTOOL_GLINK:
		return get_value(dev, useraddr, cmd, ops->get_link);
	case ETHTOOL_GEEPROM:
		return eeprom(dev, useraddr, false);
	case ETHTOOL_SEEPROM:
		return eeprom(dev, useraddr, true);
	case ETHTOOL_GCOALESCE:
		return get_record(dev, useraddr, cmd, ops->get_coalesce);
	case ETHTOOL_SCOALESCE:
		return set_record(dev, useraddr, ops->set_coalesce);
	case ETHTOOL_GRINGPARAM:
		return get_record(dev, useraddr, cmd, ops->get_ringparam);
	case ETHTOOL_SRINGPARAM:
		return set_record(dev, useraddr, ops->set_ringparam);
	case ETHTOOL_GPAUSEPARAM:
		return get_record(dev, useraddr, cmd, ops->get_pauseparam);
	case ETHTOOL_SPAUSEPARAM:
		return set_record(dev, useraddr, ops->set_pauseparam);
	case ETHTOOL_GRXCSUM:
		return get_value(dev, useraddr, cmd, ops->get_rx_csum);
	case ETHTOOL_SRXCSUM:
		return set_value(dev, useraddr, ops->set_rx_csum);
	case ETHTOOL_GTXCSUM:
		// Without a getter of its own the driver is answered from its feature bits. The setters
		// have no such fallback, so a readable setting may still refuse to change.
		return get_value(dev, useraddr, cmd, ops->get_tx_csum ? ops->get_tx_csum : ethtool_op_get_tx_csum);
	case ETHTOOL_STXCSUM:
		return set_tx_csum(dev, useraddr);
	case ETHTOOL_GSG:
		return get_value(dev, useraddr, cmd, ops->get_sg ? ops->get_sg : ethtool_op_get_sg);
	case ETHTOOL_SSG:
		return set_sg(dev, useraddr);
	case ETHTOOL_TEST:
		return self_test(dev, useraddr);
	case ETHTOOL_GSTRINGS:
		return get_strings(dev, useraddr);
	case ETHTOOL_PHYS_ID: {
		if (!ops->phys_id)
			return -EOPNOTSUPP;
		struct ethtool_value id;
		if (copy_in(&id, useraddr))
			return -EFAULT;
		return ops->phys_id(dev, id.data);
	}
	case ETHTOOL_GSTATS:
		return get_stats(dev, useraddr);
	case ETHTOOL_GTSO:
		return get_value(dev, useraddr, cmd, ops->get_tso ? ops->get_tso : ethtool_op_get_tso);
	case ETHTOOL_STSO:
		return set_tso(dev, useraddr);
	case ETHTOOL_GPERMADDR:
		return get_perm_addr(dev, useraddr);
	case ETHTOOL_GUFO:
		return get_value(dev, useraddr, cmd, ops->get_ufo ? ops->get_ufo : ethtool_op_get_ufo);
	case ETHTOOL_SUFO:
		return set_ufo(dev, useraddr);
	case ETHTOOL_GGSO:
		return get_value(dev, useraddr, cmd, get_gso);
	case ETHTOOL_SGSO:
		return set_gso(dev, useraddr);
	case ETHTOOL_GFLAGS:
		return get_value(dev, useraddr, cmd, ops->get_flags);
	case ETHTOOL_SFLAGS:
		return set_value(dev, useraddr, ops->set_flags);
	case ETHTOOL_GPFLAGS:
		return get_value(dev, useraddr, cmd, ops->get_priv_flags);
	case ETHTOOL_SPFLAGS:
		return set_value(dev, useraddr, ops->set_priv_flags);
	}
	return -EOPNOTSUPP;
}

} // namespace

KAPI int dev_ethtool(struct net *net, struct ifreq *ifr)
{
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	// A device taken away by netif_device_detach is treated as if it did not exist, so its driver
	// is not called.
	if (!dev || !netif_device_present(dev))
		return -ENODEV;
	if (!dev->ethtool_ops)
		return -EOPNOTSUPP;
	char *useraddr = (char *)ifr->ifr_data;
	u32 cmd;
	// The command is the first word of each record, so it can be read before the record's type is
	// known; the handler then copies the full record from the same address.
	if (copy_from_user(&cmd, useraddr, sizeof(cmd)))
		return -EFAULT;
	if (!open_to_all(cmd) && !capable(CAP_NET_ADMIN) && !capable(CAP_VE_ADMIN))
		return -EPERM;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (ops->begin) {
		int rc = ops->begin(dev);
		// A failed begin ends the call here, and complete is not run for it.
		if (rc < 0)
			return rc;
	}
	// Taken after begin, so only changes made from here on are announced.
	unsigned long old_features = dev->features;
	int rc = dispatch(dev, useraddr, cmd);
	// Runs whatever dispatch returned, so a begin that succeeded is paired with complete even when
	// the command failed.
	if (ops->complete)
		ops->complete(dev);
	// Tested without looking at rc: a command can fail after changing something, as when sg_off
	// has switched one offload off and the next step is refused.
	if (old_features != dev->features)
		netdev_features_change(dev);
	return rc;
}
