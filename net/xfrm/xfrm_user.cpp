// Netlink unit 6: the configuration requests of the transform databases
// (security associations and policies added, queried, dumped, flushed)
// and the "netlink" key manager that multicasts their events. The socket
// lives in the initial environment only; requests are serialised by
// xfrm_cfg_mutex.
#include <net/xfrm.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <kavix/netlink.h>
#include <kavix/security.h>
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>

// A message reaches xfrm_user_rcv_msg through xfrm_netlink_rcv, is checked and parsed there, and
// goes to the handler found at its type's place in xfrm_dispatch. Handlers validate the fixed body
// and the attributes, build or look up a state or policy, and let the database act. Those that
// change something, such as xfrm_add_sa, then raise a km_event. The manager in netlink_mgr gets
// such events back and multicasts them, using the same record writers as replies and dumps. All
// sending goes through xfrm_nl, so the socket is created before the manager is registered.
struct sock *xfrm_nl;

namespace {

using attrs_t = struct nlattr *[XFRMA_MAX + 1];

// The sizes are minimum payloads: nla_parse refuses a shorter attribute, which lets handlers cast
// nla_data to the structure without checking that much again. Attributes with a variable tail,
// such as keys, contexts and template arrays, still need their own length checks. An empty entry
// puts no demand on the payload.
constexpr struct nla_policy xfrma_policy[XFRMA_MAX + 1] = {
	[XFRMA_UNSPEC] = {},
	[XFRMA_ALG_AUTH] = {NLA_UNSPEC, sizeof(struct xfrm_algo)},
	[XFRMA_ALG_CRYPT] = {NLA_UNSPEC, sizeof(struct xfrm_algo)},
	[XFRMA_ALG_COMP] = {NLA_UNSPEC, sizeof(struct xfrm_algo)},
	[XFRMA_ENCAP] = {NLA_UNSPEC, sizeof(struct xfrm_encap_tmpl)},
	[XFRMA_TMPL] = {NLA_UNSPEC, sizeof(struct xfrm_user_tmpl)},
	[XFRMA_SA] = {},
	[XFRMA_POLICY] = {},
	[XFRMA_SEC_CTX] = {NLA_UNSPEC, sizeof(struct xfrm_user_sec_ctx)},
	[XFRMA_LTIME_VAL] = {NLA_UNSPEC, sizeof(struct xfrm_lifetime_cur)},
	[XFRMA_REPLAY_VAL] = {NLA_UNSPEC, sizeof(struct xfrm_replay_state)},
	[XFRMA_REPLAY_THRESH] = {NLA_U32, 0},
	[XFRMA_ETIMER_THRESH] = {NLA_U32, 0},
	[XFRMA_SRCADDR] = {NLA_UNSPEC, sizeof(xfrm_address_t)},
	[XFRMA_COADDR] = {NLA_UNSPEC, sizeof(xfrm_address_t)},
	[XFRMA_LASTUSED] = {},
	[XFRMA_POLICY_TYPE] = {NLA_UNSPEC, sizeof(struct xfrm_userpolicy_type)},
	[XFRMA_MIGRATE] = {NLA_UNSPEC, sizeof(struct xfrm_user_migrate)},
};

// Smallest fixed body of each request, indexed by message type minus XFRM_MSG_BASE, so the order
// has to match xfrm_dispatch. The value also tells xfrm_user_rcv_msg where attributes begin; 0
// means they follow the netlink header directly.
constexpr int xfrm_msg_min[XFRM_NR_MSGTYPES] = {
	sizeof(struct xfrm_usersa_info),    sizeof(struct xfrm_usersa_id),	  sizeof(struct xfrm_usersa_id),
	sizeof(struct xfrm_userpolicy_info), sizeof(struct xfrm_userpolicy_id),  sizeof(struct xfrm_userpolicy_id),
	sizeof(struct xfrm_userspi_info),   sizeof(struct xfrm_user_acquire),  sizeof(struct xfrm_user_expire),
	sizeof(struct xfrm_userpolicy_info), sizeof(struct xfrm_usersa_info),	  sizeof(struct xfrm_user_polexpire),
	sizeof(struct xfrm_usersa_flush),   0,					  sizeof(struct xfrm_aevent_id),
	sizeof(struct xfrm_aevent_id),	    sizeof(struct xfrm_user_report),   sizeof(struct xfrm_userpolicy_id),
	0,				    sizeof(u32),			  0,
	sizeof(u32),
};

// Size of an algorithm record with its key. alg_key_len counts bits and is rounded up to whole
// bytes: 160 bits add 20 bytes, 161 bits add 21.
int algo_len(const struct xfrm_algo *alg) { return (int)sizeof(*alg) + (int)((alg->alg_key_len + 7) / 8); }

// ---- validation ----

int verify_one_alg(attrs_t attrs, int type)
{
	// An absent attribute passes, because verify_newsa_info has already decided which algorithms
	// the protocol requires.
	struct nlattr *rt = attrs[type];
	if (!rt)
		return 0;
	auto *algp = (struct xfrm_algo *)nla_data(rt);
	if (nla_len(rt) < algo_len(algp))
		return -EINVAL;
	switch (type) {
	case XFRMA_ALG_AUTH:
		// A key of zero bits is accepted for the null digest alone; the cipher case below makes
		// the same exception for the null cipher.
		if (!algp->alg_key_len && strcmp(algp->alg_name, "digest_null") != 0)
			return -EINVAL;
		break;
	case XFRMA_ALG_CRYPT:
		if (!algp->alg_key_len && strcmp(algp->alg_name, "cipher_null") != 0)
			return -EINVAL;
		break;
	}
	// Done in the message itself, so attach_one_algo later hands a terminated name to the
	// algorithm lookup.
	algp->alg_name[sizeof(algp->alg_name) - 1] = '\0';
	return 0;
}

// The context carries its own length, which must equal the structure plus ctx_len and must fit in
// the attribute. With ctx_len 10, len has to be the structure size plus 10; a longer attribute is
// accepted, a shorter one is not.
int verify_sec_ctx_len(attrs_t attrs)
{
	struct nlattr *rt = attrs[XFRMA_SEC_CTX];
	if (!rt)
		return 0;
	auto *uctx = (struct xfrm_user_sec_ctx *)nla_data(rt);
	if (uctx->len != sizeof(*uctx) + uctx->ctx_len || nla_len(rt) < uctx->len)
		return -EINVAL;
	return 0;
}

// Checks which attributes go with the protocol before looking inside them, so a request with a
// wrong combination fails without its algorithms being read. Runs before xfrm_state_construct,
// which relies on the result and does not repeat the checks.
int verify_newsa_info(struct xfrm_usersa_info *p, attrs_t attrs)
{
	if (p->family != AF_INET && p->family != AF_INET6)
		return -EINVAL;
	bool auth = attrs[XFRMA_ALG_AUTH], crypt = attrs[XFRMA_ALG_CRYPT], comp = attrs[XFRMA_ALG_COMP];
	switch (p->id.proto) {
	case IPPROTO_AH:
		if (!auth || crypt || comp)
			return -EINVAL;
		break;
	// ESP may encrypt, authenticate or do both, so one of the two algorithms is enough; AH above
	// insists on authentication and nothing else.
	case IPPROTO_ESP:
		if ((!auth && !crypt) || comp)
			return -EINVAL;
		break;
	case IPPROTO_COMP:
		if (!comp || auth || crypt)
			return -EINVAL;
		break;
	// These protocols take no algorithm, encapsulation or security context, but must bring a
	// care-of address. Their states are the kind that xfrm_user_state_lookup finds by address pair
	// instead of by SPI.
	case 43:
	case 60:
		if (auth || crypt || comp || attrs[XFRMA_ENCAP] || attrs[XFRMA_SEC_CTX] || !attrs[XFRMA_COADDR])
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (int err = verify_one_alg(attrs, XFRMA_ALG_AUTH))
		return err;
	if (int err = verify_one_alg(attrs, XFRMA_ALG_CRYPT))
		return err;
	if (int err = verify_one_alg(attrs, XFRMA_ALG_COMP))
		return err;
	if (int err = verify_sec_ctx_len(attrs))
		return err;
	switch (p->mode) {
	case XFRM_MODE_TRANSPORT:
	case XFRM_MODE_TUNNEL:
	case XFRM_MODE_ROUTEOPTIMIZATION:
	case XFRM_MODE_BEET:
		return 0;
	}
	return -EINVAL;
}

// Shared by the policy requests, the acquire request and the per-socket option. It looks at the
// fixed record alone; templates are checked separately by validate_tmpl.
int verify_newpolicy_info(struct xfrm_userpolicy_info *p)
{
	if (p->share > XFRM_SHARE_UNIQUE || p->action > XFRM_POLICY_BLOCK)
		return -EINVAL;
	if (p->sel.family != AF_INET && p->sel.family != AF_INET6)
		return -EINVAL;
	// XFRM_POLICY_MAX is the first direction out of range, so equality is refused too.
	if (p->dir >= XFRM_POLICY_MAX)
		return -EINVAL;
	return 0;
}

// ---- building a state ----

int attach_one_algo(struct xfrm_algo **algpp, u8 *props, struct xfrm_algo_desc *(*get_byname)(const char *, int),
		    struct nlattr *rta)
{
	// A missing attribute is no error and leaves both the pointer and the property untouched.
	if (!rta)
		return 0;
	auto *ualg = (struct xfrm_algo *)nla_data(rta);
	struct xfrm_algo_desc *algo = get_byname(ualg->alg_name, 1);
	if (!algo)
		return -ENOSYS;
	*props = algo->desc.sadb_alg_id;
	// The attribute points into the request buffer, which does not outlive the request, so the
	// state gets its own copy, key included.
	auto *p = (struct xfrm_algo *)kmemdup(ualg, (size_t)algo_len(ualg), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	// The request may have used another name the lookup accepts; the state stores the one from the
	// algorithm's description, and that is the name later reported to listeners.
	strcpy(p->alg_name, algo->name);
	*algpp = p;
	return 0;
}

struct xfrm_algo_desc *aalg_byname(const char *n, int probe) { return xfrm_aalg_get_byname(n, probe); }
struct xfrm_algo_desc *ealg_byname(const char *n, int probe) { return xfrm_ealg_get_byname(n, probe); }
struct xfrm_algo_desc *calg_byname(const char *n, int probe) { return xfrm_calg_get_byname(n, probe); }

// The age threshold arrives in tenths of a second, as it is reported.
void xfrm_update_ae_params(struct xfrm_state *x, attrs_t attrs)
{
	// Every parameter here is optional, and an absent one keeps its present value. xfrm_new_ae
	// therefore calls this with x->lock held, while xfrm_state_construct can call it on a state
	// nobody else sees yet.
	if (struct nlattr *rp = attrs[XFRMA_REPLAY_VAL]) {
		memcpy(&x->replay, nla_data(rp), sizeof(x->replay));
		// The second copy is set along with the first, so the state does not keep an old replay
		// position beside the new one.
		memcpy(&x->preplay, nla_data(rp), sizeof(x->preplay));
	}
	if (struct nlattr *lt = attrs[XFRMA_LTIME_VAL])
		memcpy(&x->curlft, nla_data(lt), sizeof(x->curlft));
	// The value is converted to jiffies. With HZ at 250, a threshold of 10 is stored as 10 * 250 /
	// 10 = 250, and build_aevent turns it back with 250 * 10 / 250 = 10.
	if (struct nlattr *et = attrs[XFRMA_ETIMER_THRESH])
		x->replay_maxage = nla_get_u32(et) * HZ / 10;
	if (struct nlattr *rt = attrs[XFRMA_REPLAY_THRESH])
		x->replay_maxdiff = nla_get_u32(rt);
}

// Builds a state from a request that verify_newsa_info has accepted. Returns it with the reference
// from the allocation, or null with the reason in *errp; on success *errp is not written.
struct xfrm_state *xfrm_state_construct(struct xfrm_usersa_info *p, attrs_t attrs, int *errp)
{
	struct xfrm_state *x = xfrm_state_alloc();
	int err = -ENOMEM;
	if (!x)
		goto error_no_put;
	memcpy(&x->id, &p->id, sizeof(x->id));
	memcpy(&x->sel, &p->sel, sizeof(x->sel));
	memcpy(&x->lft, &p->lft, sizeof(x->lft));
	x->props.mode = p->mode;
	x->props.replay_window = p->replay_window;
	x->props.reqid = p->reqid;
	x->props.family = p->family;
	x->props.saddr = p->saddr;
	x->props.flags = p->flags;
	// A selector without a family takes that of the state, so a request may leave it zero.
	if (!x->sel.family)
		x->sel.family = p->family;
	if ((err = attach_one_algo(&x->aalg, &x->props.aalgo, aalg_byname, attrs[XFRMA_ALG_AUTH])))
		goto error;
	if ((err = attach_one_algo(&x->ealg, &x->props.ealgo, ealg_byname, attrs[XFRMA_ALG_CRYPT])))
		goto error;
	if ((err = attach_one_algo(&x->calg, &x->props.calgo, calg_byname, attrs[XFRMA_ALG_COMP])))
		goto error;
	// Set ahead of the two copies below because err is 0 after the algorithms were attached;
	// without it a failed kmemdup would return null with no error code.
	err = -ENOMEM;
	if (attrs[XFRMA_ENCAP] &&
	    !(x->encap = (struct xfrm_encap_tmpl *)kmemdup(nla_data(attrs[XFRMA_ENCAP]), sizeof(*x->encap), GFP_KERNEL)))
		goto error;
	if (attrs[XFRMA_COADDR] &&
	    !(x->coaddr = (xfrm_address_t *)kmemdup(nla_data(attrs[XFRMA_COADDR]), sizeof(*x->coaddr), GFP_KERNEL)))
		goto error;
	// Needs the mode, algorithms, encapsulation and care-of address already in place, so it comes
	// after all of them.
	if ((err = xfrm_init_state(x)))
		goto error;
	x->km.seq = p->seq;
	// System-wide defaults go in first and xfrm_update_ae_params runs last, so thresholds and
	// counters given in the request win over them.
	x->replay_maxdiff = sysctl_xfrm_aevent_rseqth;
	x->replay_maxage = sysctl_xfrm_aevent_etime * HZ / 10;
	x->preplay.bitmap = 0;
	// The reference position starts one full threshold ahead of the current counters. With a
	// replay sequence of 0 and a threshold of 2, preplay.seq starts at 2.
	x->preplay.seq = x->replay.seq + x->replay_maxdiff;
	x->preplay.oseq = x->replay.oseq + x->replay_maxdiff;
	xfrm_update_ae_params(x, attrs);
	return x;
// Copies made so far are not freed here one by one: they hang on the state, which is marked dead
// before its only reference is dropped.
error:
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
error_no_put:
	*errp = err;
	return nullptr;
}

// ---- writing records ----

void copy_to_user_state(struct xfrm_state *x, struct xfrm_usersa_info *p)
{
	// Zeroed first because the record leaves the kernel: padding and fields not assigned below go
	// out as zeros instead of old buffer contents.
	memset(p, 0, sizeof(*p));
	memcpy(&p->id, &x->id, sizeof(p->id));
	memcpy(&p->sel, &x->sel, sizeof(p->sel));
	memcpy(&p->lft, &x->lft, sizeof(p->lft));
	memcpy(&p->curlft, &x->curlft, sizeof(p->curlft));
	memcpy(&p->stats, &x->stats, sizeof(p->stats));
	p->saddr = x->props.saddr;
	p->mode = x->props.mode;
	p->replay_window = x->props.replay_window;
	p->reqid = x->props.reqid;
	p->family = x->props.family;
	p->flags = x->props.flags;
	p->seq = x->km.seq;
}

// Writes the optional parts after the fixed record, each one only if the state has it. On failure
// earlier attributes stay in the buffer, so the caller must cancel the message or free the buffer.
// An attribute added here must be counted in xfrm_sa_len too.
int copy_state_attrs(struct sk_buff *skb, struct xfrm_state *x)
{
	if (x->coaddr && nla_put(skb, XFRMA_COADDR, sizeof(*x->coaddr), x->coaddr))
		return -EMSGSIZE;
	if (x->lastused && nla_put(skb, XFRMA_LASTUSED, sizeof(x->lastused), &x->lastused))
		return -EMSGSIZE;
	// Sent with the key, hence algo_len; the compression record further down goes out by its
	// structure size alone.
	if (x->aalg && nla_put(skb, XFRMA_ALG_AUTH, algo_len(x->aalg), x->aalg))
		return -EMSGSIZE;
	if (x->ealg && nla_put(skb, XFRMA_ALG_CRYPT, algo_len(x->ealg), x->ealg))
		return -EMSGSIZE;
	if (x->calg && nla_put(skb, XFRMA_ALG_COMP, sizeof(*x->calg), x->calg))
		return -EMSGSIZE;
	if (x->encap && nla_put(skb, XFRMA_ENCAP, sizeof(*x->encap), x->encap))
		return -EMSGSIZE;
	return 0;
}

// Upper bound for what copy_state_attrs writes, with headers and padding. The last-used time is
// counted even when it is zero and will not be sent, so the sum may be too large by that one
// attribute.
int xfrm_sa_len(struct xfrm_state *x)
{
	int l = 0;
	if (x->aalg)
		l += nla_total_size(algo_len(x->aalg));
	if (x->ealg)
		l += nla_total_size(algo_len(x->ealg));
	if (x->calg)
		l += nla_total_size(sizeof(*x->calg));
	if (x->encap)
		l += nla_total_size(sizeof(*x->encap));
	if (x->coaddr)
		l += nla_total_size(sizeof(*x->coaddr));
	l += nla_total_size(sizeof(u64)); // last used
	return l;
}

// Appends one complete SA message or nothing. Dumps depend on that: a record that does not fit is
// cut off again, and those before it remain valid in the buffer.
int build_sa(struct sk_buff *skb, struct xfrm_state *x, u32 pid, u32 seq, int type, int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct xfrm_usersa_info), flags);
	if (!nlh)
		return -EMSGSIZE;
	copy_to_user_state(x, (struct xfrm_usersa_info *)nlmsg_data(nlh));
	if (copy_state_attrs(skb, x)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// The inverse of copy_from_user_policy, plus the direction, which the caller passes in because the
// policy record is not asked for it.
void copy_to_user_policy(struct xfrm_policy *xp, struct xfrm_userpolicy_info *p, int dir)
{
	memset(p, 0, sizeof(*p));
	memcpy(&p->sel, &xp->selector, sizeof(p->sel));
	memcpy(&p->lft, &xp->lft, sizeof(p->lft));
	memcpy(&p->curlft, &xp->curlft, sizeof(p->curlft));
	p->priority = xp->priority;
	p->index = xp->index;
	// Must follow the copy of the selector, since it overwrites the family copied with it.
	p->sel.family = xp->family;
	p->dir = (u8)dir;
	p->action = xp->action;
	p->flags = xp->flags;
	// copy_from_user_policy does not keep the share value of a request, so a fixed one is
	// reported.
	p->share = XFRM_SHARE_ANY;
}

int copy_to_user_tmpl(struct xfrm_policy *xp, struct sk_buff *skb)
{
	// No templates means no attribute at all, matching copy_from_user_tmpl, which reads a missing
	// attribute as zero templates.
	if (!xp->xfrm_nr)
		return 0;
	struct xfrm_user_tmpl vec[XFRM_MAX_DEPTH];
	// The array is on the stack and is sent as raw bytes, so gaps between fields have to be
	// cleared as well.
	memset(vec, 0, sizeof(vec));
	for (int i = 0; i < xp->xfrm_nr; i++) {
		struct xfrm_tmpl *kp = &xp->xfrm_vec[i];
		struct xfrm_user_tmpl *up = &vec[i];
		memcpy(&up->id, &kp->id, sizeof(up->id));
		up->family = kp->encap_family;
		up->saddr = kp->saddr;
		up->reqid = kp->reqid;
		up->mode = kp->mode;
		up->share = kp->share;
		up->optional = kp->optional;
		up->aalgos = kp->aalgos;
		up->ealgos = kp->ealgos;
		up->calgos = kp->calgos;
	}
	return nla_put(skb, XFRMA_TMPL, (int)sizeof(struct xfrm_user_tmpl) * xp->xfrm_nr, vec);
}

int copy_to_user_policy_type(u8 type, struct sk_buff *skb)
{
	struct xfrm_userpolicy_type upt = {};
	upt.type = type;
	return nla_put(skb, XFRMA_POLICY_TYPE, sizeof(upt), &upt);
}

// Room for the attributes that copy_to_user_tmpl and copy_to_user_policy_type add. With zero
// templates it still counts an empty attribute's header, which is harmless slack.
int xfrm_policy_msg_len(struct xfrm_policy *xp)
{
	return nla_total_size((int)sizeof(struct xfrm_user_tmpl) * xp->xfrm_nr) +
	       nla_total_size(sizeof(struct xfrm_userpolicy_type));
}

// Policy counterpart of build_sa: a whole message is appended, or the buffer is put back as it was
// and -EMSGSIZE returned.
int build_policy(struct sk_buff *skb, struct xfrm_policy *xp, int dir, u32 pid, u32 seq, int type, int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct xfrm_userpolicy_info), flags);
	if (!nlh)
		return -EMSGSIZE;
	copy_to_user_policy(xp, (struct xfrm_userpolicy_info *)nlmsg_data(nlh), dir);
	if (copy_to_user_tmpl(xp, skb) || copy_to_user_policy_type(xp->type, skb)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// Does not wait for a receiver whose queue is full, since requests are handled with the
// configuration mutex held. The buffer belongs to netlink from here on, whether or not delivery
// succeeds.
int unicast(struct sk_buff *skb, u32 pid) { return netlink_unicast(xfrm_nl, skb, pid, MSG_DONTWAIT); }

// The event a request announces: its own type, sequence and sender.
struct km_event request_event(const struct nlmsghdr *nlh)
{
	struct km_event c = {};
	c.event = nlh->nlmsg_type;
	c.seq = nlh->nlmsg_seq;
	c.pid = nlh->nlmsg_pid;
	return c;
}

constexpr unsigned NLMSG_GOODSIZE_XFRM = 3840;

// A reply of at most `size` bytes to the request's sender; `build` writes
// it and fails with -EMSGSIZE when it does not fit.
template <typename Build> int reply(struct sk_buff *in_skb, unsigned size, Build build)
{
	// Builders may take a spinlock, as unicast_sa does, but they run between the allocation and
	// the send, so neither happens under that lock.
	struct sk_buff *resp = alloc_skb(size, GFP_ATOMIC);
	if (!resp)
		return -ENOMEM;
	if (int err = build(resp)) {
		kfree_skb(resp);
		return err;
	}
	// netlink_unicast returns the number of bytes sent; this is folded to 0, so handlers can pass
	// the result straight back as their status.
	int err = unicast(resp, NETLINK_CB(in_skb).pid);
	return err < 0 ? err : 0;
}

// One dump's position: records before start_idx went out in earlier parts.
struct dump_info {
	struct sk_buff *in_skb;
	struct sk_buff *out_skb;
	u32 nlmsg_seq;
	// Counts the records met in this walk, including those skipped because an earlier part carried
	// them.
	int this_idx;
	// Taken from the callback's args[0], where the previous part left its final this_idx; zero for
	// the first part.
	int start_idx;

	// -1 stops the walk where the part is full; the record is sent again next part.
	template <typename Build> int next(Build build)
	{
		// this_idx is not advanced on failure. If records 0 to 9 fit and record 10 does not, it
		// stays 10, the next part starts with start_idx 10, and records 0 to 9 are merely counted.
		if (this_idx >= start_idx && build(out_skb, NETLINK_CB(in_skb).pid, nlmsg_seq))
			return -1;
		this_idx++;
		return 0;
	}
};

// ---- SA requests ----

struct xfrm_state *xfrm_user_state_lookup(struct xfrm_usersa_id *p, attrs_t attrs, int *errp)
{
	// Two keys are possible: protocols listed here are found by destination and SPI, others by the
	// destination and source address pair. For the latter a missing source attribute is -EINVAL,
	// while a failed search is -ESRCH. A state that is found carries a reference the caller must
	// drop.
	struct xfrm_state *x = nullptr;
	int err;
	if (p->proto == IPPROTO_AH || p->proto == IPPROTO_ESP || p->proto == IPPROTO_COMP || p->proto == 255) {
		err = -ESRCH;
		x = xfrm_state_lookup(&p->daddr, p->spi, p->proto, p->family);
	} else {
		err = -EINVAL;
		if (struct nlattr *rt = attrs[XFRMA_SRCADDR]) {
			err = -ESRCH;
			x = xfrm_state_lookup_byaddr(&p->daddr, (xfrm_address_t *)nla_data(rt), p->proto, p->family);
		}
	}
	if (!x)
		*errp = err;
	return x;
}

int xfrm_add_sa(struct sk_buff *skb, struct nlmsghdr *nlh, attrs_t attrs)
{
	auto *p = (struct xfrm_usersa_info *)nlmsg_data(nlh);
	int err = verify_newsa_info(p, attrs);
	if (err)
		return err;
	struct xfrm_state *x = xfrm_state_construct(p, attrs, &err);
	if (!x)
		return err;
	// A second reference keeps x usable for the notification once the database has it, when others
	// could delete it.
	xfrm_state_hold(x);
	if (nlh->nlmsg_type == XFRM_MSG_NEWSA)
		err = xfrm_state_add(x);
	else
		err = xfrm_state_update(x);
	if (err < 0) {
		x->km.state = XFRM_STATE_DEAD;
		// The count went from 1 to 2 with the hold above. On failure this takes it back to 1 and
		// the put below to 0, which frees the state; on success the put drops the extra reference
		// alone.
		atomic_dec(&x->refcnt); // the database never took it
	} else {
		struct km_event c = request_event(nlh);
		km_state_notify(x, &c);
	}
	xfrm_state_put(x);
	return err;
}

int xfrm_del_sa(struct sk_buff *, struct nlmsghdr *nlh, attrs_t attrs)
{
	auto *p = (struct xfrm_usersa_id *)nlmsg_data(nlh);
	int err;
	struct xfrm_state *x = xfrm_user_state_lookup(p, attrs, &err);
	if (!x)
		return err;
	// A state still used by tunnels cannot be removed on request; the caller gets -EPERM and no
	// event is raised.
	if (atomic_read(&x->tunnel_users))
		err = -EPERM;
	else if (!(err = xfrm_state_delete(x))) {
		struct km_event c = request_event(nlh);
		km_state_notify(x, &c);
	}
	xfrm_state_put(x);
	return err;
}

// The state as a NEWSA reply to the request's sender.
int unicast_sa(struct sk_buff *skb, struct nlmsghdr *nlh, struct xfrm_state *x)
{
	// The lock covers the copying, so counters and lifetimes in the record belong together; it is
	// released before reply sends the message.
	return reply(skb, NLMSG_GOODSIZE_XFRM, [&](struct sk_buff *resp) {
		spin_lock_bh(&x->lock);
		int built = build_sa(resp, x, NETLINK_CB(skb).pid, nlh->nlmsg_seq, XFRM_MSG_NEWSA, 0);
		spin_unlock_bh(&x->lock);
		return built;
	});
}

int xfrm_get_sa(struct sk_buff *skb, struct nlmsghdr *nlh, attrs_t attrs)
{
	auto *p = (struct xfrm_usersa_id *)nlmsg_data(nlh);
	int err;
	struct xfrm_state *x = xfrm_user_state_lookup(p, attrs, &err);
	if (!x)
		return err;
	err = unicast_sa(skb, nlh, x);
	xfrm_state_put(x);
	return err;
}

int dump_one_state(struct xfrm_state *x, int, void *ptr)
{
	// NLM_F_MULTI marks the message as one of a series. A return of -1 from next ends the walk,
	// and the dump goes on from the same record in the next part.
	return ((struct dump_info *)ptr)->next([x](struct sk_buff *out, u32 pid, u32 seq) {
		return build_sa(out, x, pid, seq, XFRM_MSG_NEWSA, NLM_F_MULTI);
	});
}

// Called once per part of the dump. The walk starts from the first state each time, and next skips
// what has already been sent.
int xfrm_dump_sa(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct dump_info info = {cb->skb, skb, cb->nlh->nlmsg_seq, 0, (int)cb->args[0]};
	(void)xfrm_state_walk(0, dump_one_state, &info);
	cb->args[0] = info.this_idx;
	// A length above zero makes netlink ask for another part; a part with no records left to add
	// returns 0 and ends the dump.
	return (int)skb->len;
}

int xfrm_alloc_userspi(struct sk_buff *skb, struct nlmsghdr *nlh, attrs_t)
{
	auto *p = (struct xfrm_userspi_info *)nlmsg_data(nlh);
	switch (p->info.id.proto) {
	case IPPROTO_AH:
	case IPPROTO_ESP:
		break;
	case IPPROTO_COMP:
		// An IPComp identifier has 16 bits, so a maximum of 0xffff passes and 0x10000 is refused.
		if (p->max >= 0x10000)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (p->min > p->max)
		return -EINVAL;
	unsigned short family = p->info.family;
	xfrm_address_t *daddr = &p->info.id.daddr;
	struct xfrm_state *x = nullptr;
	// A sequence number refers to an acquire announced earlier by xfrm_send_acquire, which stored
	// the same number in the state.
	if (p->info.seq) {
		x = xfrm_find_acq_byseq(p->info.seq);
		// The number alone is not enough: a state for another destination is released, and the
		// search goes on by the remaining fields.
		if (x && xfrm_addr_cmp(&x->id.daddr, daddr, family)) {
			xfrm_state_put(x);
			x = nullptr;
		}
	}
	// The 1 asks for a new acquire state to be created if none matches.
	if (!x)
		x = xfrm_find_acq(p->info.mode, p->info.reqid, p->info.id.proto, daddr, &p->info.saddr, 1, family);
	if (!x)
		return -ENOENT;
	int err = xfrm_alloc_spi(x, p->min, p->max);
	if (!err)
		err = unicast_sa(skb, nlh, x);
	xfrm_state_put(x);
	return err;
}

int xfrm_add_sa_expire(struct sk_buff *, struct nlmsghdr *nlh, attrs_t)
{
	auto *ue = (struct xfrm_user_expire *)nlmsg_data(nlh);
	struct xfrm_usersa_info *p = &ue->state;
	struct xfrm_state *x = xfrm_state_lookup(&p->id.daddr, p->id.spi, p->id.proto, p->family);
	if (!x)
		return -ENOENT;
	int err = -EINVAL;
	// Held across the validity check, the announcement and the deletion, so the state cannot
	// change between them. The notification path must therefore not take x->lock or sleep, one
	// reason why its buffers are allocated with GFP_ATOMIC.
	spin_lock_bh(&x->lock);
	if (x->km.state == XFRM_STATE_VALID) {
		err = 0;
		km_state_expired(x, ue->hard, current->pid);
		// A soft expiry is only announced; a hard one also removes the state, using the variant
		// meant for callers that hold the lock.
		if (ue->hard)
			(void)__xfrm_state_delete(x);
	}
	spin_unlock_bh(&x->lock);
	xfrm_state_put(x);
	return err;
}

int xfrm_flush_sa(struct sk_buff *, struct nlmsghdr *nlh, attrs_t)
{
	auto *p = (struct xfrm_usersa_flush *)nlmsg_data(nlh);
	(void)xfrm_state_flush(p->proto);
	// Announced whatever the flush returned. There is no single state to pass, so listeners get a
	// null state and the protocol in the event data.
	struct km_event c = request_event(nlh);
	c.data.proto = p->proto;
	km_state_notify(nullptr, &c);
	return 0;
}

// A database's counts: the request's flag word echoed, `attrs` after it.
template <typename Attrs> int info_reply(struct sk_buff *skb, struct nlmsghdr *nlh, int type, unsigned size, Attrs attrs)
{
	// The 64 bytes leave room for the netlink header and the flag word; size covers the
	// attributes, whose results the callers do not check.
	int err = reply(skb, size + 64, [&](struct sk_buff *r) {
		struct nlmsghdr *rh = nlmsg_put(r, NETLINK_CB(skb).pid, nlh->nlmsg_seq, type, sizeof(u32), 0);
		if (!rh)
			return -EMSGSIZE;
		*(u32 *)nlmsg_data(rh) = *(u32 *)nlmsg_data(nlh);
		attrs(r);
		nlmsg_end(r, rh);
		return 0;
	});
	// A failed allocation is reported as it is, and other failures, including those of the send,
	// become -ENOBUFS.
	return err == -ENOMEM ? err : err < 0 ? -ENOBUFS : 0;
}

int xfrm_get_sadinfo(struct sk_buff *skb, struct nlmsghdr *nlh, attrs_t)
{
	struct xfrmk_sadinfo si;
	xfrm_sad_getinfo(&si);
	return info_reply(skb, nlh, XFRM_MSG_NEWSADINFO, 40, [&](struct sk_buff *r) {
		u32 sh[2] = {si.sadhcnt, si.sadhmcnt};
		(void)nla_put_u32(r, 1, si.sadcnt);
		(void)nla_put(r, 2, sizeof(sh), sh);
	});
}

int xfrm_get_spdinfo(struct sk_buff *skb, struct nlmsghdr *nlh, attrs_t)
{
	struct xfrmk_spdinfo si;
	xfrm_spd_getinfo(&si);
	return info_reply(skb, nlh, XFRM_MSG_NEWSPDINFO, 60, [&](struct sk_buff *r) {
		u32 counts[6] = {si.incnt, si.outcnt, si.fwdcnt, si.inscnt, si.outscnt, si.fwdscnt};
		u32 sh[2] = {si.spdhcnt, si.spdhmcnt};
		(void)nla_put(r, 1, sizeof(counts), counts);
		(void)nla_put(r, 2, sizeof(sh), sh);
	});
}

// ---- async events ----

int build_aevent(struct sk_buff *skb, struct xfrm_state *x, struct km_event *c)
{
	// Serves both the reply in xfrm_get_ae and the multicast of a NEWAE event, so addressing comes
	// from the event. Only nlmsg_put is checked, so callers must supply a buffer large enough for
	// all the attributes; AEVENT_SIZE is the figure both use.
	struct nlmsghdr *nlh = nlmsg_put(skb, c->pid, c->seq, XFRM_MSG_NEWAE, sizeof(struct xfrm_aevent_id), 0);
	if (!nlh)
		return -EMSGSIZE;
	auto *id = (struct xfrm_aevent_id *)nlmsg_data(nlh);
	memset(id, 0, sizeof(*id));
	id->sa_id.daddr = x->id.daddr;
	id->sa_id.spi = x->id.spi;
	id->sa_id.family = x->props.family;
	id->sa_id.proto = x->id.proto;
	id->saddr = x->props.saddr;
	id->reqid = x->props.reqid;
	id->flags = c->data.aevent;
	(void)nla_put(skb, XFRMA_REPLAY_VAL, sizeof(x->replay), &x->replay);
	(void)nla_put(skb, XFRMA_LTIME_VAL, sizeof(x->curlft), &x->curlft);
	// Counters and lifetimes are included each time, the two thresholds only if the event's flags
	// ask for them.
	if (id->flags & XFRM_AE_RTHR)
		(void)nla_put_u32(skb, XFRMA_REPLAY_THRESH, x->replay_maxdiff);
	if (id->flags & XFRM_AE_ETHR)
		(void)nla_put_u32(skb, XFRMA_ETIMER_THRESH, x->replay_maxage * 10 / HZ);
	nlmsg_end(skb, nlh);
	return 0;
}

constexpr unsigned AEVENT_SIZE = 132;

int xfrm_get_ae(struct sk_buff *skb, struct nlmsghdr *nlh, attrs_t)
{
	auto *p = (struct xfrm_aevent_id *)nlmsg_data(nlh);
	struct xfrm_usersa_id *id = &p->sa_id;
	struct xfrm_state *x = xfrm_state_lookup(&id->daddr, id->spi, id->proto, id->family);
	if (!x)
		return -ESRCH;
	struct km_event c = request_event(nlh);
	// The flags of the request choose which thresholds build_aevent includes in the answer.
	c.data.aevent = p->flags;
	int err = reply(skb, AEVENT_SIZE + 64, [&](struct sk_buff *r) {
		spin_lock_bh(&x->lock);
		int built = build_aevent(r, x, &c);
		spin_unlock_bh(&x->lock);
		return built;
	});
	xfrm_state_put(x);
	return err;
}

int xfrm_new_ae(struct sk_buff *, struct nlmsghdr *nlh, attrs_t attrs)
{
	auto *p = (struct xfrm_aevent_id *)nlmsg_data(nlh);
	// At least one of lifetime and replay values must be given, and the request must say it
	// replaces. Thresholds alone are refused, though they are applied when they accompany one of
	// the two.
	if ((!attrs[XFRMA_LTIME_VAL] && !attrs[XFRMA_REPLAY_VAL]) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
		return -EINVAL;
	struct xfrm_state *x = xfrm_state_lookup(&p->sa_id.daddr, p->sa_id.spi, p->sa_id.proto, p->sa_id.family);
	if (!x)
		return -ESRCH;
	int err = -EINVAL;
	if (x->km.state == XFRM_STATE_VALID) {
		spin_lock_bh(&x->lock);
		xfrm_update_ae_params(x, attrs);
		spin_unlock_bh(&x->lock);
		struct km_event c = request_event(nlh);
		// Tells listeners that the values were changed by a request. The event is raised after the
		// lock is released.
		c.data.aevent = XFRM_AE_CU;
		km_state_notify(x, &c);
		err = 0;
	}
	xfrm_state_put(x);
	return err;
}

// ---- policy requests ----

int copy_from_user_policy_type(u8 *tp, attrs_t attrs)
{
	// Requests without the attribute mean the main policies. A handler can thus call this for each
	// request and use the result as a valid type.
	u8 type = XFRM_POLICY_TYPE_MAIN;
	if (struct nlattr *rt = attrs[XFRMA_POLICY_TYPE]) {
		type = ((struct xfrm_userpolicy_type *)nla_data(rt))->type;
		if (type >= XFRM_POLICY_TYPE_MAX)
			return -EINVAL;
	}
	*tp = type;
	return 0;
}

// A sixth template is refused: output builds fewer than six states and
// input checks at most five.
int validate_tmpl(int nr, struct xfrm_user_tmpl *ut, unsigned short family)
{
	if (nr >= XFRM_MAX_DEPTH)
		return -EINVAL;
	for (int i = 0; i < nr; i++, ut++) {
		// The default is written into the caller's record, not into a copy. copy_templates and the
		// loop in xfrm_add_acquire read it there later.
		if (!ut[0].family)
			ut[0].family = family;
		if (ut[0].family != AF_INET && ut[0].family != AF_INET6)
			return -EINVAL;
	}
	return 0;
}

void copy_templates(struct xfrm_policy *xp, struct xfrm_user_tmpl *ut, int nr)
{
	// Has no bound of its own: nr must have passed validate_tmpl, or the loop would run past
	// xfrm_vec.
	xp->xfrm_nr = (u8)nr;
	for (int i = 0; i < nr; i++, ut++) {
		struct xfrm_tmpl *t = &xp->xfrm_vec[i];
		memcpy(&t->id, &ut->id, sizeof(t->id));
		t->saddr = ut->saddr;
		t->reqid = ut->reqid;
		t->mode = ut->mode;
		t->share = ut->share;
		t->optional = ut->optional;
		t->aalgos = ut->aalgos;
		t->ealgos = ut->ealgos;
		t->calgos = ut->calgos;
		t->encap_family = ut->family;
	}
}

int copy_from_user_tmpl(struct xfrm_policy *pol, attrs_t attrs)
{
	struct nlattr *rt = attrs[XFRMA_TMPL];
	if (!rt) {
		pol->xfrm_nr = 0;
		return 0;
	}
	auto *utmpl = (struct xfrm_user_tmpl *)nla_data(rt);
	// The count comes from the payload size, and a remainder smaller than one template is ignored.
	// The family has to be in pol already, since it serves as the default for templates.
	int nr = nla_len(rt) / (int)sizeof(*utmpl);
	if (int err = validate_tmpl(nr, utmpl, pol->family))
		return err;
	copy_templates(pol, utmpl, nr);
	return 0;
}

void copy_from_user_policy(struct xfrm_policy *xp, struct xfrm_userpolicy_info *p)
{
	xp->priority = p->priority;
	xp->index = p->index;
	memcpy(&xp->selector, &p->sel, sizeof(xp->selector));
	memcpy(&xp->lft, &p->lft, sizeof(xp->lft));
	xp->action = p->action;
	xp->flags = p->flags;
	xp->family = p->sel.family;
}

// For a policy that never entered the database or whose insertion failed: it is marked dead and
// then its reference is dropped.
void discard_policy(struct xfrm_policy *xp)
{
	xp->dead = 1;
	xfrm_pol_put(xp);
}

struct xfrm_policy *xfrm_policy_construct(struct xfrm_userpolicy_info *p, attrs_t attrs, int *errp)
{
	struct xfrm_policy *xp = xfrm_policy_alloc(GFP_KERNEL);
	if (!xp) {
		*errp = -ENOMEM;
		return nullptr;
	}
	// Comes before the templates, because copy_from_user_tmpl uses the policy's family.
	copy_from_user_policy(xp, p);
	int err = copy_from_user_policy_type(&xp->type, attrs);
	if (!err)
		err = copy_from_user_tmpl(xp, attrs);
	if (err) {
		*errp = err;
		discard_policy(xp);
		return nullptr;
	}
	return xp;
}

int xfrm_add_policy(struct sk_buff *, struct nlmsghdr *nlh, attrs_t attrs)
{
	auto *p = (struct xfrm_userpolicy_info *)nlmsg_data(nlh);
	int err = verify_newpolicy_info(p);
	if (!err)
		err = verify_sec_ctx_len(attrs);
	if (err)
		return err;
	struct xfrm_policy *xp = xfrm_policy_construct(p, attrs, &err);
	if (!xp)
		return err;
	// The last argument asks for exclusive insertion. A NEWPOLICY request therefore fails if an
	// equal policy exists, while UPDPOLICY may replace it.
	err = xfrm_policy_insert(p->dir, xp, nlh->nlmsg_type != XFRM_MSG_UPDPOLICY);
	if (err) {
		discard_policy(xp);
		return err;
	}
	struct km_event c = request_event(nlh);
	km_policy_notify(xp, p->dir, &c);
	// Drops the reference from the construction, which was kept until the notification was done.
	xfrm_pol_put(xp);
	return 0;
}

// The policy a request names by index, or by selector when the index is 0;
// `del` takes it out of the database as well. *errp when there is none.
struct xfrm_policy *user_policy_find(attrs_t attrs, u8 dir, u32 index, struct xfrm_selector *sel, int del, int *errp)
{
	u8 type;
	if ((*errp = copy_from_user_policy_type(&type, attrs)))
		return nullptr;
	// These requests did not go through verify_newpolicy_info, so the direction is checked here
	// before it is used in a lookup.
	if (dir >= XFRM_POLICY_MAX) {
		*errp = -EINVAL;
		return nullptr;
	}
	if (!index && (*errp = verify_sec_ctx_len(attrs)))
		return nullptr;
	int err;
	struct xfrm_policy *xp = index ? xfrm_policy_byid(type, dir, index, del, &err)
				      : xfrm_policy_bysel_ctx(type, dir, sel, nullptr, del, &err);
	*errp = xp ? 0 : -ENOENT;
	return xp;
}

int xfrm_get_policy(struct sk_buff *skb, struct nlmsghdr *nlh, attrs_t attrs)
{
	auto *p = (struct xfrm_userpolicy_id *)nlmsg_data(nlh);
	bool del = nlh->nlmsg_type == XFRM_MSG_DELPOLICY;
	int err;
	// One call serves GET and DEL: with del set the policy has already left the database on
	// return, and the reference held here keeps it readable for the event.
	struct xfrm_policy *xp = user_policy_find(attrs, p->dir, p->index, &p->sel, del, &err);
	if (!xp)
		return err;
	if (!del) {
		err = reply(skb, NLMSG_GOODSIZE_XFRM, [&](struct sk_buff *resp) {
			return build_policy(resp, xp, p->dir, NETLINK_CB(skb).pid, nlh->nlmsg_seq, XFRM_MSG_NEWPOLICY, 0);
		});
	} else {
		struct km_event c = request_event(nlh);
		// Remembers how the policy was named, so the DELPOLICY announcement identifies it in the
		// same way, by index or by selector.
		c.data.byid = p->index != 0;
		km_policy_notify(xp, p->dir, &c);
	}
	xfrm_pol_put(xp);
	return err;
}

int dump_one_policy(struct xfrm_policy *xp, int dir, int, void *ptr)
{
	return ((struct dump_info *)ptr)->next([xp, dir](struct sk_buff *out, u32 pid, u32 seq) {
		return build_policy(out, xp, dir, pid, seq, XFRM_MSG_NEWPOLICY, NLM_F_MULTI);
	});
}

int xfrm_dump_policy(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct dump_info info = {cb->skb, skb, cb->nlh->nlmsg_seq, 0, (int)cb->args[0]};
	// Position numbers run on from the main policies into the sub policies, so one counter covers
	// both. After -1 the part is full, and starting the second walk would let a smaller sub policy
	// in ahead of main ones still waiting.
	if (xfrm_policy_walk(XFRM_POLICY_TYPE_MAIN, dump_one_policy, &info) != -1)
		(void)xfrm_policy_walk(XFRM_POLICY_TYPE_SUB, dump_one_policy, &info);
	cb->args[0] = info.this_idx;
	return (int)skb->len;
}

int xfrm_add_pol_expire(struct sk_buff *, struct nlmsghdr *nlh, attrs_t attrs)
{
	auto *up = (struct xfrm_user_polexpire *)nlmsg_data(nlh);
	struct xfrm_userpolicy_info *p = &up->pol;
	int err;
	struct xfrm_policy *xp = user_policy_find(attrs, p->dir, p->index, &p->sel, 0, &err);
	if (!xp)
		return err;
	// A policy that is already dead has nothing left to expire: the request succeeds without
	// another event.
	read_lock(&xp->lock);
	bool dead = xp->dead;
	read_unlock(&xp->lock);
	if (!dead) {
		if (up->hard)
			(void)xfrm_policy_delete(xp, p->dir);
		else
			printk("Dont know what to do with soft policy expire\n");
		km_policy_expired(xp, p->dir, up->hard, current->pid);
	}
	xfrm_pol_put(xp);
	return 0;
}

// xfrm_do_migrate copies user entries straight into kernel ones, and xfrm_send_migrate sends
// kernel entries as they are; both need the sizes to be equal.
static_assert(sizeof(struct xfrm_migrate) == sizeof(struct xfrm_user_migrate), "entries cross as they are");

int xfrm_do_migrate(struct sk_buff *, struct nlmsghdr *nlh, attrs_t attrs)
{
	auto *pi = (struct xfrm_userpolicy_id *)nlmsg_data(nlh);
	struct nlattr *rt = attrs[XFRMA_MIGRATE];
	if (!rt)
		return -EINVAL;
	u8 type;
	int err = copy_from_user_policy_type(&type, attrs);
	if (err)
		return err;
	int n = nla_len(rt) / (int)sizeof(struct xfrm_user_migrate);
	// Bounds the copy into the array below, which has XFRM_MAX_DEPTH places; here a full array is
	// allowed, unlike in validate_tmpl.
	if (n < 1 || n > XFRM_MAX_DEPTH)
		return -EINVAL;
	struct xfrm_migrate m[XFRM_MAX_DEPTH];
	memcpy(m, nla_data(rt), (size_t)n * sizeof(m[0]));
	return xfrm_migrate(&pi->sel, pi->dir, type, m, n);
}

int xfrm_flush_policy(struct sk_buff *, struct nlmsghdr *nlh, attrs_t attrs)
{
	u8 type;
	int err = copy_from_user_policy_type(&type, attrs);
	if (err)
		return err;
	(void)xfrm_policy_flush(type);
	struct km_event c = request_event(nlh);
	c.data.type = type;
	// No policy and no direction belong to a flush; the event data carries the type, and
	// xfrm_send_policy_notify handles this case before it touches the policy.
	km_policy_notify(nullptr, 0, &c);
	return 0;
}

int xfrm_add_acquire(struct sk_buff *, struct nlmsghdr *nlh, attrs_t attrs)
{
	auto *ua = (struct xfrm_user_acquire *)nlmsg_data(nlh);
	// Replays an acquire to the key managers. The state and the policy are temporary: neither is
	// inserted in a database, and both are discarded at the end whatever happened.
	struct xfrm_state *x = xfrm_state_alloc();
	if (!x)
		return -ENOMEM;
	int err = verify_newpolicy_info(&ua->policy);
	struct xfrm_policy *xp = nullptr;
	if (err)
		printk("BAD policy passed\n");
	else
		xp = xfrm_policy_construct(&ua->policy, attrs, &err);
	if (xp) {
		memcpy(&x->id, &ua->id, sizeof(ua->id));
		x->props.saddr = ua->saddr;
		memcpy(&x->sel, &ua->sel, sizeof(ua->sel));
		// May be null, but then the policy has no templates and the loop does not run, so ut is
		// not read.
		auto *ut = attrs[XFRMA_TMPL] ? (struct xfrm_user_tmpl *)nla_data(attrs[XFRMA_TMPL]) : nullptr;
		// Asks once per template, reusing the same state with that template's identity, mode and
		// family. ut and xfrm_vec advance together because copy_templates filled one from the
		// other in order.
		for (int i = 0; i < xp->xfrm_nr; i++, ut++) {
			struct xfrm_tmpl *t = &xp->xfrm_vec[i];
			memcpy(&x->id, &t->id, sizeof(x->id));
			x->props.mode = t->mode;
			x->props.reqid = t->reqid;
			x->props.family = ut->family;
			// The algorithm masks of the acquire replace those of the policy's own template before
			// the query.
			t->aalgos = ua->aalgos;
			t->ealgos = ua->ealgos;
			t->calgos = ua->calgos;
			(void)km_query(x, t, xp);
		}
		discard_policy(xp);
	}
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
	return err;
}

using doit_t = int (*)(struct sk_buff *, struct nlmsghdr *, attrs_t);
struct xfrm_link {
	// Null for message types that the kernel sends but does not accept as requests.
	doit_t doit;
	// Reached for GETSA and GETPOLICY with NLM_F_DUMP set; null elsewhere.
	int (*dump)(struct sk_buff *, struct netlink_callback *);
};

// Indexed by message type minus XFRM_MSG_BASE. The position decides which handler runs, so a new
// message type needs its entry at the matching place here and in xfrm_msg_min.
constexpr struct xfrm_link xfrm_dispatch[XFRM_NR_MSGTYPES] = {
	{xfrm_add_sa, nullptr},	       // NEWSA
	{xfrm_del_sa, nullptr},	       // DELSA
	{xfrm_get_sa, xfrm_dump_sa},       // GETSA
	{xfrm_add_policy, nullptr},	       // NEWPOLICY
	{xfrm_get_policy, nullptr},	       // DELPOLICY
	{xfrm_get_policy, xfrm_dump_policy}, // GETPOLICY
	{xfrm_alloc_userspi, nullptr},     // ALLOCSPI
	{xfrm_add_acquire, nullptr},       // ACQUIRE
	{xfrm_add_sa_expire, nullptr},     // EXPIRE
	{xfrm_add_policy, nullptr},	       // UPDPOLICY
	{xfrm_add_sa, nullptr},	       // UPDSA
	{xfrm_add_pol_expire, nullptr},    // POLEXPIRE
	{xfrm_flush_sa, nullptr},	       // FLUSHSA
	{xfrm_flush_policy, nullptr},      // FLUSHPOLICY
	{xfrm_new_ae, nullptr},	       // NEWAE
	{xfrm_get_ae, nullptr},	       // GETAE
	{nullptr, nullptr},		       // REPORT
	{xfrm_do_migrate, nullptr},	       // MIGRATE
	{nullptr, nullptr},		       // NEWSADINFO
	{xfrm_get_sadinfo, nullptr},       // GETSADINFO
	{nullptr, nullptr},		       // NEWSPDINFO
	{xfrm_get_spdinfo, nullptr},       // GETSPDINFO
};

int xfrm_user_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	int type = nlh->nlmsg_type;
	if (type > XFRM_MSG_MAX)
		return -EINVAL;
	type -= XFRM_MSG_BASE;
	const struct xfrm_link *link = &xfrm_dispatch[type];
	// Checked for every request, reading ones included, since replies can contain keys.
	if (cap_netlink_recv(skb, CAP_VE_ADMIN))
		return -EPERM;
	// Dumps branch off before the length check, because the dump functions read just the netlink
	// header and not the body. Netlink then calls the dump function for each part.
	if ((type == XFRM_MSG_GETSA - XFRM_MSG_BASE || type == XFRM_MSG_GETPOLICY - XFRM_MSG_BASE) &&
	    (nlh->nlmsg_flags & NLM_F_DUMP)) {
		if (!link->dump)
			return -EINVAL;
		return netlink_dump_start(xfrm_nl, skb, nlh, link->dump, nullptr);
	}
	int min_len = nlmsg_msg_size(xfrm_msg_min[type]);
	if (nlh->nlmsg_len < (u32)min_len)
		return -EINVAL;
	attrs_t attrs;
	// Attributes start after the header and the padded body. For GETSADINFO, with a body of 4
	// bytes, that is 16 + 4 = 20 bytes into the message.
	int attrs_at = NLMSG_HDRLEN + NLMSG_ALIGN(xfrm_msg_min[type]);
	// Clears the table before filling it, so an attribute that was not sent is a null pointer,
	// which is what the handlers test for. Entries point into the request buffer.
	int err = nla_parse(attrs, XFRMA_MAX, (struct nlattr *)((char *)nlh + attrs_at), (int)nlh->nlmsg_len - attrs_at,
			    xfrma_policy);
	if (err < 0)
		return err;
	if (!link->doit)
		return -EINVAL;
	return link->doit(skb, nlh, attrs);
}

void xfrm_netlink_rcv(struct sk_buff *skb)
{
	// Held until return, so all messages of the buffer are handled before another sender's request
	// gets in.
	MutexGuard guard(&xfrm_cfg_mutex);
	(void)netlink_rcv_skb(skb, xfrm_user_rcv_msg);
}

// ---- the key manager ----

int broadcast(struct sk_buff *skb, unsigned group) { return netlink_broadcast(xfrm_nl, skb, 0, group, GFP_ATOMIC); }

// The buffer is sized exactly from the state, so this calculation has to follow what is written
// below.
int notify_sa(struct xfrm_state *x, struct km_event *c)
{
	int len = xfrm_sa_len(x);
	int headlen = (int)sizeof(struct xfrm_usersa_info);
	// A deletion has the short identifier as its body and carries the full record in an XFRMA_SA
	// attribute, so the record is counted as an attribute and the header shrinks. Other events
	// have the record as the body.
	if (c->event == XFRM_MSG_DELSA) {
		len += nla_total_size(headlen);
		headlen = sizeof(struct xfrm_usersa_id);
	}
	len += NLMSG_ALIGN(headlen);
	struct sk_buff *skb = nlmsg_new((size_t)len, GFP_ATOMIC);
	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, c->pid, c->seq, (int)c->event, headlen, 0);
	if (!nlh)
		goto nla_put_failure;
	if (c->event == XFRM_MSG_DELSA) {
		auto *id = (struct xfrm_usersa_id *)nlmsg_data(nlh);
		memset(id, 0, sizeof(*id));
		id->daddr = x->id.daddr;
		id->spi = x->id.spi;
		id->family = x->props.family;
		id->proto = x->id.proto;
		struct nlattr *attr = nla_reserve(skb, XFRMA_SA, sizeof(struct xfrm_usersa_info));
		if (!attr)
			goto nla_put_failure;
		copy_to_user_state(x, (struct xfrm_usersa_info *)nla_data(attr));
	} else {
		copy_to_user_state(x, (struct xfrm_usersa_info *)nlmsg_data(nlh));
	}
	if (copy_state_attrs(skb, x))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return broadcast(skb, XFRMNLGRP_SA);
// Reached when the computed length was too small for what was written, which means that
// xfrm_sa_len and copy_state_attrs no longer agree; hence the warning with its place.
nla_put_failure:
	printk("WARNING: at %s:%d %s()\n", __FILE__, __LINE__, __func__);
	kfree_skb(skb);
	return -1;
}

int xfrm_send_state_notify(struct xfrm_state *x, struct km_event *c)
{
	// Each kind of event goes to the group that listens for it, additions and deletions sharing
	// one with flushes. For a flush x is null, so that case must not read the state.
	switch (c->event) {
	case XFRM_MSG_EXPIRE: {
		struct sk_buff *skb = nlmsg_new(sizeof(struct xfrm_user_expire), GFP_ATOMIC);
		if (!skb)
			return -ENOMEM;
		struct nlmsghdr *nlh = nlmsg_put(skb, c->pid, 0, XFRM_MSG_EXPIRE, sizeof(struct xfrm_user_expire), 0);
		auto *ue = (struct xfrm_user_expire *)nlmsg_data(nlh);
		memset(ue, 0, sizeof(*ue));
		copy_to_user_state(x, &ue->state);
		ue->hard = c->data.hard ? 1 : 0;
		nlmsg_end(skb, nlh);
		return broadcast(skb, XFRMNLGRP_EXPIRE);
	}
	case XFRM_MSG_NEWAE: {
		struct sk_buff *skb = alloc_skb(AEVENT_SIZE + 64, GFP_ATOMIC);
		if (!skb)
			return -ENOMEM;
		(void)build_aevent(skb, x, c);
		return broadcast(skb, XFRMNLGRP_AEVENTS);
	}
	case XFRM_MSG_DELSA:
	case XFRM_MSG_UPDSA:
	case XFRM_MSG_NEWSA:
		return notify_sa(x, c);
	case XFRM_MSG_FLUSHSA: {
		struct sk_buff *skb = nlmsg_new(sizeof(struct xfrm_usersa_flush), GFP_ATOMIC);
		if (!skb)
			return -ENOMEM;
		struct nlmsghdr *nlh = nlmsg_put(skb, c->pid, c->seq, XFRM_MSG_FLUSHSA, sizeof(struct xfrm_usersa_flush), 0);
		((struct xfrm_usersa_flush *)nlmsg_data(nlh))->proto = (u8)c->data.proto;
		nlmsg_end(skb, nlh);
		// nlmsg_end counts up to the padded end of the buffer; the length is set back to the
		// header plus the unpadded body. This has to happen before the broadcast, which gives the
		// buffer away.
		nlh->nlmsg_len = NLMSG_HDRLEN + sizeof(struct xfrm_usersa_flush);
		return broadcast(skb, XFRMNLGRP_SA);
	}
	default:
		printk("xfrm_user: Unknown SA event %d\n", c->event);
		return 0;
	}
}

int xfrm_send_acquire(struct xfrm_state *x, struct xfrm_tmpl *xt, struct xfrm_policy *xp, int dir)
{
	// Covers the fixed body and both attributes, so the header call below fits in the buffer.
	int len = NLMSG_ALIGN(sizeof(struct xfrm_user_acquire)) + xfrm_policy_msg_len(xp);
	struct sk_buff *skb = nlmsg_new((size_t)len, GFP_ATOMIC);
	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, XFRM_MSG_ACQUIRE, sizeof(struct xfrm_user_acquire), 0);
	auto *ua = (struct xfrm_user_acquire *)nlmsg_data(nlh);
	memset(ua, 0, sizeof(*ua));
	memcpy(&ua->id, &x->id, sizeof(ua->id));
	ua->saddr = x->props.saddr;
	memcpy(&ua->sel, &x->sel, sizeof(ua->sel));
	copy_to_user_policy(xp, &ua->policy, dir);
	ua->aalgos = xt->aalgos;
	ua->ealgos = xt->ealgos;
	ua->calgos = xt->calgos;
	// The same new number goes into the message and the state. A key daemon that sends it back in
	// ALLOCSPI lets xfrm_alloc_userspi find this very state.
	ua->seq = x->km.seq = xfrm_get_acqseq();
	if (copy_to_user_tmpl(xp, skb) || copy_to_user_policy_type(xp->type, skb)) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return broadcast(skb, XFRMNLGRP_ACQUIRE);
}

int xfrm_send_policy_notify(struct xfrm_policy *xp, int dir, struct km_event *c)
{
	// Handled first and on its own, because a flush comes with a null policy while everything
	// below reads xp.
	if (c->event == XFRM_MSG_FLUSHPOLICY) {
		struct sk_buff *skb = nlmsg_new(nla_total_size(sizeof(struct xfrm_userpolicy_type)), GFP_ATOMIC);
		if (!skb)
			return -ENOMEM;
		struct nlmsghdr *nlh = nlmsg_put(skb, c->pid, c->seq, XFRM_MSG_FLUSHPOLICY, 0, 0);
		(void)copy_to_user_policy_type((u8)c->data.type, skb);
		nlmsg_end(skb, nlh);
		return broadcast(skb, XFRMNLGRP_POLICY);
	}
	int headlen, group = XFRMNLGRP_POLICY;
	u32 seq = c->seq;
	switch (c->event) {
	case XFRM_MSG_NEWPOLICY:
	case XFRM_MSG_UPDPOLICY:
		headlen = sizeof(struct xfrm_userpolicy_info);
		break;
	case XFRM_MSG_DELPOLICY:
		headlen = sizeof(struct xfrm_userpolicy_id);
		break;
	case XFRM_MSG_POLEXPIRE:
		// Expiries have their own group and, as for states, go out with sequence 0, since they do
		// not answer a request.
		headlen = sizeof(struct xfrm_user_polexpire);
		group = XFRMNLGRP_EXPIRE;
		seq = 0;
		break;
	default:
		printk("xfrm_user: Unknown Policy event %d\n", c->event);
		return 0;
	}
	int len = NLMSG_ALIGN(headlen) + xfrm_policy_msg_len(xp);
	// As in notify_sa, a deletion has a short identifier as its body and the full policy in an
	// attribute, which needs this extra room.
	if (c->event == XFRM_MSG_DELPOLICY)
		len += nla_total_size(sizeof(struct xfrm_userpolicy_info));
	struct sk_buff *skb = nlmsg_new((size_t)len, GFP_ATOMIC);
	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, c->pid, seq, (int)c->event, headlen, 0);
	if (!nlh)
		goto fail;
	switch (c->event) {
	case XFRM_MSG_DELPOLICY: {
		auto *id = (struct xfrm_userpolicy_id *)nlmsg_data(nlh);
		memset(id, 0, sizeof(*id));
		id->dir = (u8)dir;
		// Only one of index and selector is filled in; the other stays zero from the memset.
		if (c->data.byid)
			id->index = xp->index;
		else
			memcpy(&id->sel, &xp->selector, sizeof(id->sel));
		struct nlattr *attr = nla_reserve(skb, XFRMA_POLICY, sizeof(struct xfrm_userpolicy_info));
		if (!attr)
			goto fail;
		copy_to_user_policy(xp, (struct xfrm_userpolicy_info *)nla_data(attr), dir);
		break;
	}
	case XFRM_MSG_POLEXPIRE: {
		auto *upe = (struct xfrm_user_polexpire *)nlmsg_data(nlh);
		memset(upe, 0, sizeof(*upe));
		copy_to_user_policy(xp, &upe->pol, dir);
		upe->hard = c->data.hard ? 1 : 0;
		break;
	}
	default:
		copy_to_user_policy(xp, (struct xfrm_userpolicy_info *)nlmsg_data(nlh), dir);
	}
	if (copy_to_user_tmpl(xp, skb) || copy_to_user_policy_type(xp->type, skb))
		goto fail;
	nlmsg_end(skb, nlh);
	return broadcast(skb, (unsigned)group);
fail:
	kfree_skb(skb);
	return -1;
}

int xfrm_send_report(u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr)
{
	struct sk_buff *skb = nlmsg_new(sizeof(struct xfrm_user_report) + nla_total_size(sizeof(*addr)), GFP_ATOMIC);
	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, XFRM_MSG_REPORT, sizeof(struct xfrm_user_report), 0);
	auto *ur = (struct xfrm_user_report *)nlmsg_data(nlh);
	memset(ur, 0, sizeof(*ur));
	ur->proto = proto;
	memcpy(&ur->sel, sel, sizeof(ur->sel));
	// The address is optional, but the buffer has room for it either way.
	if (addr)
		(void)nla_put(skb, XFRMA_COADDR, sizeof(*addr), addr);
	nlmsg_end(skb, nlh);
	return broadcast(skb, XFRMNLGRP_REPORT);
}

int xfrm_send_migrate(struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m, int num_migrate)
{
	// One attribute per migration entry, each with its own header, so the total grows with
	// num_migrate.
	size_t len = sizeof(struct xfrm_userpolicy_id) + nla_total_size(sizeof(struct xfrm_userpolicy_type)) +
		     (size_t)num_migrate * nla_total_size(sizeof(struct xfrm_user_migrate));
	struct sk_buff *skb = nlmsg_new(len, GFP_ATOMIC);
	if (!skb)
		return -ENOMEM;
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, XFRM_MSG_MIGRATE, sizeof(struct xfrm_userpolicy_id), 0);
	auto *pi = (struct xfrm_userpolicy_id *)nlmsg_data(nlh);
	memset(pi, 0, sizeof(*pi));
	memcpy(&pi->sel, sel, sizeof(pi->sel));
	pi->dir = dir;
	if (copy_to_user_policy_type(type, skb) < 0)
		goto fail;
	for (int i = 0; i < num_migrate; i++)
		if (nla_put(skb, XFRMA_MIGRATE, sizeof(m[i]), &m[i]) < 0)
			goto fail;
	nlmsg_end(skb, nlh);
	return broadcast(skb, XFRMNLGRP_MIGRATE);
fail:
	kfree_skb(skb);
	return -EMSGSIZE;
}

// The per-socket option's record: a policy and its templates.
struct xfrm_policy *xfrm_compile_policy(struct sock *sk, int opt, u8 *data, int len, int *dir)
{
	// dir serves as the error channel too: on a null return it holds a negative code, on success
	// the policy's direction. The option number has to match the socket's family.
	switch (sk->sk_family) {
	case AF_INET:
		if (opt != IP_XFRM_POLICY) {
			*dir = -EOPNOTSUPP;
			return nullptr;
		}
		break;
	case AF_INET6:
		if (opt != 35) {
			*dir = -EOPNOTSUPP;
			return nullptr;
		}
		break;
	default:
		*dir = -EINVAL;
		return nullptr;
	}
	*dir = -EINVAL;
	auto *p = (struct xfrm_userpolicy_info *)data;
	auto *ut = (struct xfrm_user_tmpl *)(p + 1);
	// The length is tested first, so the record is not read unless all of it is there.
	if (len < (int)sizeof(*p) || verify_newpolicy_info(p))
		return nullptr;
	// Templates follow the record directly, and their number comes from the remaining length; a
	// partial one at the end is ignored.
	int nr = (len - (int)sizeof(*p)) / (int)sizeof(*ut);
	if (validate_tmpl(nr, ut, p->sel.family))
		return nullptr;
	// A socket policy can apply to input or output only, so the directions after XFRM_POLICY_OUT
	// are refused, although verify_newpolicy_info allows them.
	if (p->dir > XFRM_POLICY_OUT)
		return nullptr;
	struct xfrm_policy *xp = xfrm_policy_alloc(GFP_KERNEL);
	if (!xp) {
		*dir = -ENOBUFS;
		return nullptr;
	}
	copy_from_user_policy(xp, p);
	xp->type = XFRM_POLICY_TYPE_MAIN;
	copy_templates(xp, ut, nr);
	*dir = p->dir;
	return xp;
}

// Callbacks through which the transform core reaches this manager. They can be called while locks
// are held, so the senders do not sleep: their buffers come from GFP_ATOMIC.
struct xfrm_mgr netlink_mgr = {
	.list = {nullptr, nullptr},
	.id = "netlink",
	.notify = xfrm_send_state_notify,
	.acquire = xfrm_send_acquire,
	.compile_policy = xfrm_compile_policy,
	.new_mapping = nullptr,
	.notify_policy = xfrm_send_policy_notify,
	.report = xfrm_send_report,
	.migrate = xfrm_send_migrate,
};

int __init xfrm_user_init(void)
{
	printk(KERN_INFO "Initializing XFRM netlink socket\n");
	// Must succeed before the manager is registered, because every callback that sends uses this
	// socket. On failure nothing has been registered and there is nothing to undo.
	xfrm_nl = netlink_kernel_create(&init_net, NETLINK_XFRM, XFRMNLGRP_MAX, xfrm_netlink_rcv, nullptr, nullptr);
	if (!xfrm_nl)
		return -ENOMEM;
	(void)xfrm_register_km(&netlink_mgr);
	return 0;
}
device_initcall(xfrm_user_init);

} // namespace

// Lets callers skip building async events that nobody would receive. The pointer test covers calls
// made before the socket exists or after its creation failed.
KAPI int xfrm_aevent_is_on(void) { return xfrm_nl && netlink_has_listeners(xfrm_nl, XFRMNLGRP_AEVENTS); }
