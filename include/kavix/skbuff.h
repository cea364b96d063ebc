// Socket buffers: the descriptor every packet travels in, its data area with
// the shared-info record at the end (paged fragments, the chain of further
// buffers), the locked buffer queues, and the inline helpers every layer uses
// to move the linear area's edges. net/core/skbuff.cpp owns them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/list.h>
#include <kavix/gfp.h>
#include <asm/atomic.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>
#include <asm/bug.h>
#include <kavix/printk.h>
#include <kavix/errno.h>

// The networking code's internal consistency check: report the condition
// (in the words given), and go on.
#define BUG_TRAP_TEXT(x, text)                                                                        \
	do {                                                                                          \
		if (unlikely(!(x)))                                                                   \
			printk(KERN_ERR "KERNEL: assertion (%s) failed at %s (%d)\n", text, __FILE__, __LINE__); \
	} while (0)
#define BUG_TRAP(x) BUG_TRAP_TEXT(x, #x)

struct sock;
struct net_device;
struct dst_entry;
struct page;
struct user_beancounter;
struct ve_struct;
struct scatterlist;
struct ts_config;
struct ts_state;
struct iovec;

// The records a buffer may hold one reference on besides its route: the
// IPsec input path, the connection-tracking entry and the bridge's netfilter
// record. Their owners fill in what follows the count.
struct xfrm_state;
struct sec_path {
	atomic_t refcnt;
	int len;
	struct xfrm_state *xvec[6]; // outermost first
};
struct nf_conntrack {
	atomic_t use;
};
struct nf_bridge_info {
	atomic_t use;
};

// Where the checksum of a packet stands (checksum_state).
enum {
	CHECKSUM_NONE = 0,
	CHECKSUM_UNNECESSARY = 1, // verified by the hardware
	CHECKSUM_COMPLETE = 2,	  // the sum is in checksum
	CHECKSUM_PARTIAL = 3,	  // the device must finish it
};

// Who the packet is for (packet_kind).
enum {
	PACKET_HOST = 0,
	PACKET_BROADCAST = 1,
	PACKET_MULTICAST = 2,
	PACKET_OTHERHOST = 3,
	PACKET_OUTGOING = 4,
	PACKET_LOOPBACK = 5,
};

// A descriptor's place in a fast-clone pair (fclone_state).
enum {
	SKB_FCLONE_UNAVAILABLE = 0, // not a fast clone, or an idle companion
	SKB_FCLONE_ORIG = 1,
	SKB_FCLONE_CLONE = 2,
};

// One buffer carries at most this many page fragments (64 KB of pages, and
// two more for an unaligned start and end).
#define MAX_SKB_FRAGS 18

struct skb_frag_struct {
	struct page *page;
	u32 page_offset;
	u32 size;
};
typedef struct skb_frag_struct skb_frag_t;

// At `end` of every data area.
struct skb_shared_info {
	atomic_t dataref; // low half: all references, high half: payload-only ones
	u16 nr_frags;
	u16 gso_size;
	u16 gso_segs;
	u16 gso_type;
	u32 ip6_frag_id;
	struct sk_buff *frag_list;
	skb_frag_t frags[MAX_SKB_FRAGS];
};

// Segment types of a buffer that the device or the software segments
// (gso_type); a device takes type t when it has feature bits t << 16.
enum {
	SKB_GSO_TCPV4 = 1 << 0,
	SKB_GSO_UDP = 1 << 1,
	SKB_GSO_DODGY = 1 << 2, // from an untrusted source: recheck the header
	SKB_GSO_TCP_ECN = 1 << 3,
	SKB_GSO_TCPV6 = 1 << 4,
};

// The payload-only references live in the high half of dataref.
#define SKB_DATAREF_SHIFT 16
#define SKB_DATAREF_MASK ((1 << SKB_DATAREF_SHIFT) - 1)

struct sk_buff {
	// Queue links; the first two words, as in struct sk_buff_head.
	struct sk_buff *next;
	struct sk_buff *prev;
	struct sock *owner_sock;
	// Beside the owner, outside the clone's block copy: whoever gives a
	// clone its owner writes both.
	void (*destructor)(struct sk_buff *skb);
	s64 stamp; // nanoseconds; 0 = not yet stamped
	struct net_device *dev;
	struct dst_entry *dst;
	struct sec_path *security_path;
	char control_block[48];
	unsigned int len;
	unsigned int paged_len;
	u16 link_header_len;
	u16 clone_header_len;
	union {
		u32 checksum;
		struct {
			u16 checksum_start; // from head
			u16 checksum_offset; // from checksum_start: where the result goes
		};
	};
	u32 priority;
	// The payload-only bit lowest: a clone's free shifts it straight
	// into the count it drops.
	u8 payload_only_ref : 1, cloned : 1, checksum_state : 2, fragment_ok : 1, conntrack_info : 3;
	// The pair state in the low bits: every free tests it first.
	u8 fclone_state : 2, packet_kind : 3;
	__be16 protocol;
	u8 bridge_mark;
	struct nf_conntrack *conntrack;
	struct sk_buff *conntrack_reasm;
	struct nf_bridge_info *bridge_info;
	int input_ifindex;
	u16 tc_index;
	u16 tc_verdict;
	u32 mark;
	unsigned char *transport_header;
	unsigned char *network_header;
	unsigned char *link_header;
	// Allocation clears everything above this line.
	unsigned char *tail;
	unsigned char *end;
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
	atomic_t users;
	struct user_beancounter *charge_ub; // no reference held
	u32 charge_size : 27, charge_resource : 5;
	struct ve_struct *owner_env;
};

// Bits of tc_verdict: munged by an action, ok to munge, the reclassify
// count (bits 2-5), no-classify, the redirect count (bits 9-11) and the
// direction (bits 12-13: 1 ingress, 2 egress).
#define TC_MUNGED 0x1
#define TC_OK2MUNGE 0x2
#define TC_NCLS 0x100
#define AT_INGRESS 0x1
#define AT_EGRESS 0x2
#define G_TC_AT(x) (((x) >> 12) & 3)
#define SET_TC_AT(v, n) (((v) & ~0x3000) | ((n) << 12))
#define G_TC_RTTL(x) (((x) >> 9) & 7)
#define SET_TC_RTTL(v, n) (((v) & ~0xe00) | (((n) & 7) << 9))
#define G_TC_RECLASS(x) (((x) >> 2) & 0xf)
#define SET_TC_RECLASS(v, n) (((v) & ~0x3c) | (((n) & 0xf) << 2))

// A locked queue of buffers; its first two words overlay a buffer's links.
struct sk_buff_head {
	struct sk_buff *next;
	struct sk_buff *prev;
	u32 qlen;
	spinlock_t lock;
};

// The data size rounded to the cache line, so the shared info is aligned.
#define SKB_DATA_ALIGN(x) (((x) + 127u) & ~127u)

static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
	return (struct skb_shared_info *)skb->end;
}

// ---- allocation and release (skbuff.cpp) ----

KAPI void skb_init(void);
KAPI struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp, int fclone);
static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0); }
static inline struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 1); }
// As alloc_skb, for a caller whose size and flags are constants and that
// sends often (the link-time optimiser puts it in line there).
KAPI struct sk_buff *alloc_skb_inline(unsigned int size, gfp_t gfp);
KAPI struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp);
// A received frame's buffer, with 16 bytes of headroom (atomic).
static inline struct sk_buff *dev_alloc_skb(unsigned int length) { return __netdev_alloc_skb(nullptr, length, GFP_ATOMIC); }
KAPI void kfree_skb(struct sk_buff *skb);
KAPI void __kfree_skb(struct sk_buff *skb);
// skb, never null, holds no route, IPsec path, netfilter or bridge record
// and no destructor: a stream's queued buffer.
KAPI void kfree_skb_clean(struct sk_buff *skb);
KAPI void skb_drop_list(struct sk_buff **listp);
KAPI void skb_clone_fraglist(struct sk_buff *skb);
KAPI void skb_truesize_bug(struct sk_buff *skb);
KAPI [[noreturn]] void skb_over_panic(struct sk_buff *skb, int len, void *here);
KAPI [[noreturn]] void skb_under_panic(struct sk_buff *skb, int len, void *here);

// ---- copies and reshaping ----

KAPI struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp);
KAPI struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src);
KAPI void copy_skb_header(struct sk_buff *n, const struct sk_buff *old);
KAPI struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp);
KAPI struct sk_buff *pskb_copy(struct sk_buff *skb, gfp_t gfp);
KAPI [[nodiscard]] int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp);
KAPI struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
KAPI struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp);
KAPI [[nodiscard]] int skb_pad(struct sk_buff *skb, int pad);
KAPI [[nodiscard]] int ___pskb_trim(struct sk_buff *skb, unsigned int len);
KAPI unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta);

KAPI [[nodiscard]] int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
KAPI [[nodiscard]] int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
KAPI __wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
KAPI __wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum);
KAPI void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to);
KAPI unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);

KAPI void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
KAPI void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
KAPI struct sk_buff *skb_dequeue(struct sk_buff_head *list);
KAPI struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list);
KAPI void skb_queue_purge(struct sk_buff_head *list);
KAPI void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
KAPI void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
KAPI void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);

KAPI void skb_split(struct sk_buff *skb, struct sk_buff *skb1, u32 len);
KAPI struct sk_buff *skb_segment(struct sk_buff *skb, int features);
KAPI int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
KAPI int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer);

// Sequential reading of a buffer's bytes, block by block.
struct skb_seq_state {
	u32 lower_offset;
	u32 upper_offset;
	u32 frag_idx;
	u32 stepped_offset;
	struct sk_buff *root_skb;
	struct sk_buff *cur_skb;
	u8 *frag_data; // the fragment page mapped for reading, or none
};
KAPI void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st);
KAPI unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st);
KAPI void skb_abort_seq_read(struct skb_seq_state *st);
KAPI unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config,
				struct ts_state *state);
KAPI int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb,
				 int (*getfrag)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
				 void *from, int length);

// ---- inline helpers ----

static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->paged_len != 0; }
// No sum to verify: checked already, or built here for the device to
// finish. The two states share a bit: the compiler makes it one test.
static inline bool skb_csum_unnecessary(const struct sk_buff *skb)
{
	return skb->checksum_state == CHECKSUM_UNNECESSARY || skb->checksum_state == CHECKSUM_PARTIAL;
}
static inline unsigned int skb_headlen(const struct sk_buff *skb) { return skb->len - skb->paged_len; }
static inline unsigned int skb_headroom(const struct sk_buff *skb) { return (unsigned)(skb->data - skb->head); }
static inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	atomic_inc(&skb->users);
	return skb;
}
static inline bool skb_shared(const struct sk_buff *skb) { return atomic_read(&skb->users) != 1; }
static inline bool skb_cloned(const struct sk_buff *skb)
{
	return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}
static inline bool skb_header_cloned(const struct sk_buff *skb)
{
	if (!skb->cloned)
		return false;
	int dataref = atomic_read(&skb_shinfo(skb)->dataref);
	return (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT) != 1;
}

static inline unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb->tail;
	BUG_ON(skb_is_nonlinear(skb));
	skb->tail += len;
	skb->len += len;
	if (unlikely(skb->tail > skb->end))
		skb_over_panic(skb, (int)len, __builtin_return_address(0));
	return tmp;
}
static inline unsigned char *skb_push(struct sk_buff *skb, unsigned int len)
{
	skb->data -= len;
	skb->len += len;
	if (unlikely(skb->data < skb->head))
		skb_under_panic(skb, (int)len, __builtin_return_address(0));
	return skb->data;
}
static inline unsigned char *__skb_pull(struct sk_buff *skb, unsigned int len)
{
	skb->len -= len;
	BUG_ON(skb->len < skb->paged_len);
	return skb->data += len;
}
static inline unsigned char *skb_pull(struct sk_buff *skb, unsigned int len)
{
	return unlikely(len > skb->len) ? nullptr : __skb_pull(skb, len);
}
static inline void skb_reserve(struct sk_buff *skb, int len)
{
	skb->data += len;
	skb->tail += len;
}
static inline void __skb_trim(struct sk_buff *skb, unsigned int len)
{
	BUG_ON(skb_is_nonlinear(skb));
	skb->len = len;
	skb->tail = skb->data + len;
}
static inline int __pskb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->paged_len)
		return ___pskb_trim(skb, len);
	__skb_trim(skb, len);
	return 0;
}
static inline int pskb_trim(struct sk_buff *skb, unsigned int len)
{
	return len < skb->len ? __pskb_trim(skb, len) : 0;
}
// The first len bytes made linear; false when that is impossible.
static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
	if (likely(len <= skb_headlen(skb)))
		return true;
	if (unlikely(len > skb->len))
		return false;
	return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != nullptr;
}
static inline int __skb_linearize(struct sk_buff *skb)
{
	return __pskb_pull_tail(skb, (int)skb->paged_len) ? 0 : -ENOMEM;
}
static inline int skb_linearize(struct sk_buff *skb) { return skb_is_nonlinear(skb) ? __skb_linearize(skb) : 0; }
// The first len bytes of a clone's header may be written in place.
static inline bool skb_clone_writable(const struct sk_buff *skb, int len)
{
	return !skb_header_cloned(skb) && (int)skb_headroom(skb) + len <= skb->clone_header_len;
}
static inline bool skb_is_gso(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size != 0; }
static inline void skb_reset_link_header(struct sk_buff *skb) { skb->link_header = skb->data; }
static inline void skb_reset_network_header(struct sk_buff *skb) { skb->network_header = skb->data; }
static inline void skb_reset_transport_header(struct sk_buff *skb) { skb->transport_header = skb->data; }
static inline void skb_orphan(struct sk_buff *skb)
{
	if (skb->destructor)
		skb->destructor(skb);
	skb->destructor = nullptr;
	skb->owner_sock = nullptr;
}

// ---- queue helpers without the lock (the caller holds it) ----

static inline void skb_queue_head_init(struct sk_buff_head *list)
{
	spin_lock_init(&list->lock);
	list->prev = list->next = (struct sk_buff *)list;
	list->qlen = 0;
}
static inline bool skb_queue_empty(const struct sk_buff_head *list)
{
	return list->next == (const struct sk_buff *)list;
}
static inline u32 skb_queue_len(const struct sk_buff_head *list) { return list->qlen; }
static inline struct sk_buff *skb_peek(struct sk_buff_head *list)
{
	struct sk_buff *skb = list->next;
	return skb == (struct sk_buff *)list ? nullptr : skb;
}
static inline struct sk_buff *skb_peek_tail(struct sk_buff_head *list)
{
	struct sk_buff *skb = list->prev;
	return skb == (struct sk_buff *)list ? nullptr : skb;
}
static inline void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
				struct sk_buff_head *list)
{
	newsk->next = next;
	newsk->prev = prev;
	next->prev = prev->next = newsk;
	list->qlen++;
}
static inline void __skb_queue_after(struct sk_buff_head *list, struct sk_buff *prev, struct sk_buff *newsk)
{
	__skb_insert(newsk, prev, prev->next, list);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	__skb_queue_after(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	__skb_insert(newsk, list->prev, (struct sk_buff *)list, list);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	list->qlen--;
	struct sk_buff *next = skb->next, *prev = skb->prev;
	skb->next = skb->prev = nullptr;
	next->prev = prev;
	prev->next = next;
}
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
static inline struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek_tail(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
static inline void __skb_queue_purge(struct sk_buff_head *list)
{
	while (struct sk_buff *skb = __skb_dequeue(list))
		kfree_skb(skb);
}
