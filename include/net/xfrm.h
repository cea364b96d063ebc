// The IPsec transform framework as the networking core reaches it: the
// security path a received buffer may carry and the per-socket policies.
// The framework belongs to the other share of the Internet protocols; until
// it is built no path or policy exists.
#pragma once

#include <kavix/compiler.h>
#include <kavix/skbuff.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>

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

typedef union {
	__be32 a4;
	__be32 a6[4];
} xfrm_address_t;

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

#define XFRM_MSG_EXPIRE 24
#define XFRM_MSG_POLEXPIRE 27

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
