// The catalogue of algorithms a security association may name: each entry
// ties the cryptographic framework's name to the key managers' number and
// sizes, and remembers whether the framework could give it when last
// asked. The catalogue is fixed; what is available changes as algorithms
// register.
#include <net/xfrm.h>
#include <kavix/crypto.h>
#include <kavix/scatterlist.h>
#include <kavix/skbuff.h>
#include <kavix/string.h>
#include <kavix/hardirq.h>
#include <asm/bug.h>
#include <kavix/kernel.h>

namespace {

// Key managers' numbers of the algorithms without a registry number of
// their own use the private range from 251 up.
constexpr u8 SADB_X_AALG_NULL = 251, SADB_X_EALG_SERPENTCBC = 252, SADB_X_EALG_TWOFISHCBC = 253;

constexpr struct xfrm_algo_desc auth(const char *name, const char *compat, u16 trunc, u16 full, u8 id, u16 minbits,
				     u16 maxbits)
{
	struct xfrm_algo_desc d{};
	d.name = name;
	d.compat = compat;
	d.uinfo.auth = {trunc, full};
	d.desc = {id, 0, minbits, maxbits, 0};
	return d;
}

constexpr struct xfrm_algo_desc encr(const char *name, const char *compat, u16 block, u16 defkey, u8 id, u8 iv,
				     u16 minbits, u16 maxbits)
{
	struct xfrm_algo_desc d{};
	d.name = name;
	d.compat = compat;
	d.uinfo.encr = {block, defkey};
	d.desc = {id, iv, minbits, maxbits, 0};
	return d;
}

constexpr struct xfrm_algo_desc comp(const char *name, u16 threshold, u8 id)
{
	struct xfrm_algo_desc d{};
	d.name = name;
	d.uinfo.comp = {threshold};
	d.desc = {id, 0, 0, 0, 0};
	return d;
}

struct xfrm_algo_desc aalg_list[] = {
	auth("hmac(digest_null)", "digest_null", 0, 0, SADB_X_AALG_NULL, 0, 0),
	auth("hmac(md5)", "md5", 96, 128, 2, 128, 128),
	auth("hmac(sha1)", "sha1", 96, 160, 3, 160, 160),
	auth("hmac(sha256)", "sha256", 96, 256, 5, 256, 256),
	auth("hmac(ripemd160)", "ripemd160", 96, 160, 8, 160, 160),
	auth("xcbc(aes)", nullptr, 96, 128, 9, 128, 128),
};

struct xfrm_algo_desc ealg_list[] = {
	encr("ecb(cipher_null)", "cipher_null", 8, 0, 11, 0, 0, 0),
	encr("cbc(des)", "des", 64, 64, 2, 8, 64, 64),
	encr("cbc(des3_ede)", "des3_ede", 64, 192, 3, 8, 192, 192),
	encr("cbc(cast128)", "cast128", 64, 128, 6, 8, 40, 128),
	encr("cbc(blowfish)", "blowfish", 64, 128, 7, 8, 40, 448),
	encr("cbc(aes)", "aes", 128, 128, 12, 8, 128, 256),
	encr("cbc(serpent)", "serpent", 128, 128, SADB_X_EALG_SERPENTCBC, 8, 128, 256),
	encr("cbc(camellia)", nullptr, 128, 128, 22, 8, 128, 256),
	encr("cbc(twofish)", "twofish", 128, 128, SADB_X_EALG_TWOFISHCBC, 8, 128, 256),
};

struct xfrm_algo_desc calg_list[] = {
	comp("deflate", 90, 2),
	comp("lzs", 90, 3),
	comp("lzjh", 50, 4),
};

struct xfrm_algo_list {
	struct xfrm_algo_desc *algs;
	int entries;
	u32 type;
	u32 mask;
};

constexpr u32 BLKCIPHER = 0x00000004;

const struct xfrm_algo_list xfrm_aalg_list = {aalg_list, ARRAY_SIZE(aalg_list), CRYPTO_ALG_TYPE_HASH,
					      CRYPTO_ALG_TYPE_HASH_MASK | CRYPTO_ALG_ASYNC};
const struct xfrm_algo_list xfrm_ealg_list = {ealg_list, ARRAY_SIZE(ealg_list), BLKCIPHER,
					      CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC};
const struct xfrm_algo_list xfrm_calg_list = {calg_list, ARRAY_SIZE(calg_list), CRYPTO_ALG_TYPE_COMPRESS,
					      CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC};

// The first entry that matches decides: available already, or, when asked
// to probe, once the framework says it has it.
template <typename Match>
struct xfrm_algo_desc *xfrm_find_algo(const struct xfrm_algo_list &list, Match match, int probe)
{
	for (int i = 0; i < list.entries; i++) {
		struct xfrm_algo_desc *d = &list.algs[i];
		if (!match(d))
			continue;
		if (d->available || !probe)
			return d->available ? d : nullptr;
		d->available = crypto_has_alg(d->name, list.type, list.mask) > 0;
		return d->available ? d : nullptr;
	}
	return nullptr;
}

struct xfrm_algo_desc *get_byid(const struct xfrm_algo_list &list, int alg_id)
{
	return xfrm_find_algo(list, [alg_id](const struct xfrm_algo_desc *d) { return d->desc.sadb_alg_id == alg_id; }, 1);
}

struct xfrm_algo_desc *get_byname(const struct xfrm_algo_list &list, const char *name, int probe)
{
	if (!name)
		return nullptr;
	return xfrm_find_algo(
		list,
		[name](const struct xfrm_algo_desc *d) {
			return !strcmp(name, d->name) || (d->compat && !strcmp(name, d->compat));
		},
		probe);
}

void probe_list(const struct xfrm_algo_list &list)
{
	for (int i = 0; i < list.entries; i++)
		list.algs[i].available = crypto_has_alg(list.algs[i].name, list.type, list.mask) > 0;
}

int count_available(const struct xfrm_algo_list &list)
{
	int n = 0;
	for (int i = 0; i < list.entries; i++)
		n += list.algs[i].available;
	return n;
}

} // namespace

KAPI struct xfrm_algo_desc *xfrm_aalg_get_byid(int alg_id) { return get_byid(xfrm_aalg_list, alg_id); }
KAPI struct xfrm_algo_desc *xfrm_ealg_get_byid(int alg_id) { return get_byid(xfrm_ealg_list, alg_id); }
KAPI struct xfrm_algo_desc *xfrm_calg_get_byid(int alg_id) { return get_byid(xfrm_calg_list, alg_id); }

KAPI struct xfrm_algo_desc *xfrm_aalg_get_byname(const char *name, int probe)
{
	return get_byname(xfrm_aalg_list, name, probe);
}

KAPI struct xfrm_algo_desc *xfrm_ealg_get_byname(const char *name, int probe)
{
	return get_byname(xfrm_ealg_list, name, probe);
}

KAPI struct xfrm_algo_desc *xfrm_calg_get_byname(const char *name, int probe)
{
	return get_byname(xfrm_calg_list, name, probe);
}

KAPI struct xfrm_algo_desc *xfrm_aalg_get_byidx(unsigned int idx)
{
	return idx < ARRAY_SIZE(aalg_list) ? &aalg_list[idx] : nullptr;
}

KAPI struct xfrm_algo_desc *xfrm_ealg_get_byidx(unsigned int idx)
{
	return idx < ARRAY_SIZE(ealg_list) ? &ealg_list[idx] : nullptr;
}

// Asking the framework may load modules and sleep.
KAPI void xfrm_probe_algs(void)
{
	BUG_ON(in_softirq());
	probe_list(xfrm_aalg_list);
	probe_list(xfrm_ealg_list);
	probe_list(xfrm_calg_list);
}

KAPI int xfrm_count_auth_supported(void) { return count_available(xfrm_aalg_list); }
KAPI int xfrm_count_enc_supported(void) { return count_available(xfrm_ealg_list); }

// Feeds a range of a packet to a digest as scatter entries: the linear
// area, each page fragment as it lies in its page, then the chained
// buffers, each walked the same way.
KAPI int skb_icv_walk(const struct sk_buff *skb, struct hash_desc *desc, int offset, int len,
		      icv_update_fn_t icv_update)
{
	int start = (int)skb_headlen(skb);
	int copy = start - offset;
	struct scatterlist sg;
	int err;

	if (copy > 0) {
		if (copy > len)
			copy = len;
		sg_init_table(&sg, 1);
		sg_set_buf(&sg, skb->data + offset, (unsigned)copy);
		if ((err = icv_update(desc, &sg, (unsigned)copy)))
			return err;
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
	}
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	for (int i = 0; i < shinfo->nr_frags; i++) {
		BUG_TRAP(start <= offset + len);
		const skb_frag_t *frag = &shinfo->frags[i];
		int end = start + (int)frag->size;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			sg_init_table(&sg, 1);
			sg_set_page(&sg, frag->page, (unsigned)copy, frag->page_offset + (unsigned)(offset - start));
			if ((err = icv_update(desc, &sg, (unsigned)copy)))
				return err;
			if (!(len -= copy))
				return 0;
			offset += copy;
		}
		start = end;
	}
	for (const struct sk_buff *list = shinfo->frag_list; list; list = list->next) {
		BUG_TRAP(start <= offset + len);
		int end = start + (int)list->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if ((err = skb_icv_walk(list, desc, offset - start, copy, icv_update)))
				return err;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
		}
		start = end;
	}
	return 0;
}

// Room at the end of a packet's last chained buffer (or of the packet
// itself): the packet's lengths grow with it.
KAPI void *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len)
{
	if (tail != skb) {
		skb->paged_len += (unsigned)len;
		skb->len += (unsigned)len;
	}
	return skb_put(tail, (unsigned)len);
}
