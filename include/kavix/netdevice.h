// Network devices: the device record every interface is (its flag words,
// state and feature bits, driver callbacks), the per-namespace registry
// with its notifier chain and two-phase unregistration (net/core/dev.cpp),
// the transmit road to the driver (net/core/dev_xmit.cpp), the receive
// road from the driver through the backlog and NAPI (net/core/dev_rx.cpp),
// and the inline helpers drivers use to stop and wake their queue.
#pragma once

#include <kavix/types.h>
#include <kavix/ctype.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/timer.h>
#include <kavix/device.h>
#include <kavix/notifier.h>
#include <kavix/mutex.h>
#include <kavix/bitops.h>
#include <kavix/seqlock.h>
#include <kavix/skbuff.h>
#include <kavix/smp.h>
#include <kavix/if.h>
#include <kavix/if_ether.h>
#include <kavix/if_arp.h>
#include <asm/atomic.h>

struct net;
struct ve_struct;
struct user_beancounter;
struct Qdisc;
struct neighbour;
struct neigh_parms;
struct ethtool_ops;
struct iw_handler_def;
struct iw_public_data;
struct netpoll_info;
struct rtnl_link_ops;
struct vlan_group;
struct in_device;
struct net_bridge_port;
struct macvlan_port;
struct dma_chan;
struct module;
struct seq_file;

// The counters every device keeps (user ABI: the link statistics
// attribute and the sysfs group show them in this order).
struct net_device_stats {
	unsigned long rx_packets;
	unsigned long tx_packets;
	unsigned long rx_bytes;
	unsigned long tx_bytes;
	unsigned long rx_errors;
	unsigned long tx_errors;
	unsigned long rx_dropped;
	unsigned long tx_dropped;
	unsigned long multicast;
	unsigned long collisions;
	unsigned long rx_length_errors;
	unsigned long rx_over_errors;
	unsigned long rx_crc_errors;
	unsigned long rx_frame_errors;
	unsigned long rx_fifo_errors;
	unsigned long rx_missed_errors;
	unsigned long tx_aborted_errors;
	unsigned long tx_carrier_errors;
	unsigned long tx_fifo_errors;
	unsigned long tx_heartbeat_errors;
	unsigned long tx_window_errors;
	unsigned long rx_compressed;
	unsigned long tx_compressed;
};
static_assert(sizeof(struct net_device_stats) == 23 * 4);

// Registration states.
enum {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED,
	NETREG_UNREGISTERING,
	NETREG_UNREGISTERED,
	NETREG_RELEASED,
};

// Bits of state, changed atomically.
enum netdev_state_t {
	__LINK_STATE_XOFF = 0,
	__LINK_STATE_START,
	__LINK_STATE_PRESENT,
	__LINK_STATE_SCHED,
	__LINK_STATE_NOCARRIER,
	__LINK_STATE_LINKWATCH_PENDING,
	__LINK_STATE_DORMANT,
	__LINK_STATE_QDISC_RUNNING,
};

// Feature bits.
#define NETIF_F_SG 0x1
#define NETIF_F_IP_CSUM 0x2
#define NETIF_F_NO_CSUM 0x4
#define NETIF_F_HW_CSUM 0x8
#define NETIF_F_IPV6_CSUM 0x10
#define NETIF_F_HIGHDMA 0x20
#define NETIF_F_FRAGLIST 0x40
#define NETIF_F_HW_VLAN_TX 0x80
#define NETIF_F_HW_VLAN_RX 0x100
#define NETIF_F_HW_VLAN_FILTER 0x200
#define NETIF_F_VLAN_CHALLENGED 0x400
#define NETIF_F_GSO 0x800
#define NETIF_F_LLTX 0x1000
#define NETIF_F_NETNS_LOCAL 0x2000
#define NETIF_F_VIRTUAL 0x4000
#define NETIF_F_LRO 0x8000
// The link between the host and its containers' networks: a packet
// through it may carry one of the host's own addresses as its source.
// Above the segmentation types in use, since 0x8000 is LRO, the value
// ethtool's flags carry.
#define NETIF_F_VENET 0x40000000
// The segmentation offloads: a segment type shifted by this.
#define NETIF_F_GSO_SHIFT 16
#define NETIF_F_GSO_MASK 0xffff0000
#define NETIF_F_TSO (SKB_GSO_TCPV4 << NETIF_F_GSO_SHIFT)
#define NETIF_F_UFO (SKB_GSO_UDP << NETIF_F_GSO_SHIFT)
#define NETIF_F_GSO_ROBUST (SKB_GSO_DODGY << NETIF_F_GSO_SHIFT)
#define NETIF_F_TSO_ECN (SKB_GSO_TCP_ECN << NETIF_F_GSO_SHIFT)
#define NETIF_F_TSO6 (SKB_GSO_TCPV6 << NETIF_F_GSO_SHIFT)
// What software segmentation can make, and every checksum kind.
#define NETIF_F_GSO_SOFTWARE (NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6)
#define NETIF_F_ALL_CSUM (NETIF_F_NO_CSUM | NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)
#define NETIF_F_GEN_CSUM (NETIF_F_NO_CSUM | NETIF_F_HW_CSUM)
static_assert(NETIF_F_GSO_SOFTWARE == 0x190000 && NETIF_F_TSO == 0x10000 && NETIF_F_UFO == 0x20000);
static_assert(!(NETIF_F_VENET & ((SKB_GSO_TCPV6 * 2 - 1) << NETIF_F_GSO_SHIFT)) && NETIF_F_LRO == 0x8000);

// Device notifier events.
#define NETDEV_UP 0x0001
#define NETDEV_DOWN 0x0002
#define NETDEV_REBOOT 0x0003
#define NETDEV_CHANGE 0x0004
#define NETDEV_REGISTER 0x0005
#define NETDEV_UNREGISTER 0x0006
#define NETDEV_CHANGEMTU 0x0007
#define NETDEV_CHANGEADDR 0x0008
#define NETDEV_GOING_DOWN 0x0009
#define NETDEV_CHANGENAME 0x000A
#define NETDEV_FEAT_CHANGE 0x000B

// Results of a queueing discipline's enqueue and of the transmit road.
#define NET_XMIT_SUCCESS 0
#define NET_XMIT_DROP 1
#define NET_XMIT_CN 2
#define NET_XMIT_POLICED 3
#define NET_XMIT_BYPASS 4
// Results of a driver's hard_start_xmit.
#define NETDEV_TX_OK 0
#define NETDEV_TX_BUSY 1
#define NETDEV_TX_LOCKED -1
// Results of the receive road.
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

#define MAX_ADDR_LEN 32
#define LL_MAX_HEADER 32
#define MAX_HEADER LL_MAX_HEADER
// The room a device wants in front of its network header, in whole
// 16-byte blocks so the network header stays aligned.
#define HH_DATA_MOD 16
#define HH_DATA_OFF(__len) (HH_DATA_MOD - (((__len) - 1) & (HH_DATA_MOD - 1)) - 1)
#define HH_DATA_ALIGN(__len) (((__len) + (HH_DATA_MOD - 1)) & ~(HH_DATA_MOD - 1))
#define LL_RESERVED_SPACE(dev) (((dev)->hard_header_len & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD)
#define LL_RESERVED_SPACE_EXTRA(dev, extra) \
	((((dev)->hard_header_len + (extra)) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD)

// One address of a device's unicast or multicast list.
struct dev_addr_list {
	struct dev_addr_list *next;
	u8 da_addr[MAX_ADDR_LEN];
	u8 da_addrlen;
	u8 da_synced; // copied to another device by dev_mc_sync
	int da_users;
	int da_gusers; // 1 when the user added it through the global interface
};
#define dev_mc_list dev_addr_list

// A prepared link-layer header shared by the routes through one neighbour.
struct hh_cache {
	struct hh_cache *next;
	atomic_t refcnt;
	__be16 type;
	u16 len;
	int (*output)(struct sk_buff *skb);
	seqlock_t lock; // guards data
	unsigned long data[HH_DATA_ALIGN(LL_MAX_HEADER) / sizeof(long)];
};

// Link-header operations of a medium.
struct header_ops {
	int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		      const void *saddr, unsigned len);
	int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
	int (*rebuild)(struct sk_buff *skb);
	int (*cache)(const struct neighbour *neigh, struct hh_cache *hh);
	void (*cache_update)(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
};

// A transmit queue's state word.
struct net_device_subqueue {
	unsigned long state;
};

struct net_device {
	char name[IFNAMSIZ];
	struct hlist_node name_hlist;
	unsigned long mem_end;
	unsigned long mem_start;
	unsigned long base_addr;
	unsigned int irq;
	unsigned char if_port;
	unsigned char dma;
	unsigned long state;
	struct list_head dev_list;
	struct list_head napi_list;
	struct net_device *next_sched; // output-queue link of the transmit softirq
	int (*init)(struct net_device *dev);
	unsigned long features;
	int ifindex;
	int iflink;
	struct net_device_stats *(*get_stats)(struct net_device *dev);
	struct net_device_stats stats;
	const struct iw_handler_def *wireless_handlers;
	struct iw_public_data *wireless_data;
	const struct ethtool_ops *ethtool_ops;
	const struct header_ops *header_ops;
	unsigned int flags;
	unsigned short gflags; // IFF_PROMISC and IFF_ALLMULTI as last requested
	unsigned short priv_flags;
	unsigned short padded; // bytes before the record in its allocation
	unsigned char operstate;
	unsigned char link_mode;
	unsigned mtu;
	unsigned short type;
	unsigned short hard_header_len;
	struct net_device *master; // holds a reference
	unsigned char perm_addr[MAX_ADDR_LEN];
	unsigned char addr_len;
	unsigned short dev_id;
	struct dev_addr_list *uc_list;
	int uc_count;
	int uc_promisc;
	struct dev_addr_list *mc_list;
	int mc_count;
	int promiscuity;
	int allmulti;
	void *atalk_ptr;
	void *ip_ptr;
	void *dn_ptr;
	void *ip6_ptr;
	void *ec_ptr;
	void *ax25_ptr;
	void *ieee80211_ptr;
	unsigned long last_rx;
	unsigned char address[MAX_ADDR_LEN];
	unsigned char broadcast[MAX_ADDR_LEN];
	// Guards qdisc, qdisc_sleeping, qdisc_list and gso_skb.
	spinlock_t queue_lock;
	struct Qdisc *qdisc;	      // active
	struct Qdisc *qdisc_sleeping; // configured
	struct list_head qdisc_list;
	unsigned long tx_queue_len;
	struct sk_buff *gso_skb; // segments the driver refused, sent first
	spinlock_t ingress_lock;
	struct Qdisc *qdisc_ingress;
	// Serialises hard_start_xmit; xmit_lock_owner is the holding CPU or -1.
	spinlock_t _xmit_lock;
	int xmit_lock_owner;
	void *priv;
	int (*hard_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	unsigned long trans_start;
	int watchdog_timeo;
	struct timer_list watchdog_timer;
	atomic_t refcnt;
	struct list_head todo_list;
	struct hlist_node index_hlist;
	struct net_device *link_watch_next;
	int reg_state;
	void (*uninit)(struct net_device *dev);
	void (*destructor)(struct net_device *dev);
	int (*open)(struct net_device *dev);
	int (*stop)(struct net_device *dev);
	void (*change_rx_flags)(struct net_device *dev, int flags);
	void (*set_rx_mode)(struct net_device *dev);
	void (*set_multicast_list)(struct net_device *dev);
	int (*set_mac_address)(struct net_device *dev, void *addr);
	int (*validate_addr)(struct net_device *dev);
	int (*do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*set_config)(struct net_device *dev, struct ifmap *map);
	int (*change_mtu)(struct net_device *dev, int new_mtu);
	void (*tx_timeout)(struct net_device *dev);
	void (*vlan_rx_register)(struct net_device *dev, struct vlan_group *grp);
	void (*vlan_rx_add_vid)(struct net_device *dev, unsigned short vid);
	void (*vlan_rx_kill_vid)(struct net_device *dev, unsigned short vid);
	int (*neigh_setup)(struct net_device *dev, struct neigh_parms *parms);
	struct netpoll_info *npinfo;
	void (*poll_controller)(struct net_device *dev);
	struct net *nd_net;
	struct net_bridge_port *br_port;
	struct macvlan_port *macvlan_port;
	struct ve_struct *owner_env;
	struct user_beancounter *dev_exec_ub;
	struct user_beancounter *dev_owner_ub;
	struct device dev;
	struct attribute_group *sysfs_groups[3];
	const struct rtnl_link_ops *rtnl_link_ops;
	unsigned long egress_subqueue_count;
	struct net_device_subqueue egress_subqueue[1];
};
#define to_net_dev(d) container_of(d, struct net_device, dev)

#define NETDEV_ALIGN 32
#define NETDEV_ALIGN_CONST (NETDEV_ALIGN - 1)

static inline void *netdev_priv(const struct net_device *dev) { return dev->priv; }

// Whether a bonding slave's buffer stays out of the stack: an inactive
// slave passes only what its master cannot get another way (ARP probes
// it needs, unicast that ALB spreads over every slave, 802.3ad's own
// protocol), so broadcasts do not arrive once per slave.
static inline bool skb_bond_should_drop(const struct sk_buff *skb)
{
	const struct net_device *dev = skb->dev;
	const struct net_device *master = dev->master;
	if (!master || !(dev->priv_flags & IFF_SLAVE_INACTIVE))
		return false;
	if ((dev->priv_flags & IFF_SLAVE_NEEDARP) && skb->protocol == htons(ETH_P_ARP))
		return false;
	if ((master->priv_flags & IFF_MASTER_ALB) && skb->packet_kind != PACKET_BROADCAST &&
	    skb->packet_kind != PACKET_MULTICAST)
		return false;
	if ((master->priv_flags & IFF_MASTER_8023AD) && skb->protocol == htons(ETH_P_SLOW))
		return false;
	return true;
}

static inline struct net *dev_net(const struct net_device *dev) { return dev->nd_net; }

// ---- references ----

static inline void dev_hold(struct net_device *dev) { atomic_inc(&dev->refcnt); }
static inline void dev_put(struct net_device *dev) { atomic_dec(&dev->refcnt); }

// ---- queue and link state ----

static inline bool netif_running(const struct net_device *dev)
{
	return test_bit(__LINK_STATE_START, &dev->state);
}
static inline bool netif_queue_stopped(const struct net_device *dev)
{
	return test_bit(__LINK_STATE_XOFF, &dev->state);
}
static inline bool netif_carrier_ok(const struct net_device *dev)
{
	return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}
static inline bool netif_device_present(const struct net_device *dev)
{
	return test_bit(__LINK_STATE_PRESENT, &dev->state);
}
static inline bool netif_dormant(const struct net_device *dev)
{
	return test_bit(__LINK_STATE_DORMANT, &dev->state);
}
static inline bool netif_oper_up(const struct net_device *dev)
{
	return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}

KAPI void __netif_schedule(struct net_device *dev);
static inline void netif_schedule(struct net_device *dev)
{
	if (!test_bit(__LINK_STATE_XOFF, &dev->state))
		__netif_schedule(dev);
}
static inline void netif_start_queue(struct net_device *dev) { clear_bit(__LINK_STATE_XOFF, &dev->state); }
static inline void netif_stop_queue(struct net_device *dev) { set_bit(__LINK_STATE_XOFF, &dev->state); }
// Wakes a stopped queue; while netpoll holds transmission it only clears
// the bit, as netpoll sends without the queue.
KAPI int netpoll_trap(void);
// Drivers wake their queue from interrupt handlers; while netpoll traps
// the device only the stopped bit is cleared.
static inline void netif_wake_queue(struct net_device *dev)
{
	if (netpoll_trap()) {
		clear_bit(__LINK_STATE_XOFF, &dev->state);
		return;
	}
	if (test_and_clear_bit(__LINK_STATE_XOFF, &dev->state))
		__netif_schedule(dev);
}

KAPI void netif_carrier_on(struct net_device *dev);
KAPI void netif_carrier_off(struct net_device *dev);
KAPI void netif_dormant_on(struct net_device *dev);
KAPI void netif_dormant_off(struct net_device *dev);
KAPI void netif_device_detach(struct net_device *dev);
KAPI void netif_device_attach(struct net_device *dev);

// ---- the transmit lock ----

static inline void __netif_tx_lock(struct net_device *dev, int cpu) __acquires(dev->_xmit_lock)
{
	spin_lock(&dev->_xmit_lock);
	dev->xmit_lock_owner = cpu;
}
static inline void netif_tx_lock(struct net_device *dev) __acquires(dev->_xmit_lock)
{
	__netif_tx_lock(dev, smp_processor_id());
}
KAPI void netif_tx_lock_bh(struct net_device *dev) __acquires(dev->_xmit_lock);
static inline int netif_tx_trylock(struct net_device *dev) __try_acquires(1, dev->_xmit_lock)
{
	int ok = spin_trylock(&dev->_xmit_lock);
	if (ok)
		dev->xmit_lock_owner = smp_processor_id();
	return ok;
}
static inline void netif_tx_unlock(struct net_device *dev) __releases(dev->_xmit_lock)
{
	dev->xmit_lock_owner = -1;
	spin_unlock(&dev->_xmit_lock);
}
KAPI void netif_tx_unlock_bh(struct net_device *dev) __releases(dev->_xmit_lock);

// ---- NAPI ----

struct napi_struct {
	struct list_head poll_list;
	unsigned long state;
	int weight;
	int (*poll)(struct napi_struct *napi, int budget);
	spinlock_t poll_lock; // with netpoll
	int poll_owner;	      // CPU polling it, or -1
	struct net_device *dev;
	struct list_head dev_list;
};

enum {
	NAPI_STATE_SCHED = 0,
	NAPI_STATE_DISABLE,
};

KAPI void __napi_schedule(struct napi_struct *n);
static inline bool napi_disable_pending(const struct napi_struct *n)
{
	return test_bit(NAPI_STATE_DISABLE, &n->state);
}
// True when the caller now owns scheduling the instance.
static inline bool napi_schedule_prep(struct napi_struct *n)
{
	return !napi_disable_pending(n) && !test_and_set_bit(NAPI_STATE_SCHED, &n->state);
}
static inline void napi_schedule(struct napi_struct *n)
{
	if (napi_schedule_prep(n))
		__napi_schedule(n);
}
// Interrupts off: off the poll list, and schedulable again.
static inline void __napi_complete(struct napi_struct *n)
{
	BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
	list_del(&n->poll_list);
	smp_mb__before_clear_bit();
	clear_bit(NAPI_STATE_SCHED, &n->state);
}
KAPI void napi_complete(struct napi_struct *n);
// Waits for a running poll and keeps the instance off the poll lists.
KAPI void napi_disable(struct napi_struct *n);
static inline void napi_enable(struct napi_struct *n)
{
	BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
	smp_mb__before_clear_bit();
	clear_bit(NAPI_STATE_SCHED, &n->state);
}
KAPI void netif_napi_add(struct net_device *dev, struct napi_struct *napi,
			 int (*poll)(struct napi_struct *, int), int weight);
KAPI void netif_napi_del(struct napi_struct *napi);

// The receive softirq's state of one CPU.
struct softnet_data {
	struct net_device *output_queue; // devices the transmit softirq runs
	struct sk_buff_head input_pkt_queue;
	struct list_head poll_list;
	struct sk_buff *completion_queue; // freed by the transmit softirq
	struct napi_struct backlog;
	struct dma_chan *net_dma;
};
KAPI __typeof__(struct softnet_data) per_cpu__softnet_data;

struct netif_rx_stats {
	unsigned total;
	unsigned dropped;
	unsigned time_squeeze;
	unsigned cpu_collision;
};
KAPI __typeof__(struct netif_rx_stats) per_cpu__netdev_rx_stat;

// ---- protocol handlers ----

struct packet_type {
	__be16 type; // ETH_P_ALL: a tap
	struct net_device *dev; // none: every device
	int (*func)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		    struct net_device *orig_dev);
	struct sk_buff *(*gso_segment)(struct sk_buff *skb, int features);
	int (*gso_send_check)(struct sk_buff *skb);
	void *af_packet_priv; // the packet socket of a tap
	struct list_head list;
};

KAPI void dev_add_pack(struct packet_type *pt);
KAPI void __dev_remove_pack(struct packet_type *pt);
KAPI void dev_remove_pack(struct packet_type *pt);

// ---- tunables ----

KAPI int netdev_max_backlog;
KAPI int netdev_budget;
KAPI int weight_p;
KAPI int dev_boot_phase;

// ---- the registry ----

KAPI rwlock_t dev_base_lock;

KAPI struct net_device *alloc_netdev_mq(int sizeof_priv, const char *name, void (*setup)(struct net_device *),
					unsigned int queue_count);
static inline struct net_device *alloc_netdev(int sizeof_priv, const char *name,
					      void (*setup)(struct net_device *))
{
	return alloc_netdev_mq(sizeof_priv, name, setup, 1);
}
KAPI void free_netdev(struct net_device *dev);
KAPI bool dev_valid_name(const char *name);
KAPI [[nodiscard]] int __dev_alloc_name(struct net *net, const char *name, char *buf);
KAPI [[nodiscard]] int dev_alloc_name(struct net_device *dev, const char *name);
KAPI [[nodiscard]] int dev_change_name(struct net_device *dev, const char *newname);
KAPI [[nodiscard]] int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat);
KAPI [[nodiscard]] int __dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat,
						  struct ve_struct *src_ve, struct ve_struct *dst_ve,
						  struct user_beancounter *exec_ub);
KAPI [[nodiscard]] int register_netdevice(struct net_device *dev);
KAPI [[nodiscard]] int register_netdev(struct net_device *dev);
KAPI void unregister_netdevice(struct net_device *dev);
KAPI void unregister_netdev(struct net_device *dev);
KAPI void netdev_run_todo(void);

KAPI struct net_device *__dev_get_by_name(struct net *net, const char *name);
KAPI struct net_device *dev_get_by_name(struct net *net, const char *name);
KAPI struct net_device *__dev_get_by_index(struct net *net, int ifindex);
KAPI struct net_device *dev_get_by_index(struct net *net, int ifindex);
KAPI struct net_device *dev_getbyhwaddr(struct net *net, unsigned short type, const char *ha);
KAPI struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type);
KAPI struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type);
KAPI struct net_device *dev_get_by_flags(struct net *net, unsigned short flags, unsigned short mask);
KAPI void dev_load(struct net *net, const char *name);
// Whether a name may be asked of the module loader: letters, digits, '_'
// and '-', not starting with '-'. Whatever follows a prefix such as "tcp_"
// or "sch_" is held to the same rule, so that a name from user space never
// steers the loader to a path or an option.
static inline bool net_module_name_ok(const char *name)
{
	if (!*name || *name == '-')
		return false;
	for (const char *p = name; *p; p++)
		if (!isalnum((unsigned char)*p) && *p != '_' && *p != '-')
			return false;
	return true;
}

// The namespace's devices in registration order (RTNL or dev_base_lock).
#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_safe(net, d, n) list_for_each_entry_safe(d, n, &(net)->dev_base_head, dev_list)
#define net_device_entry(lh) list_entry(lh, struct net_device, dev_list)
KAPI struct net_device *first_net_device(struct net *net);
KAPI struct net_device *next_net_device(struct net_device *dev);

KAPI int register_netdevice_notifier(struct notifier_block *nb);
KAPI int unregister_netdevice_notifier(struct notifier_block *nb);
KAPI int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
KAPI void synchronize_net(void);
KAPI unsigned long netdev_compute_features(unsigned long all, unsigned long one);
KAPI int netdev_boot_setup_check(struct net_device *dev);
KAPI unsigned long netdev_boot_base(const char *prefix, int unit);

// ---- configuration ----

KAPI int dev_open(struct net_device *dev);
KAPI int dev_close(struct net_device *dev);
KAPI unsigned dev_get_flags(const struct net_device *dev);
KAPI int dev_change_flags(struct net_device *dev, unsigned flags);
KAPI int dev_set_mtu(struct net_device *dev, int new_mtu);
KAPI int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa);
KAPI void dev_set_promiscuity(struct net_device *dev, int inc);
KAPI void dev_set_allmulti(struct net_device *dev, int inc);
KAPI int netdev_set_master(struct net_device *slave, struct net_device *master);
KAPI void netdev_state_change(struct net_device *dev);
KAPI void netdev_features_change(struct net_device *dev);
KAPI int dev_ioctl(struct net *net, unsigned int cmd, void *arg);
// A family's part of the SIOCGIFCONF listing: the bytes it wrote for the
// device (or would write, given no buffer), negative on a copy fault.
typedef int gifconf_func_t(struct net_device *dev, char *buf, int len);
KAPI int register_gifconf(unsigned int family, gifconf_func_t *gifconf);

// ---- address lists ----

KAPI int dev_unicast_add(struct net_device *dev, void *addr, int alen);
KAPI int dev_unicast_delete(struct net_device *dev, void *addr, int alen);
KAPI int dev_mc_add(struct net_device *dev, void *addr, int alen, int glbl);
KAPI int dev_mc_delete(struct net_device *dev, void *addr, int alen, int glbl);
KAPI int dev_mc_sync(struct net_device *to, struct net_device *from);
KAPI void dev_mc_unsync(struct net_device *to, struct net_device *from);
KAPI void dev_set_rx_mode(struct net_device *dev);
KAPI void __dev_set_rx_mode(struct net_device *dev);
KAPI void dev_addr_discard(struct net_device *dev);

// ---- the transmit road ----

KAPI int dev_queue_xmit(struct sk_buff *skb);
KAPI int dev_hard_start_xmit(struct sk_buff *skb, struct net_device *dev);
KAPI void dev_kfree_skb_irq(struct sk_buff *skb);
KAPI void dev_kfree_skb_any(struct sk_buff *skb);
#define dev_kfree_skb(a) kfree_skb(a)
KAPI int skb_checksum_help(struct sk_buff *skb);
KAPI struct sk_buff *skb_gso_segment(struct sk_buff *skb, int features);
KAPI atomic_t netdev_nit; // taps registered

static inline bool net_gso_ok(int features, int gso_type)
{
	int feature = gso_type << NETIF_F_GSO_SHIFT;
	return (features & feature) == feature;
}
static inline bool skb_gso_ok(struct sk_buff *skb, int features)
{
	return net_gso_ok(features, skb_shinfo(skb)->gso_type);
}
static inline bool netif_needs_gso(struct net_device *dev, struct sk_buff *skb)
{
	return skb_is_gso(skb) && (!skb_gso_ok(skb, (int)dev->features) || skb->checksum_state != CHECKSUM_PARTIAL);
}

// ---- the receive road ----

KAPI int netif_rx(struct sk_buff *skb);
KAPI int netif_rx_ni(struct sk_buff *skb);
KAPI int netif_receive_skb(struct sk_buff *skb);
KAPI void netdev_rx_csum_fault(struct net_device *dev);

// Receive time stamps for the users that asked.
KAPI atomic_t netstamp_needed;
KAPI void net_enable_timestamp(void);
KAPI void net_disable_timestamp(void);

// Bridge and macvlan hooks, filled by modules that are not part of the
// system.
KAPI struct sk_buff *(*br_handle_frame_hook)(struct net_bridge_port *p, struct sk_buff *skb);
KAPI struct sk_buff *(*macvlan_handle_frame_hook)(struct sk_buff *skb);

// ---- link headers ----

static inline int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
				  const void *daddr, const void *saddr, unsigned len)
{
	if (!dev->header_ops || !dev->header_ops->create)
		return 0;
	return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}
static inline int dev_parse_header(const struct sk_buff *skb, unsigned char *haddr)
{
	const struct net_device *dev = skb->dev;
	if (!dev->header_ops || !dev->header_ops->parse)
		return 0;
	return dev->header_ops->parse(skb, haddr);
}

// ---- sysfs and link watch ----

KAPI int netdev_kobject_init(void);
// The read-only attribute table of the net classes a container's control
// code builds for its environments.
KAPI struct device_attribute ve_net_class_attributes[];
KAPI int netdev_register_kobject(struct net_device *dev);
KAPI void netdev_unregister_kobject(struct net_device *dev);
KAPI void linkwatch_fire_event(struct net_device *dev);
KAPI void linkwatch_run_queue(void);
