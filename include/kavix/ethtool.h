// Ethtool: the commands and records of SIOCETHTOOL (user ABI), the
// driver's table of operations (every slot optional), the dispatcher and
// the helpers that let simple drivers serve the offload switches by
// flipping feature bits (net/core/ethtool.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

// Defines the numbers and records that cross the user boundary, and the driver slots that serve
// them. Every record starts with a u32 cmd, so the command can be read before the rest of the
// layout is known. Records of variable length end in a data array that sizeof does not count, and
// the matching driver slots take that payload as a separate pointer. The size assertions stop the
// build when an edit changes a record's fixed part.
struct net_device;
struct net;
struct ifreq;

// These values are compiled into user programs, so none may be renumbered. 13 has no name here:
// the list goes from 12 to 14.
#define ETHTOOL_GSET 1
#define ETHTOOL_SSET 2
#define ETHTOOL_GDRVINFO 3
#define ETHTOOL_GREGS 4
#define ETHTOOL_GWOL 5
#define ETHTOOL_SWOL 6
#define ETHTOOL_GMSGLVL 7
#define ETHTOOL_SMSGLVL 8
#define ETHTOOL_NWAY_RST 9
#define ETHTOOL_GLINK 10
#define ETHTOOL_GEEPROM 11
#define ETHTOOL_SEEPROM 12
#define ETHTOOL_GCOALESCE 14
#define ETHTOOL_SCOALESCE 15
#define ETHTOOL_GRINGPARAM 16
#define ETHTOOL_SRINGPARAM 17
#define ETHTOOL_GPAUSEPARAM 18
#define ETHTOOL_SPAUSEPARAM 19
#define ETHTOOL_GRXCSUM 20
#define ETHTOOL_SRXCSUM 21
#define ETHTOOL_GTXCSUM 22
#define ETHTOOL_STXCSUM 23
#define ETHTOOL_GSG 24
#define ETHTOOL_SSG 25
#define ETHTOOL_TEST 26
#define ETHTOOL_GSTRINGS 27
#define ETHTOOL_PHYS_ID 28
#define ETHTOOL_GSTATS 29
#define ETHTOOL_GTSO 30
#define ETHTOOL_STSO 31
#define ETHTOOL_GPERMADDR 32
#define ETHTOOL_GUFO 33
#define ETHTOOL_SUFO 34
#define ETHTOOL_GGSO 35
#define ETHTOOL_SGSO 36
#define ETHTOOL_GFLAGS 37
#define ETHTOOL_SFLAGS 38
#define ETHTOOL_GPFLAGS 39
#define ETHTOOL_SPFLAGS 40

// String sets.
#define ETH_SS_TEST 0
#define ETH_SS_STATS 1
#define ETH_SS_PRIV_FLAGS 2
// Each string fills a fixed slot of this many bytes, so string 3 of a set starts at byte 96.
#define ETH_GSTRING_LEN 32

// Link settings.
struct ethtool_cmd {
	u32 cmd;
	u32 supported;
	u32 advertising;
	// Low half of the speed in Mb/s, with speed_hi as the high half: 100000 is 0x186a0, stored as
	// 0x86a0 here and 1 there.
	u16 speed;
	u8 duplex;
	u8 port;
	u8 phy_address;
	u8 transceiver;
	u8 autoneg;
	// Fills byte 19, so that maxtxpkt starts at byte 20 with no hidden padding.
	u8 __pad;
	u32 maxtxpkt;
	u32 maxrxpkt;
	u16 speed_hi;
	u16 __reserved2;
	u32 __reserved[3];
};
static_assert(sizeof(struct ethtool_cmd) == 44);

struct ethtool_drvinfo {
	u32 cmd;
	char driver[32];
	char version[32];
	char fw_version[32];
	char bus_info[32];
	char __reserved1[32];
	char __reserved2[12];
	u32 n_priv_flags;
	u32 n_stats;
	u32 testinfo_len;
	u32 eedump_len;
	u32 regdump_len;
};
// 4 for cmd, 5 * 32 of text, 12 reserved and 5 * 4 of counts make 196.
static_assert(sizeof(struct ethtool_drvinfo) == 196);

struct ethtool_regs {
	u32 cmd;
	u32 version;
	u32 len;
	// Adds nothing to sizeof: a dump of len bytes needs a buffer of 12 + len.
	u8 data[];
};
static_assert(sizeof(struct ethtool_regs) == 12);

struct ethtool_eeprom {
	u32 cmd;
	u32 magic;
	// offset and len select a byte range of the EEPROM; the bytes themselves follow in data.
	u32 offset;
	u32 len;
	u8 data[];
};
static_assert(sizeof(struct ethtool_eeprom) == 16);

// Records the dispatcher only carries between the user and the driver.
struct ethtool_wolinfo {
	u32 cmd;
	// Plain words after cmd keep the user record's size: 4 + 4 * 4 = 20. The three records below
	// are built the same way.
	u32 body[4];
};
static_assert(sizeof(struct ethtool_wolinfo) == 20);
struct ethtool_coalesce {
	u32 cmd;
	u32 body[22];
};
static_assert(sizeof(struct ethtool_coalesce) == 92);
struct ethtool_ringparam {
	u32 cmd;
	u32 body[8];
};
static_assert(sizeof(struct ethtool_ringparam) == 36);
struct ethtool_pauseparam {
	u32 cmd;
	u32 body[3];
};
static_assert(sizeof(struct ethtool_pauseparam) == 16);

// For commands whose whole argument or answer is one u32, such as the offload switches.
struct ethtool_value {
	u32 cmd;
	u32 data;
};
static_assert(sizeof(struct ethtool_value) == 8);

struct ethtool_test {
	u32 cmd;
	u32 flags;
	u32 __reserved;
	u32 len;
	// Starts at byte 16, a multiple of 8, so the 64-bit results need no padding before them.
	u64 data[];
};
static_assert(sizeof(struct ethtool_test) == 16);

struct ethtool_gstrings {
	u32 cmd;
	u32 string_set;
	// Counts strings, not bytes: 10 strings take 320 bytes of data.
	u32 len;
	u8 data[];
};
static_assert(sizeof(struct ethtool_gstrings) == 12);

struct ethtool_stats {
	u32 cmd;
	// Counts 64-bit values: 10 of them make a buffer of 8 + 80 = 88 bytes.
	u32 n_stats;
	u64 data[];
};
static_assert(sizeof(struct ethtool_stats) == 8);

struct ethtool_perm_addr {
	u32 cmd;
	// Length of the address in bytes, 6 for Ethernet.
	u32 size;
	u8 data[];
};
static_assert(sizeof(struct ethtool_perm_addr) == 8);

// Slots returning int can report a negative error. The void ones have no way to fail, and the u32
// getters return the value itself, so an error code there would read as data.
struct ethtool_ops {
	int (*get_settings)(struct net_device *, struct ethtool_cmd *);
	int (*set_settings)(struct net_device *, struct ethtool_cmd *);
	void (*get_drvinfo)(struct net_device *, struct ethtool_drvinfo *);
	// The length has its own slot because the buffer must exist before get_regs fills it, and
	// get_regs cannot report that it was too small.
	int (*get_regs_len)(struct net_device *);
	void (*get_regs)(struct net_device *, struct ethtool_regs *, void *);
	void (*get_wol)(struct net_device *, struct ethtool_wolinfo *);
	int (*set_wol)(struct net_device *, struct ethtool_wolinfo *);
	u32 (*get_msglevel)(struct net_device *);
	void (*set_msglevel)(struct net_device *, u32);
	int (*nway_reset)(struct net_device *);
	u32 (*get_link)(struct net_device *);
	int (*get_eeprom_len)(struct net_device *);
	int (*get_eeprom)(struct net_device *, struct ethtool_eeprom *, u8 *);
	int (*set_eeprom)(struct net_device *, struct ethtool_eeprom *, u8 *);
	int (*get_coalesce)(struct net_device *, struct ethtool_coalesce *);
	int (*set_coalesce)(struct net_device *, struct ethtool_coalesce *);
	void (*get_ringparam)(struct net_device *, struct ethtool_ringparam *);
	int (*set_ringparam)(struct net_device *, struct ethtool_ringparam *);
	void (*get_pauseparam)(struct net_device *, struct ethtool_pauseparam *);
	int (*set_pauseparam)(struct net_device *, struct ethtool_pauseparam *);
	u32 (*get_rx_csum)(struct net_device *);
	int (*set_rx_csum)(struct net_device *, u32);
	u32 (*get_tx_csum)(struct net_device *);
	int (*set_tx_csum)(struct net_device *, u32);
	u32 (*get_sg)(struct net_device *);
	int (*set_sg)(struct net_device *, u32);
	u32 (*get_tso)(struct net_device *);
	int (*set_tso)(struct net_device *, u32);
	void (*self_test)(struct net_device *, struct ethtool_test *, u64 *);
	// Names and numbers are matched by position: the nth string of ETH_SS_STATS labels the nth
	// value from get_ethtool_stats, so a driver must keep both in the same order.
	void (*get_strings)(struct net_device *, u32 stringset, u8 *);
	int (*phys_id)(struct net_device *, u32);
	void (*get_ethtool_stats)(struct net_device *, struct ethtool_stats *, u64 *);
	// Brackets a request together with complete; only begin can refuse, as complete returns
	// nothing.
	int (*begin)(struct net_device *);
	void (*complete)(struct net_device *);
	u32 (*get_ufo)(struct net_device *);
	int (*set_ufo)(struct net_device *, u32);
	u32 (*get_flags)(struct net_device *);
	int (*set_flags)(struct net_device *, u32);
	u32 (*get_priv_flags)(struct net_device *);
	int (*set_priv_flags)(struct net_device *, u32);
	// Takes an ETH_SS_ number, so one slot can count several sets; the two slots below each count
	// a single one.
	int (*get_sset_count)(struct net_device *, int);
	int (*self_test_count)(struct net_device *);
	int (*get_stats_count)(struct net_device *);
};

// SIOCETHTOOL on the device the request names (under RTNL).
KAPI int dev_ethtool(struct net *net, struct ifreq *ifr);

// These helpers have the signatures of the matching ethtool_ops slots, so a driver can put them
// straight into its table.
KAPI u32 ethtool_op_get_link(struct net_device *dev);
KAPI u32 ethtool_op_get_tx_csum(struct net_device *dev);
// This setter and the two below all fit the one set_tx_csum slot, so a driver picks one of them.
KAPI int ethtool_op_set_tx_csum(struct net_device *dev, u32 data);
KAPI int ethtool_op_set_tx_hw_csum(struct net_device *dev, u32 data);
KAPI int ethtool_op_set_tx_ipv6_csum(struct net_device *dev, u32 data);
KAPI u32 ethtool_op_get_sg(struct net_device *dev);
KAPI int ethtool_op_set_sg(struct net_device *dev, u32 data);
KAPI u32 ethtool_op_get_tso(struct net_device *dev);
KAPI int ethtool_op_set_tso(struct net_device *dev, u32 data);
KAPI u32 ethtool_op_get_ufo(struct net_device *dev);
KAPI int ethtool_op_set_ufo(struct net_device *dev, u32 data);
KAPI u32 ethtool_op_get_flags(struct net_device *dev);
KAPI int ethtool_op_set_flags(struct net_device *dev, u32 data);
