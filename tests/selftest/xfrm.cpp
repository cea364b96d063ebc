// The transform algorithm catalogue against the running cryptographic
// framework: what it can give becomes available, and a packet walked in
// pieces (linear bytes, a page fragment, a chained buffer) digests as its
// bytes do laid out flat.
#include <kavix/selftest.h>
#include <kavix/crypto.h>
#include <kavix/scatterlist.h>
#include <kavix/skbuff.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <net/xfrm.h>

namespace {

int hash_update(struct hash_desc *desc, struct scatterlist *sg, unsigned int n)
{
	return crypto_hash_update(desc, sg, n);
}

// HMAC-SHA1 under a fixed key of the packet's bytes [offset, offset + len),
// walked, and of the same bytes from flat.
bool walk_matches_flat(const struct sk_buff *skb, const u8 *flat, int offset, int len)
{
	struct crypto_hash *tfm = crypto_alloc_hash("hmac(sha1)", 0, 0);
	if (IS_ERR(tfm))
		return false;
	static const u8 key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
	struct hash_desc desc = {tfm, CRYPTO_TFM_REQ_MAY_SLEEP};
	u8 walked[20], whole[20];
	struct scatterlist sg;
	bool ok = crypto_hash_setkey(tfm, key, sizeof(key)) == 0 && crypto_hash_init(&desc) == 0 &&
		  skb_icv_walk(skb, &desc, offset, len, hash_update) == 0 && crypto_hash_final(&desc, walked) == 0;
	sg_init_one(&sg, flat + offset, (unsigned)len);
	ok = ok && crypto_hash_digest(&desc, &sg, (unsigned)len, whole) == 0;
	crypto_free_hash(tfm);
	return ok && !memcmp(walked, whole, sizeof(walked));
}

} // namespace

KSELFTEST_THREADS(xfrm_algo)
{
	xfrm_probe_algs();
	// The framework has MD5 and SHA-1 and the HMAC template, nothing else
	// the catalogue names.
	KT_EXPECT(xfrm_aalg_get_byname("md5", 0) != nullptr);
	KT_EXPECT(xfrm_aalg_get_byid(3) != nullptr);
	KT_EXPECT(xfrm_aalg_get_byname("hmac(sha256)", 1) == nullptr);
	KT_EXPECT(xfrm_count_auth_supported() == 2);
	KT_EXPECT(xfrm_count_enc_supported() == 0);
	KT_EXPECT(xfrm_ealg_get_byname("aes", 1) == nullptr);

	// 60 linear bytes, 1000 in a page fragment at an odd offset, 200 in a
	// chained buffer.
	static u8 flat[1260];
	for (unsigned i = 0; i < sizeof(flat); i++)
		flat[i] = (u8)(i * 13 + 5);
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	struct sk_buff *chained = alloc_skb(256, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_EXPECT(skb && chained && page);
	if (!skb || !chained || !page) {
		kfree_skb(skb);
		kfree_skb(chained);
		if (page)
			__free_page(page);
		return;
	}
	memcpy(skb_put(skb, 60), flat, 60);
	memcpy((u8 *)page_address(page) + 77, flat + 60, 1000);
	skb_shinfo(skb)->frags[0] = {page, 77, 1000};
	skb_shinfo(skb)->nr_frags = 1;
	memcpy(skb_put(chained, 200), flat + 1060, 200);
	skb_shinfo(skb)->frag_list = chained;
	skb->len += 1200;
	skb->paged_len += 1200;
	KT_EXPECT(walk_matches_flat(skb, flat, 0, 1260));
	KT_EXPECT(walk_matches_flat(skb, flat, 12, 1248));  // past the headers, as AH does
	KT_EXPECT(walk_matches_flat(skb, flat, 59, 1002));  // ends in the chained buffer
	KT_EXPECT(walk_matches_flat(skb, flat, 1100, 100)); // the chained buffer alone
	kfree_skb(skb);
}
