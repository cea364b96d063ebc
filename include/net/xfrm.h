// The IPsec transform framework: the security path a received buffer
// carries, the policy and state databases, the algorithm catalogue, the
// registries of types, modes and key managers, and the per-family glue.
#pragma once

#include <kavix/compiler.h>
#include <kavix/skbuff.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <kavix/timer.h>
#include <kavix/xfrm.h>
#include <kavix/ip.h>
#include <kavix/socket.h>
#include <kavix/mutex.h>
#include <net/route.h>
#include <net/sock.h>

struct sock;
struct xfrm_policy;

KAPI void __secpath_destroy(struct sec_path *sp);
static inline struct sec_path *secpath_get(struct sec_path *sp)
{
	if (sp)
		atomic_inc(&sp->refcnt);
	return sp;
}
static inline void secpath_put(struct sec_path *sp)
{
	if (sp && atomic_dec_and_test(&sp->refcnt))
		__secpath_destroy(sp);
}

// Directions of a per-socket policy as policy deletion names them.
#define XFRM_POLICY_IN 0
#define XFRM_POLICY_OUT 1
#define XFRM_POLICY_FWD 2
#define XFRM_POLICY_MAX 3

KAPI int xfrm_policy_delete(struct xfrm_policy *pol, int dir);
KAPI [[nodiscard]] int __xfrm_sk_clone_policy(struct sock *sk);

// ---- the algorithm catalogue ----

struct hash_desc;
struct scatterlist;

// An algorithm as key managers number it: the id, the IV length in bytes
// and the key sizes in bits.
struct sadb_alg {
	u8 sadb_alg_id;
	u8 sadb_alg_ivlen;
	u16 sadb_alg_minbits;
	u16 sadb_alg_maxbits;
	u16 sadb_alg_reserved;
};
static_assert(sizeof(struct sadb_alg) == 8);

struct xfrm_algo_auth_info {
	u16 icv_truncbits;
	u16 icv_fullbits;
};

struct xfrm_algo_encr_info {
	u16 blockbits;
	u16 defkeybits;
};

struct xfrm_algo_comp_info {
	u16 threshold;
};

// One catalogue entry: the framework's name (and an older one), whether
// the framework could give it at the last look, its sizes and its id.
struct xfrm_algo_desc {
	const char *name;
	const char *compat;
	u8 available : 1;
	union {
		struct xfrm_algo_auth_info auth;
		struct xfrm_algo_encr_info encr;
		struct xfrm_algo_comp_info comp;
	} uinfo;
	struct sadb_alg desc;
};

typedef int (*icv_update_fn_t)(struct hash_desc *, struct scatterlist *, unsigned int);

KAPI struct xfrm_algo_desc *xfrm_aalg_get_byid(int alg_id);
KAPI struct xfrm_algo_desc *xfrm_ealg_get_byid(int alg_id);
KAPI struct xfrm_algo_desc *xfrm_calg_get_byid(int alg_id);
KAPI struct xfrm_algo_desc *xfrm_aalg_get_byname(const char *name, int probe);
KAPI struct xfrm_algo_desc *xfrm_ealg_get_byname(const char *name, int probe);
KAPI struct xfrm_algo_desc *xfrm_calg_get_byname(const char *name, int probe);
KAPI struct xfrm_algo_desc *xfrm_aalg_get_byidx(unsigned int idx);
KAPI struct xfrm_algo_desc *xfrm_ealg_get_byidx(unsigned int idx);
KAPI void xfrm_probe_algs(void);
KAPI int xfrm_count_auth_supported(void);
KAPI int xfrm_count_enc_supported(void);
KAPI [[nodiscard]] int skb_icv_walk(const struct sk_buff *skb, struct hash_desc *desc, int offset, int len,
				    icv_update_fn_t icv_update);
KAPI void *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len);

// ---- registries and key managers ----

struct module;
struct flowi;
struct xfrm_state;
struct xfrm_tmpl;
struct xfrm_selector;
struct xfrm_migrate;

// An event for the key managers: what data holds depends on the event.
struct km_event {
	union {
		u32 hard;
		u32 proto;
		u32 byid;
		u32 aevent;
		u32 type;
	} data;
	u32 seq;
	u32 pid;
	u32 event;
};

struct xfrm_type {
	const char *description;
	struct module *owner;
	u8 proto;
	u8 flags;
	int (*init_state)(struct xfrm_state *x);
	void (*destructor)(struct xfrm_state *x);
	int (*input)(struct xfrm_state *x, struct sk_buff *skb);
	int (*output)(struct xfrm_state *x, struct sk_buff *skb);
	int (*reject)(struct xfrm_state *x, struct sk_buff *skb, struct flowi *fl);
	int (*hdr_offset)(struct xfrm_state *x, struct sk_buff *skb, u8 **nexthdr);
	xfrm_address_t *(*local_addr)(struct xfrm_state *x, xfrm_address_t *addr);
	xfrm_address_t *(*remote_addr)(struct xfrm_state *x, xfrm_address_t *addr);
	u32 (*get_mtu)(struct xfrm_state *x, int size);
};

#define XFRM_MODE_MAX 5
#define XFRMI_MODE_FLAG_TUNNEL 1

struct xfrm_state_afinfo;

struct xfrm_mode {
	int (*input)(struct xfrm_state *x, struct sk_buff *skb);
	int (*output)(struct xfrm_state *x, struct sk_buff *skb);
	struct xfrm_state_afinfo *afinfo;
	struct module *owner;
	unsigned int encap;
	int flags;
};

// One address family's state operations and its tables of types (by IP
// protocol) and modes (by number).
struct xfrm_state_afinfo {
	unsigned short family;
	struct module *owner;
	struct xfrm_type *type_map[256];
	struct xfrm_mode *mode_map[XFRM_MODE_MAX];
	int (*init_flags)(struct xfrm_state *x);
	void (*init_tempsel)(struct xfrm_state *x, struct flowi *fl, struct xfrm_tmpl *tmpl, xfrm_address_t *daddr,
			     xfrm_address_t *saddr);
	int (*tmpl_sort)(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n);
	int (*state_sort)(struct xfrm_state **dst, struct xfrm_state **src, int n);
	int (*output)(struct sk_buff *skb);
};

// A key manager: it hears the framework's events and negotiates keys.
struct xfrm_mgr {
	struct list_head list;
	const char *id;
	int (*notify)(struct xfrm_state *x, struct km_event *c);
	int (*acquire)(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *xp, int dir);
	struct xfrm_policy *(*compile_policy)(struct sock *sk, int opt, u8 *data, int len, int *dir);
	int (*new_mapping)(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport);
	int (*notify_policy)(struct xfrm_policy *x, int dir, struct km_event *c);
	int (*report)(u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr);
	int (*migrate)(struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m, int num_bundles);
};

#define NPROTO_XFRM 34 // address families the table has room for

KAPI spinlock_t xfrm_state_lock;
KAPI wait_queue_head_t km_waitq;

KAPI [[nodiscard]] int xfrm_state_register_afinfo(struct xfrm_state_afinfo *afinfo);
KAPI int xfrm_state_unregister_afinfo(struct xfrm_state_afinfo *afinfo);
KAPI struct xfrm_state_afinfo *xfrm_state_get_afinfo(unsigned int family);
KAPI void xfrm_state_put_afinfo(struct xfrm_state_afinfo *afinfo);
KAPI [[nodiscard]] int xfrm_register_type(struct xfrm_type *type, unsigned short family);
KAPI int xfrm_unregister_type(struct xfrm_type *type, unsigned short family);
KAPI struct xfrm_type *xfrm_get_type(u8 proto, unsigned short family);
KAPI void xfrm_put_type(struct xfrm_type *type);
KAPI [[nodiscard]] int xfrm_register_mode(struct xfrm_mode *mode, int family);
KAPI int xfrm_unregister_mode(struct xfrm_mode *mode, int family);
KAPI struct xfrm_mode *xfrm_get_mode(unsigned int encap, int family);
KAPI void xfrm_put_mode(struct xfrm_mode *mode);
KAPI int xfrm_init_tempsel(struct xfrm_state *x, struct flowi *fl, struct xfrm_tmpl *tmpl, xfrm_address_t *daddr,
			   xfrm_address_t *saddr, unsigned short family);
KAPI int xfrm_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n, unsigned short family);
KAPI int xfrm_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n, unsigned short family);
KAPI int xfrm_register_km(struct xfrm_mgr *km);
KAPI int xfrm_unregister_km(struct xfrm_mgr *km);
KAPI void km_state_notify(struct xfrm_state *x, struct km_event *c);
KAPI void km_policy_notify(struct xfrm_policy *xp, int dir, struct km_event *c);
KAPI void km_state_expired(struct xfrm_state *x, int hard, u32 pid);
KAPI void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 pid);
KAPI int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol);
KAPI int km_new_mapping(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport);
KAPI int km_migrate(struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m, int num_migrate);
KAPI int km_report(u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr);

// ---- the databases ----

#define XFRM_MAX_DEPTH 6
#define XFRM_TYPE_REPLAY_PROT 2
#define XFRM_KM_TIMEOUT 30
#define XFRM_TIME_DEFER 1

enum {
	XFRM_STATE_VOID,
	XFRM_STATE_ACQ,
	XFRM_STATE_VALID,
	XFRM_STATE_ERROR,
	XFRM_STATE_EXPIRED,
	XFRM_STATE_DEAD
};

struct xfrm_migrate {
	xfrm_address_t old_daddr;
	xfrm_address_t old_saddr;
	xfrm_address_t new_daddr;
	xfrm_address_t new_saddr;
	u8 proto;
	u8 mode;
	u16 reserved;
	u32 reqid;
	u16 old_family;
	u16 new_family;
};

// One security association. The table links and counters are guarded by
// xfrm_state_lock; the rest by the state's own lock.
struct xfrm_state {
	struct hlist_node bydst;
	struct hlist_node bysrc;
	struct hlist_node byspi;
	atomic_t refcnt;
	spinlock_t lock;
	struct xfrm_id id;
	struct xfrm_selector sel;
	u32 genid;
	struct {
		u8 state;
		u8 dying;
		u32 seq;
	} km;
	struct {
		u32 reqid;
		u8 mode;
		u8 replay_window;
		u8 aalgo, ealgo, calgo;
		u8 flags;
		u16 family;
		xfrm_address_t saddr;
		int header_len;
		int trailer_len;
	} props;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_algo *aalg;
	struct xfrm_algo *ealg;
	struct xfrm_algo *calg;
	struct xfrm_encap_tmpl *encap;
	xfrm_address_t *coaddr;
	struct xfrm_state *tunnel;
	atomic_t tunnel_users;
	struct xfrm_replay_state replay;
	struct xfrm_replay_state preplay;
	u32 xflags;
	u32 replay_maxage; // jiffies
	u32 replay_maxdiff;
	struct timer_list rtimer;
	struct xfrm_stats stats;
	struct xfrm_lifetime_cur curlft;
	struct timer_list timer;
	u64 lastused;
	struct xfrm_type *type;
	struct xfrm_mode *inner_mode;
	struct xfrm_mode *outer_mode;
	void *data;
	struct xfrm_state *gclist; // the garbage list, once dead
};

struct xfrm_tmpl {
	struct xfrm_id id;
	xfrm_address_t saddr;
	unsigned short encap_family;
	u32 reqid;
	u8 mode;
	u8 share;
	u8 optional;
	u32 aalgos;
	u32 ealgos;
	u32 calgos;
};

struct xfrm_policy {
	struct hlist_node bydst;
	struct hlist_node byidx;
	rwlock_t lock;
	atomic_t refcnt;
	struct timer_list timer;
	u32 priority;
	u32 index; // low three bits: the table slot
	struct xfrm_selector selector;
	struct xfrm_lifetime_cfg lft;
	struct xfrm_lifetime_cur curlft;
	struct dst_entry *bundles;
	u16 family;
	u8 type;
	u8 action;
	u8 flags;
	u8 dead;
	u8 xfrm_nr;
	struct xfrm_policy *gclist;
	struct xfrm_tmpl xfrm_vec[XFRM_MAX_DEPTH];
};

// One step of an output bundle: a route entry of the family (for IPv4
// the whole rtable) whose state applies one transform, its child the next
// step and the last child the real route.
struct xfrm_dst {
	union {
		struct dst_entry dst;
		struct rtable rt;
	} u;
	struct flowi origin;	   // the flow the bundle was built for
	struct dst_entry *route; // the route this step was built on (a reference)
	u32 genid;		   // the state's generation then
	// What the MTU metric was computed from: the route's MTU and the
	// next step's.
	u32 route_mtu_cached;
	u32 child_mtu_cached;
};

// One address family's policy operations.
struct xfrm_policy_afinfo {
	unsigned short family;
	// The family's plain output route for a flow (tunnel endpoints).
	int (*dst_lookup)(struct net *net, struct dst_entry **dst, struct flowi *fl);
	int (*get_saddr)(xfrm_address_t *saddr, xfrm_address_t *daddr);
	int (*bundle_create)(struct xfrm_policy *policy, struct xfrm_state **xfrm, int nx, struct flowi *fl,
			     struct dst_entry **dst_p);
	void (*decode_session)(struct sk_buff *skb, struct flowi *fl);
};

// What the output loop keeps in a packet's control block past IPv4's.
struct xfrm_skb_cb {
	u16 ip_cb[6];
	u32 seq;
};
#define XFRM_SKB_CB(skb) ((struct xfrm_skb_cb *)((skb)->control_block))

// Output: applies the bundle's transforms up to the first tunnel step.
KAPI [[nodiscard]] int xfrm_output(struct sk_buff *skb);
KAPI int xfrm4_output(struct sk_buff *skb);
// Input of IPv4 transform headers (a type's protocol handler calls it).
KAPI int xfrm4_rcv(struct sk_buff *skb);
KAPI int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
// A datagram for a UDP_ENCAP socket: 0 when taken (ESP, or a keep-alive
// swallowed), 1 to deliver it as UDP.
KAPI int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb);
// Whether a bundle still stands for the flow (none: for any flow).
KAPI int xfrm_bundle_ok(struct xfrm_dst *first, struct flowi *fl);
// The MTU metric of every step of a new bundle, from the innermost out.
KAPI void xfrm_init_pmtu(struct dst_entry *first);
// The steps below dst that use dev move to the loopback device.
KAPI void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev);
// Frees the bundles no one but their policy holds; for the family's
// route-entry collector.
KAPI void xfrm_garbage_collect(void);
// Frees the bundles that no longer pass their check.
KAPI void xfrm_flush_bundles(void);
KAPI [[nodiscard]] int xfrm_policy_register_afinfo(struct xfrm_policy_afinfo *afinfo);
KAPI int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo);
// The family's output route for fl: -EAFNOSUPPORT without the family's
// operations, -EINVAL when it has no lookup.
KAPI [[nodiscard]] int xfrm_dst_lookup(struct net *net, struct dst_entry **dst, struct flowi *fl,
				       unsigned short family);
KAPI [[nodiscard]] int xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned short family);

KAPI struct mutex xfrm_cfg_mutex;
KAPI u32 xfrm_policy_count[XFRM_POLICY_MAX * 2];
KAPI int sysctl_xfrm_acq_expires;
KAPI int sysctl_xfrm_larval_drop;
KAPI u32 sysctl_xfrm_aevent_etime;
KAPI u32 sysctl_xfrm_aevent_rseqth;

// Policies.
KAPI struct xfrm_policy *xfrm_policy_alloc(gfp_t gfp);
KAPI void __xfrm_policy_destroy(struct xfrm_policy *policy);
static inline void xfrm_pol_hold(struct xfrm_policy *policy) { atomic_inc(&policy->refcnt); }
static inline void xfrm_pol_put(struct xfrm_policy *policy)
{
	if (atomic_dec_and_test(&policy->refcnt))
		__xfrm_policy_destroy(policy);
}
KAPI [[nodiscard]] int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl);
KAPI struct xfrm_policy *xfrm_policy_bysel_ctx(u8 type, int dir, struct xfrm_selector *sel, void *ctx, int del,
					       int *err);
KAPI struct xfrm_policy *xfrm_policy_byid(u8 type, int dir, u32 id, int del, int *err);
KAPI int xfrm_policy_flush(u8 type);
KAPI int xfrm_policy_walk(u8 type, int (*func)(struct xfrm_policy *, int, int, void *), void *data);
KAPI int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol);
KAPI int xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl, unsigned short family);

struct xfrmk_spdinfo {
	u32 incnt, outcnt, fwdcnt;
	u32 inscnt, outscnt, fwdscnt;
	u32 spdhcnt, spdhmcnt;
};
KAPI void xfrm_spd_getinfo(struct xfrmk_spdinfo *si);

// The output lookup: 0 with *dst kept (or replaced), or a negated error
// with *dst released and cleared.
KAPI int __xfrm_lookup(struct dst_entry **dst_p, struct flowi *fl, struct sock *sk, int flags);
KAPI int xfrm_lookup(struct dst_entry **dst_p, struct flowi *fl, struct sock *sk, int flags);
// Drops the policies a dying socket's last flows resolved to.
KAPI void xfrm_sk_flow_release(struct sock *sk);
// 1 accept, 0 drop.
KAPI int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family);
// A forwarded packet's route, replaced by its bundle: 1, or 0 to drop.
KAPI int __xfrm_route_forward(struct sk_buff *skb, unsigned short family);
KAPI [[nodiscard]] int xfrm_user_policy(struct sock *sk, int optname, u8 *optval, int optlen);

// States.
KAPI struct xfrm_state *xfrm_state_alloc(void);
KAPI void __xfrm_state_destroy(struct xfrm_state *x);
static inline void xfrm_state_hold(struct xfrm_state *x) { atomic_inc(&x->refcnt); }
static inline void xfrm_state_put(struct xfrm_state *x)
{
	if (atomic_dec_and_test(&x->refcnt))
		__xfrm_state_destroy(x);
}
KAPI [[nodiscard]] int xfrm_init_state(struct xfrm_state *x);
KAPI [[nodiscard]] int xfrm_state_add(struct xfrm_state *x);
KAPI void xfrm_state_insert(struct xfrm_state *x);
KAPI [[nodiscard]] int xfrm_state_update(struct xfrm_state *x);
KAPI int xfrm_state_delete(struct xfrm_state *x);
KAPI int __xfrm_state_delete(struct xfrm_state *x);
KAPI int xfrm_state_flush(u8 proto);
KAPI struct xfrm_state *xfrm_state_lookup(xfrm_address_t *daddr, __be32 spi, u8 proto, unsigned short family);
KAPI struct xfrm_state *xfrm_state_lookup_byaddr(xfrm_address_t *daddr, xfrm_address_t *saddr, u8 proto,
						 unsigned short family);
KAPI struct xfrm_state *xfrm_find_acq(u8 mode, u32 reqid, u8 proto, xfrm_address_t *daddr, xfrm_address_t *saddr,
				      int create, unsigned short family);
KAPI struct xfrm_state *xfrm_find_acq_byseq(u32 seq);
KAPI u32 xfrm_get_acqseq(void);
KAPI struct xfrm_state *xfrm_state_find(xfrm_address_t *daddr, xfrm_address_t *saddr, struct flowi *fl,
					struct xfrm_tmpl *tmpl, struct xfrm_policy *pol, int *err,
					unsigned short family);
KAPI [[nodiscard]] int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high);
KAPI int xfrm_state_walk(u8 proto, int (*func)(struct xfrm_state *, int, void *), void *data);
// The valid state for these endpoints, mode, protocol and reqid, with a
// reference; none when there is none (nothing is acquired).
KAPI struct xfrm_state *xfrm_stateonly_find(xfrm_address_t *daddr, xfrm_address_t *saddr, unsigned short family,
					    u8 mode, u8 proto, u32 reqid);
// Lets go of the state's tunnel, deleting it with its last user.
KAPI void xfrm_state_delete_tunnel(struct xfrm_state *x);
// Migration: a copy of a state, the state a migration entry names (with a
// reference), and a copy moved to the entry's new addresses and entered.
KAPI struct xfrm_state *xfrm_state_clone(struct xfrm_state *orig, int *errp);
KAPI struct xfrm_state *xfrm_migrate_state_find(struct xfrm_migrate *m);
KAPI struct xfrm_state *xfrm_state_migrate(struct xfrm_state *x, struct xfrm_migrate *m);
// The function shares its name with the entry type, as callers expect.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
KAPI int xfrm_migrate(struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m, int num_migrate);
#pragma GCC diagnostic pop
// What is left of mtu for the payload once the state has applied.
KAPI u32 xfrm_state_mtu(struct xfrm_state *x, int mtu);
KAPI [[nodiscard]] int xfrm_state_check_expire(struct xfrm_state *x);
KAPI [[nodiscard]] int xfrm_replay_check(struct xfrm_state *x, __be32 seq);
KAPI void xfrm_replay_advance(struct xfrm_state *x, __be32 seq);
KAPI void xfrm_replay_notify(struct xfrm_state *x, int event);

struct xfrmk_sadinfo {
	u32 sadhcnt, sadhmcnt, sadcnt;
};
KAPI void xfrm_sad_getinfo(struct xfrmk_sadinfo *si);

// The configuration socket (netlink unit 6, initial environment only).
KAPI struct sock *xfrm_nl;
// Whether anyone listens for replay events (the netlink key manager).
KAPI int xfrm_aevent_is_on(void);

KAPI struct sec_path *secpath_dup(struct sec_path *src);
KAPI [[nodiscard]] int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, __be32 *spi, __be32 *seq);

KAPI void xfrm_init(void);
KAPI void xfrm4_init(void);

// The receive-side policy check of IPv4: a socket's own policy always
// decides; otherwise nothing to decide without policies or a security
// path, or on a route exempt from policy.
static inline int xfrm4_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
	if (sk && dir < XFRM_POLICY_FWD && sk->sk_ipsec_policy[dir])
		return __xfrm_policy_check(sk, dir, skb, AF_INET);
	if ((!xfrm_policy_count[dir] && !xfrm_policy_count[dir + XFRM_POLICY_MAX] && !skb->security_path) ||
	    (skb->dst && (skb->dst->flags & DST_NOPOLICY)))
		return 1;
	return __xfrm_policy_check(sk, dir, skb, AF_INET);
}

static inline int xfrm4_route_forward(struct sk_buff *skb)
{
	if (!xfrm_policy_count[XFRM_POLICY_OUT] && !xfrm_policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX])
		return 1;
	if (skb->dst->flags & DST_NOXFRM)
		return 1;
	return __xfrm_route_forward(skb, AF_INET);
}

static inline bool xfrm_addr_any(const xfrm_address_t *a, unsigned short family)
{
	if (family == AF_INET6)
		return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
	return a->a4 == 0;
}
static inline bool xfrm_addr_cmp(const xfrm_address_t *a, const xfrm_address_t *b, unsigned short family)
{
	if (family == AF_INET6)
		return a->a6[0] != b->a6[0] || a->a6[1] != b->a6[1] || a->a6[2] != b->a6[2] || a->a6[3] != b->a6[3];
	return a->a4 != b->a4;
}
