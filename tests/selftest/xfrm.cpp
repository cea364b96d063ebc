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

// ---- registries and key managers ----

namespace {

// A family of the test's own, in a slot no family uses.
constexpr unsigned short TEST_FAMILY = 31;

struct xfrm_state_afinfo test_afinfo;
int tmpl_sorts;

int count_tmpl_sort(struct xfrm_tmpl **, struct xfrm_tmpl **, int) { return ++tmpl_sorts, 0; }

struct xfrm_type type_a = {"test a", nullptr, 200, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
			   nullptr, nullptr, nullptr};
struct xfrm_type type_b = {"test b", nullptr, 200, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
			   nullptr, nullptr, nullptr};
struct xfrm_mode mode_tunnel = {nullptr, nullptr, nullptr, nullptr, 1, XFRMI_MODE_FLAG_TUNNEL};
struct xfrm_mode mode_five = {nullptr, nullptr, nullptr, nullptr, 5, 0};

int heard[2], acquired[2];
int notify_a(struct xfrm_state *, struct km_event *c) { return heard[0] = (int)c->event, 0; }
int notify_b(struct xfrm_state *, struct km_event *c) { return heard[1] = (int)c->event, 0; }
int refuse(struct xfrm_state *, struct xfrm_tmpl *, struct xfrm_policy *, int dir) { return acquired[0] = dir + 1, -EINVAL; }
int take(struct xfrm_state *, struct xfrm_tmpl *, struct xfrm_policy *, int dir) { return acquired[1] = dir + 1, 0; }

struct xfrm_mgr km_a = {{nullptr, nullptr}, "a", notify_a, refuse, nullptr, nullptr, nullptr, nullptr, nullptr};
struct xfrm_mgr km_b = {{nullptr, nullptr}, "b", notify_b, take, nullptr, nullptr, nullptr, nullptr, nullptr};

} // namespace

KSELFTEST_THREADS(xfrm_registry)
{
	test_afinfo.family = TEST_FAMILY;
	test_afinfo.tmpl_sort = count_tmpl_sort;
	struct xfrm_state_afinfo other = test_afinfo, high = test_afinfo;
	high.family = NPROTO_XFRM;
	KT_EXPECT(xfrm_state_register_afinfo(nullptr) == -EINVAL);
	KT_EXPECT(xfrm_state_register_afinfo(&high) == -EAFNOSUPPORT);
	KT_EXPECT(xfrm_register_type(&type_a, TEST_FAMILY) == -EAFNOSUPPORT);
	KT_EXPECT(xfrm_state_register_afinfo(&test_afinfo) == 0);
	KT_EXPECT(xfrm_state_register_afinfo(&other) == -ENOBUFS);
	KT_EXPECT(xfrm_state_unregister_afinfo(&other) == -EINVAL);

	// One type a protocol; only the registered one can go.
	KT_EXPECT(xfrm_register_type(&type_a, TEST_FAMILY) == 0);
	KT_EXPECT(xfrm_register_type(&type_b, TEST_FAMILY) == -EEXIST);
	KT_EXPECT(xfrm_unregister_type(&type_b, TEST_FAMILY) == -ENOENT);
	struct xfrm_type *t = xfrm_get_type(200, TEST_FAMILY);
	KT_EXPECT(t == &type_a);
	if (t)
		xfrm_put_type(t);
	KT_EXPECT(xfrm_unregister_type(&type_a, TEST_FAMILY) == 0);
	// Nothing registered: the loader is asked, and the lookup still fails.
	KT_EXPECT(xfrm_get_type(200, TEST_FAMILY) == nullptr);

	// Modes: numbers from 0 to 4, each once.
	KT_EXPECT(xfrm_register_mode(&mode_five, TEST_FAMILY) == -EINVAL);
	KT_EXPECT(xfrm_register_mode(&mode_tunnel, TEST_FAMILY) == 0);
	KT_EXPECT(mode_tunnel.afinfo == &test_afinfo);
	KT_EXPECT(xfrm_register_mode(&mode_tunnel, TEST_FAMILY) == -EEXIST);
	struct xfrm_mode *m = xfrm_get_mode(1, TEST_FAMILY);
	KT_EXPECT(m == &mode_tunnel);
	if (m)
		xfrm_put_mode(m);
	KT_EXPECT(xfrm_get_mode(5, TEST_FAMILY) == nullptr);
	KT_EXPECT(xfrm_unregister_mode(&mode_tunnel, TEST_FAMILY) == 0);
	KT_EXPECT(xfrm_unregister_mode(&mode_tunnel, TEST_FAMILY) == -ENOENT);

	// The family's sort runs; without a family, -EAFNOSUPPORT.
	KT_EXPECT(xfrm_tmpl_sort(nullptr, nullptr, 0, TEST_FAMILY) == 0);
	KT_EXPECT(tmpl_sorts == 1);
	KT_EXPECT(xfrm_state_sort(nullptr, nullptr, 0, TEST_FAMILY) == 0);
	KT_EXPECT(xfrm_state_unregister_afinfo(&test_afinfo) == 0);
	KT_EXPECT(xfrm_tmpl_sort(nullptr, nullptr, 0, TEST_FAMILY) == -EAFNOSUPPORT);
	KT_EXPECT(xfrm_state_get_afinfo(TEST_FAMILY) == nullptr);

	// Key managers: with none that acquires, a query fails; events reach
	// every manager; one manager that takes the job is enough. The image's
	// own netlink manager hears them too, with nobody listening.
	struct xfrm_state *x = xfrm_state_alloc();
	struct xfrm_policy *xp = xfrm_policy_alloc(GFP_KERNEL);
	struct xfrm_tmpl tmpl = {};
	struct xfrm_selector sel = {};
	KT_EXPECT(x && xp);
	if (!x || !xp)
		return;
	KT_EXPECT(xfrm_register_km(&km_a) == 0);
	KT_EXPECT(km_query(x, &tmpl, xp) == -EINVAL);
	KT_EXPECT(acquired[0] == XFRM_POLICY_OUT + 1);
	KT_EXPECT(xfrm_register_km(&km_b) == 0);
	KT_EXPECT(km_query(x, &tmpl, xp) == 0);
	KT_EXPECT(acquired[1] == XFRM_POLICY_OUT + 1);
	km_state_expired(x, 0, 0);
	KT_EXPECT(heard[0] == XFRM_MSG_EXPIRE && heard[1] == XFRM_MSG_EXPIRE);
	KT_EXPECT(km_new_mapping(x, nullptr, 0) == -EINVAL);
	KT_EXPECT(km_report(0, &sel, nullptr) == -EINVAL);
	KT_EXPECT(xfrm_unregister_km(&km_a) == 0);
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
	xp->dead = 1;
	xfrm_pol_put(xp);
	KT_EXPECT(xfrm_unregister_km(&km_b) == 0);
}
