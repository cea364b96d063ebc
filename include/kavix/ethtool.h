// The driver's table of ethtool operations (every slot optional) and the
// helpers that let simple drivers serve the offload switches by flipping
// feature bits (net/core/ethtool.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct net_device;
struct ethtool_cmd;
struct ethtool_drvinfo;
struct ethtool_regs;
struct ethtool_wolinfo;
struct ethtool_eeprom;
struct ethtool_coalesce;
struct ethtool_ringparam;
struct ethtool_pauseparam;
struct ethtool_test;
struct ethtool_stats;

struct ethtool_ops {
	int (*get_settings)(struct net_device *, struct ethtool_cmd *);
	int (*set_settings)(struct net_device *, struct ethtool_cmd *);
	void (*get_drvinfo)(struct net_device *, struct ethtool_drvinfo *);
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
	void (*get_strings)(struct net_device *, u32 stringset, u8 *);
	int (*phys_id)(struct net_device *, u32);
	void (*get_ethtool_stats)(struct net_device *, struct ethtool_stats *, u64 *);
	int (*begin)(struct net_device *);
	void (*complete)(struct net_device *);
	u32 (*get_ufo)(struct net_device *);
	int (*set_ufo)(struct net_device *, u32);
	u32 (*get_flags)(struct net_device *);
	int (*set_flags)(struct net_device *, u32);
	u32 (*get_priv_flags)(struct net_device *);
	int (*set_priv_flags)(struct net_device *, u32);
	int (*get_sset_count)(struct net_device *, int);
	int (*self_test_count)(struct net_device *);
	int (*get_stats_count)(struct net_device *);
};

KAPI u32 ethtool_op_get_link(struct net_device *dev);
KAPI u32 ethtool_op_get_tx_csum(struct net_device *dev);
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
