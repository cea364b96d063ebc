// The transform algorithm catalogue against a cryptographic framework of
// the test's choosing, and the walk that feeds a packet's bytes to a
// digest as scatter entries.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#include "fake_slab.h"
#include "hosted.h"
#include "net_fakes.h"
#include "skb_fixture.h"
#include <kavix/skbuff.h>
#include <kavix/scatterlist.h>
#include <kavix/mm.h>
#include <net/xfrm.h>

namespace {

// What the framework has, and what it was asked.
std::set<std::string> registered;
std::vector<std::string> asked;

} // namespace

extern "C" int crypto_has_alg(const char *name, u32 type, u32 mask)
{
	asked.push_back(std::string(name) + "/" + std::to_string(type) + "/" + std::to_string(mask));
	return registered.count(name) ? 1 : 0;
}

namespace {

struct XfrmAlgo : ::testing::Test {
	void SetUp() override
	{
		registered = {"hmac(md5)", "hmac(sha1)"};
		asked.clear();
		// A clean catalogue: nothing is available until probed.
		registered.swap(saved);
		xfrm_probe_algs();
		registered.swap(saved);
		asked.clear();
	}
	std::set<std::string> saved;
};

TEST_F(XfrmAlgo, LookupsProbeOnlyWhenAskedAndHonourTheFramework)
{
	// Nothing probed yet: an unprobed name lookup finds nothing and asks
	// nobody.
	EXPECT_EQ(xfrm_aalg_get_byname("hmac(md5)", 0), nullptr);
	EXPECT_TRUE(asked.empty());

	struct Row {
		const char *name;
		bool found;
		const char *stored; // the entry's own name
	} rows[] = {
		{"md5", true, "hmac(md5)"},	 // through the older name
		{"hmac(sha1)", true, "hmac(sha1)"},
		{"sha256", false, nullptr},	 // listed, but the framework lacks it
		{"aes", false, nullptr},	 // "xcbc(aes)" has no older name
		{"hmac(nothing)", false, nullptr},
		{nullptr, false, nullptr},
	};
	for (const Row &r : rows) {
		struct xfrm_algo_desc *d = xfrm_aalg_get_byname(r.name, 1);
		EXPECT_EQ(d != nullptr, r.found) << (r.name ? r.name : "(null)");
		if (d && r.stored)
			EXPECT_STREQ(d->name, r.stored);
	}
	// The framework is asked for hashes under the entry's own name.
	ASSERT_FALSE(asked.empty());
	EXPECT_EQ(asked[0], "hmac(md5)/3/142");

	// Now available, an unprobed lookup finds it; by id too.
	struct xfrm_algo_desc *md5 = xfrm_aalg_get_byname("hmac(md5)", 0);
	ASSERT_NE(md5, nullptr);
	EXPECT_EQ(xfrm_aalg_get_byid(2), md5);
	EXPECT_EQ(md5->uinfo.auth.icv_truncbits, 96);
	EXPECT_EQ(md5->uinfo.auth.icv_fullbits, 128);
	EXPECT_EQ(md5->desc.sadb_alg_minbits, 128);
	// An id the table lists but the framework lacks.
	EXPECT_EQ(xfrm_aalg_get_byid(5), nullptr);
	EXPECT_EQ(xfrm_ealg_get_byid(12), nullptr);
	EXPECT_EQ(xfrm_calg_get_byid(2), nullptr);
}

TEST_F(XfrmAlgo, ProbeMarksWhatTheFrameworkHasAndCounts)
{
	registered.insert("cbc(camellia)");
	registered.insert("deflate");
	xfrm_probe_algs();
	EXPECT_EQ(xfrm_count_auth_supported(), 2);
	EXPECT_EQ(xfrm_count_enc_supported(), 1);
	EXPECT_NE(xfrm_calg_get_byname("deflate", 0), nullptr);
	// Ciphers are asked for as block ciphers, compressors as compressors.
	bool camellia = false, deflate = false;
	for (const std::string &a : asked) {
		camellia |= a == "cbc(camellia)/4/143";
		deflate |= a == "deflate/5/143";
	}
	EXPECT_TRUE(camellia);
	EXPECT_TRUE(deflate);
	// Camellia only by its full name.
	EXPECT_EQ(xfrm_ealg_get_byname("camellia", 1), nullptr);
	struct xfrm_algo_desc *c = xfrm_ealg_get_byname("cbc(camellia)", 0);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->desc.sadb_alg_id, 22);
	EXPECT_EQ(c->desc.sadb_alg_ivlen, 8);
	EXPECT_EQ(c->desc.sadb_alg_maxbits, 256);
	// A framework that lost an algorithm: the next probe marks it gone.
	registered.erase("hmac(sha1)");
	xfrm_probe_algs();
	EXPECT_EQ(xfrm_count_auth_supported(), 1);
	EXPECT_EQ(xfrm_aalg_get_byname("sha1", 0), nullptr);
}

TEST_F(XfrmAlgo, IndexLookupsStopAtTheTablesEnds)
{
	ASSERT_NE(xfrm_aalg_get_byidx(5), nullptr);
	EXPECT_STREQ(xfrm_aalg_get_byidx(5)->name, "xcbc(aes)");
	EXPECT_EQ(xfrm_aalg_get_byidx(6), nullptr);
	ASSERT_NE(xfrm_ealg_get_byidx(8), nullptr);
	EXPECT_STREQ(xfrm_ealg_get_byidx(8)->name, "cbc(twofish)");
	EXPECT_EQ(xfrm_ealg_get_byidx(9), nullptr);
	EXPECT_EQ(xfrm_ealg_get_byidx(0)->desc.sadb_alg_id, 11);
}

// ---- the packet walk ----

using IcvWalk = SkbLeakTest;

// The digest's view: the bytes of every entry, in order.
std::set<struct page *> frag_pages;
std::string seen;
int updates, fail_at;

int record(struct hash_desc *, struct scatterlist *sg, unsigned int n)
{
	EXPECT_EQ(sg->length, n);
	struct page *page = sg_page(sg);
	const unsigned char *p;
	if (frag_pages.count(page))
		p = netfake::page_bytes(page) + sg->offset;
	else // a linear area, entered by its address
		p = (const unsigned char *)(((unsigned long)(page - mem_map) << PAGE_SHIFT) + PAGE_OFFSET + sg->offset);
	seen.append((const char *)p, n);
	return ++updates == fail_at ? -7 : 0;
}

// lin linear bytes, a fragment per entry of frags, and chains chained
// buffers of 20 linear bytes, each with one 30-byte fragment unless
// linear_chain.
struct sk_buff *build(int lin, std::vector<int> frags, int chains, std::string *flat, bool linear_chain = false)
{
	int pos = 0;
	auto next = [&] {
		unsigned char c = (unsigned char)(pos * 7 + 3);
		pos++;
		flat->push_back((char)c);
		return c;
	};
	auto fill = [&](struct sk_buff *skb, int n, std::vector<int> sizes) {
		unsigned char *p = skb_put(skb, (unsigned)n);
		for (int i = 0; i < n; i++)
			p[i] = next();
		struct skb_shared_info *sh = skb_shinfo(skb);
		for (int size : sizes) {
			struct page *page = netfake::new_page(0);
			frag_pages.insert(page);
			for (int i = 0; i < size; i++)
				netfake::page_bytes(page)[9 + i] = next();
			sh->frags[sh->nr_frags++] = {page, 9, (u32)size};
			skb->len += (unsigned)size;
			skb->paged_len += (unsigned)size;
		}
	};
	struct sk_buff *skb = alloc_skb((unsigned)lin + 16, GFP_KERNEL);
	fill(skb, lin, frags);
	struct sk_buff **tail = &skb_shinfo(skb)->frag_list;
	for (int i = 0; i < chains; i++) {
		struct sk_buff *c = alloc_skb(64, GFP_KERNEL);
		fill(c, 20, linear_chain ? std::vector<int>{} : std::vector<int>{30});
		*tail = c;
		tail = &c->next;
		skb->len += c->len;
		skb->paged_len += c->len;
	}
	return skb;
}

TEST_F(IcvWalk, FeedsEveryRangeOfLinearFragmentAndChainedBytes)
{
	std::string flat;
	struct sk_buff *skb = build(40, {100, 50}, 2, &flat);
	ASSERT_EQ(skb->len, 40u + 150u + 100u);
	struct Row {
		int offset, len;
	} rows[] = {{0, 290}, {0, 40}, {10, 20}, {35, 10}, {40, 100}, {139, 2}, {150, 80}, {189, 1}, {200, 90}, {289, 1}};
	for (const Row &r : rows) {
		seen.clear();
		updates = 0;
		fail_at = -1;
		EXPECT_EQ(skb_icv_walk(skb, nullptr, r.offset, r.len, record), 0) << r.offset << "+" << r.len;
		EXPECT_EQ(seen, flat.substr((size_t)r.offset, (size_t)r.len)) << r.offset << "+" << r.len;
	}
	// The first failing update ends the walk with its result.
	seen.clear();
	updates = 0;
	fail_at = 3;
	EXPECT_EQ(skb_icv_walk(skb, nullptr, 0, 290, record), -7);
	EXPECT_EQ(updates, 3);
	kfree_skb(skb);
	frag_pages.clear();
}

TEST_F(IcvWalk, PutOnAChainedBufferGrowsThePacket)
{
	std::string flat;
	struct sk_buff *skb = build(40, {}, 1, &flat, true);
	struct sk_buff *tail = skb_shinfo(skb)->frag_list;
	unsigned len = skb->len, paged = skb->paged_len, tail_len = tail->len;
	unsigned char *p = (unsigned char *)pskb_put(skb, tail, 8);
	EXPECT_EQ(p, tail->data + tail_len);
	EXPECT_EQ(tail->len, tail_len + 8);
	EXPECT_EQ(skb->len, len + 8);
	EXPECT_EQ(skb->paged_len, paged + 8);
	// On the packet itself only its own lengths move, once.
	struct sk_buff *lone = alloc_skb(64, GFP_KERNEL);
	pskb_put(lone, lone, 12);
	EXPECT_EQ(lone->len, 12u);
	EXPECT_EQ(lone->paged_len, 0u);
	kfree_skb(lone);
	kfree_skb(skb);
	frag_pages.clear();
}

} // namespace
