// Socket buffers: allocation sizes, fast-clone pairs, clones that share and
// release their data once, and the operations that copy, expand, trim,
// pull and checksum buffers whose bytes lie in the linear part, page
// fragments and a chain of further buffers, checked against the same bytes
// laid out flat.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fake_slab.h"
#include "hosted.h"
#include "net_fakes.h"
#include "skb_fixture.h"
#include <kavix/skbuff.h>
#include <kavix/textsearch.h>
#include <kavix/ve.h>
#include <kavix/mm.h>
#include <kavix/string.h>
#include <net/dst.h>
#include <net/sock.h>

namespace {

using SkbTest = SkbLeakTest;

// A buffer with lin bytes in its linear part, a fragment per entry of
// frags, and a chained buffer per entry of chain; byte i of the packet is
// (i * 7 + 3) & 0xff. flat receives the packet's bytes in order.
struct sk_buff *build(int lin, std::vector<int> frags, std::vector<int> chain, std::string *flat, int headroom = 32)
{
	int pos = 0;
	auto next = [&] {
		unsigned char c = (unsigned char)(pos * 7 + 3);
		pos++;
		flat->push_back((char)c);
		return c;
	};
	struct sk_buff *skb = alloc_skb((unsigned)(headroom + lin), GFP_KERNEL);
	skb_reserve(skb, headroom);
	unsigned char *p = skb_put(skb, (unsigned)lin);
	for (int i = 0; i < lin; i++)
		p[i] = next();
	struct skb_shared_info *sh = skb_shinfo(skb);
	for (int size : frags) {
		struct page *page = netfake::new_page(0);
		// An odd page offset, so sums of fragments start mid-word.
		unsigned off = 5;
		for (int i = 0; i < size; i++)
			netfake::page_bytes(page)[off + i] = next();
		sh->frags[sh->nr_frags++] = {page, off, (u32)size};
		skb->len += (unsigned)size;
		skb->paged_len += (unsigned)size;
		skb->truesize += (unsigned)size;
	}
	struct sk_buff **tail = &sh->frag_list;
	for (int size : chain) {
		struct sk_buff *c = alloc_skb((unsigned)size, GFP_KERNEL);
		unsigned char *q = skb_put(c, (unsigned)size);
		for (int i = 0; i < size; i++)
			q[i] = next();
		*tail = c;
		tail = &c->next;
		skb->len += (unsigned)size;
		skb->paged_len += (unsigned)size;
	}
	return skb;
}

std::string bytes_of(const struct sk_buff *skb)
{
	std::string s(skb->len, '\0');
	EXPECT_EQ(skb_copy_bits(skb, 0, s.data(), (int)skb->len), 0);
	return s;
}

u16 fold(__wsum sum) { return csum_fold(sum); }

TEST_F(SkbTest, AllocationRoundsToTheCacheLine)
{
	struct {
		unsigned ask, data;
	} rows[] = {{0, 0}, {1, 128}, {128, 128}, {129, 256}, {16128, 16128}};
	for (auto r : rows) {
		struct sk_buff *skb = alloc_skb(r.ask, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ((unsigned)(skb->end - skb->head), r.data) << r.ask;
		EXPECT_EQ(skb->truesize, r.data + sizeof(struct sk_buff));
		EXPECT_EQ(skb->len, 0u);
		EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
		EXPECT_EQ(skb->owner_env, &netfake::env);
		kfree_skb(skb);
	}
	kfree_skb(nullptr);
	fakeslab::fail_next(2); // the descriptor, then the data area
	EXPECT_EQ(alloc_skb(64, GFP_KERNEL), nullptr);
	fakeslab::fail_next(0);
}

TEST_F(SkbTest, FastClonePairs)
{
	for (bool primary_first : {true, false}) {
		struct sk_buff *skb = alloc_skb_fclone(100, GFP_KERNEL);
		long with_pair = fakeslab::live();
		struct sk_buff *c1 = skb_clone(skb, GFP_KERNEL);
		EXPECT_EQ(c1, skb + 1); // the companion
		EXPECT_EQ(c1->fclone_state, SKB_FCLONE_CLONE);
		struct sk_buff *c2 = skb_clone(skb, GFP_KERNEL);
		EXPECT_NE(c2, skb + 1); // the companion is in use: a fresh one
		EXPECT_EQ(c2->fclone_state, SKB_FCLONE_UNAVAILABLE);
		EXPECT_EQ(fakeslab::live(), with_pair + 1);
		kfree_skb(c2);
		kfree_skb(primary_first ? skb : c1);
		// The pair and its data stay while either descriptor lives.
		EXPECT_EQ(fakeslab::live(), with_pair);
		kfree_skb(primary_first ? c1 : skb);
	}
	// A companion freed goes idle and serves the next clone.
	struct sk_buff *skb = alloc_skb_fclone(100, GFP_KERNEL);
	kfree_skb(skb_clone(skb, GFP_KERNEL));
	struct sk_buff *again = skb_clone(skb, GFP_KERNEL);
	EXPECT_EQ(again, skb + 1);
	kfree_skb(again);
	kfree_skb(skb);
}

// The free of an acknowledged queued buffer keeps what the plain free
// does for it: a user's extra reference, the pair while its clone lives,
// and the data until the last of them goes.
TEST_F(SkbTest, CleanFreeOfAQueuedBuffer)
{
	for (bool clone_lives : {false, true}) {
		struct sk_buff *skb = alloc_skb_fclone(1500, GFP_KERNEL);
		long with_pair = fakeslab::live();
		struct sk_buff *c = skb_clone(skb, GFP_KERNEL);
		if (!clone_lives)
			kfree_skb(c);
		skb_get(skb);
		kfree_skb_clean(skb);
		EXPECT_EQ(atomic_read(&skb->users), 1);
		EXPECT_EQ(fakeslab::live(), with_pair);
		kfree_skb_clean(skb);
		EXPECT_EQ(fakeslab::live(), clone_lives ? with_pair : with_pair - 2) << clone_lives;
		if (clone_lives) {
			EXPECT_EQ(c->len, 0u);
			kfree_skb(c);
		}
	}
}

// A companion reused holds whatever its last clone left: the clone must
// write every field, taking the original's and starting its own links,
// owner, references and charge afresh.
TEST_F(SkbTest, CloneWritesEveryFieldOfAUsedCompanion)
{
	struct sk_buff *skb = alloc_skb_fclone(300, GFP_KERNEL);
	skb_reserve(skb, 64);
	memset(skb_put(skb, 100), 0x5a, 100);
	skb->stamp = 0x123456789abcLL;
	skb->dev = reinterpret_cast<struct net_device *>(0x1000);
	for (unsigned i = 0; i < sizeof(skb->control_block); i++)
		skb->control_block[i] = (char)(i * 3 + 1);
	skb->priority = 7;
	skb->mark = 0xfeed;
	skb->protocol = htons(0x0800);
	skb->input_ifindex = 3;
	skb->tc_index = 11;
	skb->transport_header = skb->data + 20;
	skb->network_header = skb->data;
	skb->truesize += 4096;
	skb->destructor = [](struct sk_buff *) {};
	skb->owner_sock = reinterpret_cast<struct sock *>(0x2000);
	struct sk_buff *comp = skb + 1;
	memset(comp, 0xa5, sizeof(*comp));
	comp->fclone_state = SKB_FCLONE_UNAVAILABLE;

	struct sk_buff *c = skb_clone(skb, GFP_KERNEL);
	ASSERT_EQ(c, comp);
	EXPECT_EQ(c->next, nullptr);
	EXPECT_EQ(c->prev, nullptr);
	EXPECT_EQ(c->owner_sock, nullptr);
	EXPECT_EQ(c->destructor, nullptr);
	EXPECT_EQ(atomic_read(&c->users), 1);
	EXPECT_EQ(c->charge_ub, nullptr);
	EXPECT_EQ(c->charge_size, 0u);
	EXPECT_EQ(c->charge_resource, 0u);
	EXPECT_EQ(c->fclone_state, SKB_FCLONE_CLONE);
	EXPECT_TRUE(c->cloned);
	EXPECT_EQ(c->owner_env, skb->owner_env);
	EXPECT_EQ(c->stamp, skb->stamp);
	EXPECT_EQ(c->dev, skb->dev);
	EXPECT_EQ(c->dst, nullptr);
	EXPECT_EQ(c->security_path, nullptr);
	EXPECT_EQ(c->conntrack, nullptr);
	EXPECT_EQ(c->bridge_info, nullptr);
	EXPECT_EQ(memcmp(c->control_block, skb->control_block, sizeof(skb->control_block)), 0);
	EXPECT_EQ(c->len, 100u);
	EXPECT_EQ(c->priority, 7u);
	EXPECT_EQ(c->mark, 0xfeedu);
	EXPECT_EQ(c->protocol, htons(0x0800));
	EXPECT_EQ(c->input_ifindex, 3);
	EXPECT_EQ(c->tc_index, 11);
	EXPECT_EQ(c->transport_header, skb->data + 20);
	EXPECT_EQ(c->network_header, skb->data);
	EXPECT_EQ(c->head, skb->head);
	EXPECT_EQ(c->data, skb->data);
	EXPECT_EQ(c->tail, skb->tail);
	EXPECT_EQ(c->end, skb->end);
	EXPECT_EQ(c->truesize, skb->truesize);
	skb->destructor = nullptr;
	skb->owner_sock = nullptr;
	kfree_skb(c);
	kfree_skb(skb);
}

TEST_F(SkbTest, ClonesShareDataAndReleaseItOnce)
{
	std::string flat;
	struct sk_buff *skb = build(40, {100, 200}, {}, &flat);
	netfake::env.veid = 5;
	struct sk_buff *c = skb_clone(skb, GFP_KERNEL);
	EXPECT_TRUE(skb_cloned(skb) && skb_cloned(c));
	EXPECT_EQ(c->data, skb->data);
	EXPECT_EQ(c->owner_env, skb->owner_env);
	EXPECT_EQ(c->charge_ub, nullptr);
	EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 2);
	long pages = netfake::live_pages();
	kfree_skb(skb);
	EXPECT_EQ(netfake::live_pages(), pages); // the clone keeps them
	EXPECT_EQ(bytes_of(c), flat);
	kfree_skb(c);
	EXPECT_EQ(netfake::live_pages(), pages - 2);
	netfake::env.veid = 0;

	// A payload-only reference drops both halves of the count at once:
	// the area goes with the last descriptor, whichever goes first.
	for (bool payload_first : {true, false}) {
		skb = build(40, {100}, {}, &flat);
		c = skb_clone(skb, GFP_KERNEL);
		c->payload_only_ref = 1;
		atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
		pages = netfake::live_pages();
		kfree_skb(payload_first ? c : skb);
		EXPECT_EQ(netfake::live_pages(), pages) << payload_first;
		EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), payload_first ? 1 : 1 + (1 << SKB_DATAREF_SHIFT))
			<< payload_first;
		kfree_skb(payload_first ? skb : c);
		EXPECT_EQ(netfake::live_pages(), pages - 1) << payload_first;
	}

	// A shared descriptor is dropped reference by reference.
	skb = alloc_skb(10, GFP_KERNEL);
	skb_get(skb);
	EXPECT_TRUE(skb_shared(skb));
	kfree_skb(skb);
	EXPECT_FALSE(skb_shared(skb));
	kfree_skb(skb);
}

// Release drops every reference the descriptor holds, whichever of them
// it holds and in any mix: none, each alone, pairs, and all five; the
// owner's destructor runs once in every mix. The counts start at two so
// that a drop shows as one left, and nothing is destroyed behind the
// test's back.
TEST_F(SkbTest, ReleaseDropsEachReferenceItHolds)
{
	enum { DST = 1, SEC = 2, CT = 4, REASM = 8, BRIDGE = 16 };
	static int destructor_runs;
	for (int held : std::initializer_list<int>{0, DST, SEC, CT, REASM, BRIDGE, SEC | BRIDGE, DST | REASM, DST | SEC | CT | REASM | BRIDGE}) {
		struct dst_entry dst = {};
		struct sec_path sp = {};
		struct nf_conntrack ct = {};
		struct nf_bridge_info br = {};
		atomic_set(&dst.__refcnt, 2);
		atomic_set(&sp.refcnt, 2);
		atomic_set(&ct.use, 2);
		atomic_set(&br.use, 2);
		struct sk_buff *reasm = alloc_skb(10, GFP_KERNEL);
		skb_get(reasm);

		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		if (held & DST)
			skb->dst = &dst;
		if (held & SEC)
			skb->security_path = &sp;
		if (held & CT)
			skb->conntrack = &ct;
		if (held & REASM)
			skb->conntrack_reasm = reasm;
		if (held & BRIDGE)
			skb->bridge_info = &br;
		// The owner's destructor runs once whatever else the buffer holds.
		skb->destructor = [](struct sk_buff *) { destructor_runs++; };
		destructor_runs = 0;
		kfree_skb(skb);

		EXPECT_EQ(destructor_runs, 1) << held;

		EXPECT_EQ(atomic_read(&dst.__refcnt), held & DST ? 1 : 2) << held;
		EXPECT_EQ(atomic_read(&sp.refcnt), held & SEC ? 1 : 2) << held;
		EXPECT_EQ(atomic_read(&ct.use), held & CT ? 1 : 2) << held;
		EXPECT_EQ(atomic_read(&reasm->users), held & REASM ? 1 : 2) << held;
		EXPECT_EQ(atomic_read(&br.use), held & BRIDGE ? 1 : 2) << held;
		if (!(held & REASM))
			kfree_skb(reasm);
		kfree_skb(reasm);
	}
}

TEST_F(SkbTest, BytesAcrossTheThreePlaces)
{
	std::string flat;
	struct sk_buff *skb = build(33, {101, 77, 1}, {50, 9}, &flat);
	ASSERT_EQ(skb->len, flat.size());
	EXPECT_EQ(bytes_of(skb), flat);
	char b[8];
	EXPECT_EQ(skb_copy_bits(skb, (int)skb->len - 8, b, 8), 0);
	EXPECT_EQ(skb_copy_bits(skb, (int)skb->len - 7, b, 8), -EFAULT);

	// Sums of every range start (odd ones in fragments and in chained
	// buffers among them) equal the sums of the same bytes laid flat.
	for (int off : {0, 1, 32, 33, 34, 90, 133, 134, 200, 211, 212, 213, 262, 265}) {
		int len = (int)skb->len - off;
		__wsum want = csum_partial(flat.data() + off, len, 0);
		EXPECT_EQ(fold(skb_checksum(skb, off, len, 0)), fold(want)) << "from " << off;
		std::string out(len, '\0');
		__wsum copied = skb_copy_and_csum_bits(skb, off, (u8 *)out.data(), len, 0);
		EXPECT_EQ(fold(copied), fold(want)) << "copy from " << off;
		EXPECT_EQ(out, flat.substr(off));
	}
	// Stores land where reads find them.
	std::string patch = "stored across a boundary";
	ASSERT_EQ(skb_store_bits(skb, 120, patch.data(), (int)patch.size()), 0);
	flat.replace(120, patch.size(), patch);
	EXPECT_EQ(bytes_of(skb), flat);
	EXPECT_EQ(skb_store_bits(skb, (int)skb->len - 1, "xy", 2), -EFAULT);
	kfree_skb(skb);
}

TEST_F(SkbTest, CopiesAndExpansion)
{
	std::string flat;
	struct sk_buff *skb = build(60, {300}, {40}, &flat);
	// A linear copy with the same headroom.
	struct sk_buff *copy = skb_copy(skb, GFP_KERNEL);
	EXPECT_FALSE(skb_is_nonlinear(copy));
	EXPECT_EQ(skb_headroom(copy), skb_headroom(skb));
	EXPECT_EQ(bytes_of(copy), flat);
	kfree_skb(copy);

	// A copy of the head sharing the fragments and the chain.
	struct page *page = skb_shinfo(skb)->frags[0].page;
	struct sk_buff *head = pskb_copy(skb, GFP_KERNEL);
	EXPECT_NE(head->data, skb->data);
	EXPECT_EQ(skb_shinfo(head)->frags[0].page, page);
	EXPECT_EQ(page_count(page), 2);
	EXPECT_EQ(bytes_of(head), flat);
	kfree_skb(head);
	EXPECT_EQ(page_count(page), 1);

	// More headroom and tailroom: the bytes stay, the area is private.
	struct sk_buff *c = skb_clone(skb, GFP_KERNEL);
	ASSERT_EQ(pskb_expand_head(skb, 200, 50, GFP_ATOMIC), 0);
	EXPECT_GE(skb_headroom(skb), 232u);
	EXPECT_FALSE(skb->cloned);
	EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
	EXPECT_EQ(bytes_of(skb), flat);
	EXPECT_EQ(bytes_of(c), flat);
	kfree_skb(c);

	// Enough headroom: still a copy, never the buffer itself.
	struct sk_buff *r = skb_realloc_headroom(skb, 16);
	EXPECT_NE(r, skb);
	EXPECT_EQ(bytes_of(r), flat);
	kfree_skb(r);
	r = skb_realloc_headroom(skb, 1000);
	EXPECT_GE(skb_headroom(r), 1000u);
	EXPECT_EQ(bytes_of(r), flat);
	kfree_skb(r);

	struct sk_buff *e = skb_copy_expand(skb, 8, 100, GFP_KERNEL);
	EXPECT_EQ(skb_headroom(e), 8u);
	EXPECT_GE(skb_tailroom(e), 100);
	EXPECT_EQ(bytes_of(e), flat);
	kfree_skb(e);
	kfree_skb(skb);

	// A failed pad frees the buffer.
	skb = build(20, {10}, {}, &flat);
	fakeslab::fail_next(1);
	EXPECT_EQ(skb_pad(skb, 100), -ENOMEM);
	fakeslab::fail_next(0);
	skb = alloc_skb(64, GFP_KERNEL);
	skb_put(skb, 10);
	EXPECT_EQ(skb_pad(skb, 20), 0);
	EXPECT_EQ(skb->len, 10u); // padding lies past the data
	kfree_skb(skb);
}

TEST_F(SkbTest, TrimAndPull)
{
	struct row {
		int cut;
		int frags_left;
	} rows[] = {{10, 0}, {30, 0}, {31, 1}, {130, 1}, {131, 2}, {240, 2}, {280, 2}, {330, 2}};
	for (row r : rows) {
		std::string flat;
		struct sk_buff *skb = build(30, {100, 100}, {50, 50}, &flat);
		// Another holder of the first chained buffer keeps it whole.
		struct sk_buff *other = skb_get(skb_shinfo(skb)->frag_list);
		ASSERT_EQ(___pskb_trim(skb, (unsigned)r.cut), 0) << r.cut;
		EXPECT_EQ(skb->len, (unsigned)r.cut);
		EXPECT_EQ(skb_shinfo(skb)->nr_frags, r.frags_left) << r.cut;
		EXPECT_EQ(bytes_of(skb), flat.substr(0, r.cut));
		EXPECT_EQ(other->len, 50u);
		kfree_skb(other);
		kfree_skb(skb);
	}

	// Pulling bytes into the linear part, from fragments and the chain.
	for (int n : {5, 100, 150, 230, 260}) {
		std::string flat;
		struct sk_buff *skb = build(30, {100, 100}, {50, 50}, &flat);
		ASSERT_TRUE(pskb_may_pull(skb, (unsigned)(30 + n))) << n;
		EXPECT_EQ(skb_headlen(skb), (unsigned)(30 + n));
		EXPECT_EQ(bytes_of(skb), flat);
		kfree_skb(skb);
	}
	std::string flat;
	struct sk_buff *skb = build(30, {10}, {}, &flat);
	EXPECT_FALSE(pskb_may_pull(skb, 41));
	kfree_skb(skb);
}

TEST_F(SkbTest, SplitMovesTheTail)
{
	for (u32 cut : {10u, 40u, 90u}) {
		std::string flat;
		struct sk_buff *skb = build(40, {50, 50}, {}, &flat);
		struct sk_buff *second = alloc_skb(64, GFP_KERNEL);
		skb_split(skb, second, cut);
		EXPECT_EQ(skb->len, cut);
		EXPECT_EQ(bytes_of(skb), flat.substr(0, cut));
		EXPECT_EQ(bytes_of(second), flat.substr(cut));
		kfree_skb(second);
		kfree_skb(skb);
	}
}

TEST_F(SkbTest, Queues)
{
	struct sk_buff_head q;
	skb_queue_head_init(&q);
	EXPECT_EQ(skb_dequeue(&q), nullptr);
	EXPECT_EQ(skb_queue_len(&q), 0u);
	struct sk_buff *a = alloc_skb(1, GFP_KERNEL), *b = alloc_skb(1, GFP_KERNEL), *c = alloc_skb(1, GFP_KERNEL);
	skb_queue_tail(&q, b);
	skb_queue_head(&q, a);
	skb_append(b, c, &q);
	EXPECT_EQ(skb_queue_len(&q), 3u);
	EXPECT_EQ(skb_dequeue_tail(&q), c);
	EXPECT_EQ(c->next, nullptr);
	skb_insert(a, c, &q);
	EXPECT_EQ(skb_dequeue(&q), c);
	skb_unlink(b, &q);
	EXPECT_EQ(skb_peek(&q), a);
	kfree_skb(b);
	kfree_skb(c);
	skb_queue_purge(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
}

// A plain search over the blocks the buffer hands out.
struct naive_conf {
	struct ts_config conf;
	std::string pattern;
};

unsigned int naive_find(struct ts_config *conf, struct ts_state *state)
{
	auto *nc = (struct naive_conf *)conf;
	std::string text;
	const u8 *data;
	unsigned consumed = 0, n;
	while ((n = conf->get_next_block(consumed, &data, conf, state)) != 0) {
		text.append((const char *)data, n);
		consumed += n;
	}
	size_t at = text.find(nc->pattern);
	return at == std::string::npos ? TS_NO_MATCH : (unsigned)at;
}

TEST_F(SkbTest, TextSearchAndSequentialReads)
{
	std::string flat;
	struct sk_buff *skb = build(20, {30, 30}, {25}, &flat);
	struct ts_ops ops = {};
	ops.find = naive_find;
	struct naive_conf nc;
	nc.conf = {};
	nc.conf.ops = &ops;
	struct ts_state state;
	for (unsigned from : {0u, 15u, 21u, 60u}) {
		nc.pattern = flat.substr(50, 20); // straddles a fragment and the chain
		unsigned got = skb_find_text(skb, from, skb->len, &nc.conf, &state);
		EXPECT_EQ(got, from <= 50 ? 50 - from : TS_NO_MATCH) << from;
	}
	// A match beyond the end of the range is none.
	nc.pattern = flat.substr(90, 5);
	EXPECT_EQ(skb_find_text(skb, 0, 60, &nc.conf, &state), TS_NO_MATCH);
	EXPECT_EQ(netfake::bh_depth, 0); // every fragment mapping undone
	kfree_skb(skb);
}

TEST_F(SkbTest, AppendingPagesStopsAtEighteen)
{
	static unsigned char sock_mem[sizeof(struct sock)];
	struct sock *sk = (struct sock *)sock_mem;
	sk->sk_alloc_gfp = GFP_KERNEL;
	auto from_buf = [](void *from, char *to, int off, int len, int, struct sk_buff *) {
		memcpy(to, (char *)from + off, (size_t)len);
		return 0;
	};
	std::string src(5000, 'q');
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	ASSERT_EQ(skb_append_datato_frags(sk, skb, from_buf, src.data(), 5000), 0);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
	EXPECT_EQ(skb->len, 5000u);
	EXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), 2 * 4096);
	skb_shinfo(skb)->nr_frags = MAX_SKB_FRAGS;
	long pages = netfake::live_pages();
	EXPECT_EQ(skb_append_datato_frags(sk, skb, from_buf, src.data(), 10), -EFAULT);
	EXPECT_EQ(netfake::live_pages(), pages);
	skb_shinfo(skb)->nr_frags = 2;
	kfree_skb(skb);
}

} // namespace
