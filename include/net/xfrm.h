// The IPsec transform framework as the networking core reaches it: the
// security path a received buffer may carry and the per-socket policies.
// The framework belongs to the other share of the Internet protocols; until
// it is built no path or policy exists.
#pragma once

#include <kavix/compiler.h>
#include <kavix/skbuff.h>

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
