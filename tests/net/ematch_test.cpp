// Extended-match trees: the registry's refusals, trees refused for wrong
// counts, types, relations, jumps and lengths with nothing left allocated
// or referenced, a kind asked of the module loader with RTNL let go (the
// request replays when the module brings it), evaluation of relations,
// inversion and containers with the matches actually run, the stack
// limit, and a tree dumped back byte for byte.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host_format.h"
#include "fake_printk.h"
#include "fake_slab.h"
#include "hosted.h"
#include "net_fakes.h"
#include <net/ematch.h>
#include <net/netlink.h>
#include <kavix/skbuff.h>
#include <kavix/module.h>
#include <kavix/rtnetlink.h>
#include <kavix/slab.h>
#include <kavix/errno.h>

namespace {
int rtnl_depth;
std::vector<std::string> requests;
std::map<struct module *, int> refs;     // references held per module
std::map<struct module *, bool> going;   // modules on their way out
void (*on_request)(const std::string &); // what the loader does
} // namespace

extern "C" {
void rtnl_lock(void) { rtnl_depth++; }
void rtnl_unlock(void) { rtnl_depth--; }
int net_ratelimit(void) { return 1; }
void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = __kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}
int request_module(const char *fmt, ...)
{
	EXPECT_EQ(rtnl_depth, 0) << "the loader was asked with RTNL held";
	va_list ap;
	va_start(ap, fmt);
	requests.push_back(host_vformat(fmt, ap));
	va_end(ap);
	if (on_request)
		on_request(requests.back());
	return 0;
}
bool try_module_get(struct module *mod)
{
	if (mod && going[mod])
		return false;
	refs[mod]++;
	return true;
}
void module_put(struct module *mod) { refs[mod]--; }
}

namespace {

// ---- test kinds --------------------------------------------------------------------------

struct module mod_a, mod_b;
std::vector<int> ran; // match ids in the order their matches ran
int destroyed;

// The match's result is its inline value, or the first data byte.
int value_match(struct sk_buff *, struct tcf_ematch *em, struct tcf_pkt_info *)
{
	ran.push_back(em->matchid);
	return tcf_em_is_simple(em) ? (int)em->data : *(unsigned char *)em->data;
}

int bad_change(struct tcf_proto *, void *, int, struct tcf_ematch *) { return -ERANGE; }
int own_change(struct tcf_proto *, void *data, int len, struct tcf_ematch *em)
{
	em->data = (unsigned long)new std::string((char *)data, (size_t)len);
	return 0;
}
void own_destroy(struct tcf_proto *, struct tcf_ematch *em)
{
	delete (std::string *)em->data;
	destroyed++;
}
int own_dump(struct sk_buff *skb, struct tcf_ematch *em)
{
	auto *s = (std::string *)em->data;
	return nla_put_nohdr(skb, (int)s->size(), s->data());
}

// Kind 1 copies or inlines its data, kind 2 needs 8 bytes, kind 3 refuses
// every change, kind 4 keeps its data its own way, kind 6's module is going.
tcf_ematch_ops k_value = {.kind = 1, .match = value_match, .owner = &mod_a};
tcf_ematch_ops k_long = {.kind = 2, .datalen = 8, .match = value_match, .owner = &mod_a};
tcf_ematch_ops k_refuse = {.kind = 3, .change = bad_change, .match = value_match, .owner = &mod_b};
tcf_ematch_ops k_own = {.kind = 4,
			.change = own_change,
			.match = value_match,
			.destroy = own_destroy,
			.dump = own_dump,
			.owner = &mod_b};
struct module mod_going;
tcf_ematch_ops k_going = {.kind = 6, .match = value_match, .owner = &mod_going};
// Registered by the loader when asked for "ematch-kind-7".
tcf_ematch_ops k_loaded = {.kind = 7, .match = value_match, .owner = &mod_a};

// ---- attribute streams -------------------------------------------------------------------

using bytes = std::vector<unsigned char>;

bytes attr(u16 type, const bytes &payload)
{
	bytes b(4 + payload.size());
	u16 len = (u16)b.size();
	memcpy(&b[0], &len, 2);
	memcpy(&b[2], &type, 2);
	memcpy(&b[4], payload.data(), payload.size());
	b.resize(NLA_ALIGN(b.size()), 0);
	return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
	bytes b;
	for (const bytes &p : parts)
		b.insert(b.end(), p.begin(), p.end());
	return b;
}

bytes u32b(u32 v) { return bytes((unsigned char *)&v, (unsigned char *)&v + 4); }

// One match: its header and data.
struct em {
	u16 kind, flags;
	bytes data;
	u16 id = 0;
};

bytes match_payload(const em &m)
{
	tcf_ematch_hdr h = {m.id, m.kind, m.flags, 0};
	bytes b((unsigned char *)&h, (unsigned char *)&h + sizeof(h));
	b.insert(b.end(), m.data.begin(), m.data.end());
	return b;
}

// A tree attribute announcing n matches over the given list; ids count
// from 1 where a match has none.
bytes tree_attr(u16 n, std::vector<em> list)
{
	bytes items;
	for (size_t i = 0; i < list.size(); i++) {
		if (!list[i].id)
			list[i].id = (u16)(i + 1);
		items = cat({items, attr((u16)(i + 1), match_payload(list[i]))});
	}
	tcf_ematch_tree_hdr h = {n, 5};
	return attr(1, cat({attr(TCA_EMATCH_TREE_HDR, bytes((unsigned char *)&h, (unsigned char *)&h + 4)),
			    attr(TCA_EMATCH_TREE_LIST, items)}));
}

constexpr u16 AND = TCF_EM_REL_AND, OR = TCF_EM_REL_OR, INV = TCF_EM_INVERT, SIMPLE = TCF_EM_SIMPLE;
em yes(u16 rel) { return {1, (u16)(rel | SIMPLE), u32b(1)}; }
em no(u16 rel) { return {1, (u16)(rel | SIMPLE), u32b(0)}; }
em box(u32 target, u16 rel) { return {TCF_EM_CONTAINER, rel, u32b(target)}; }

class Ematch : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (tcf_ematch_ops *k : {&k_value, &k_long, &k_refuse, &k_own, &k_going})
			ASSERT_EQ(tcf_em_register(k), 0);
		going[&mod_going] = true;
		requests.clear();
		ran.clear();
		refs.clear();
		destroyed = 0;
		on_request = nullptr;
		printk_log().clear();
		live = fakeslab::live();
		rtnl_depth = 1;
	}
	void TearDown() override
	{
		for (tcf_ematch_ops *k : {&k_value, &k_long, &k_refuse, &k_own, &k_going})
			EXPECT_EQ(tcf_em_unregister(k), 0);
		tcf_em_unregister(&k_loaded);
	}
	// Builds a tree from a stream as a classifier's change would.
	int build(bytes stream, tcf_ematch_tree *tree)
	{
		buf = std::move(stream);
		return tcf_em_tree_validate(nullptr, buf.empty() ? nullptr : (struct nlattr *)buf.data(), tree);
	}
	void expect_nothing_held()
	{
		EXPECT_EQ(fakeslab::live(), live);
		for (auto [mod, n] : refs)
			EXPECT_EQ(n, 0) << "module references left";
	}
	bytes buf;
	long live = 0;
};

TEST_F(Ematch, RegistryRefusals)
{
	tcf_ematch_ops no_match = {.kind = 9};
	EXPECT_EQ(tcf_em_register(&no_match), -EINVAL);
	tcf_ematch_ops same_kind = {.kind = 1, .match = value_match};
	EXPECT_EQ(tcf_em_register(&same_kind), -EEXIST);
	EXPECT_EQ(tcf_em_unregister(&same_kind), -ENOENT);
}

// Every row is refused with nothing allocated or referenced afterwards,
// even where earlier matches of the list were already built.
TEST_F(Ematch, MalformedTreesAreRefused)
{
	tcf_ematch_tree_hdr hdr3 = {3, 0};
	bytes h3 = attr(TCA_EMATCH_TREE_HDR, bytes((unsigned char *)&hdr3, (unsigned char *)&hdr3 + 4));
	bytes copied = {1, 2, 3, 4, 5};
	struct row {
		const char *what;
		bytes stream;
		int err;
	} rows[] = {
		{"fewer matches than announced", tree_attr(3, {{1, AND, copied}, yes(0)}), -EINVAL},
		{"more matches than announced", tree_attr(1, {yes(AND), yes(0)}), -EINVAL},
		{"an empty tree announced", tree_attr(0, {yes(0)}), -EINVAL},
		{"no list", attr(1, h3), -EINVAL},
		{"no header", attr(1, attr(TCA_EMATCH_TREE_LIST, attr(1, match_payload(yes(0))))), -EINVAL},
		{"a short header", attr(1, cat({attr(TCA_EMATCH_TREE_HDR, {3, 0}), attr(TCA_EMATCH_TREE_LIST, u32b(0))})),
		 -EINVAL},
		{"a match typed out of order",
		 attr(1, cat({h3, attr(TCA_EMATCH_TREE_LIST, cat({attr(1, match_payload(yes(AND))),
								   attr(3, match_payload(yes(0)))}))})),
		 -EINVAL},
		{"a match shorter than its header",
		 attr(1, cat({h3, attr(TCA_EMATCH_TREE_LIST,
				       cat({attr(1, match_payload({1, AND, copied})), attr(2, {1, 0, 1, 0})}))})),
		 -EINVAL},
		{"relation 3", tree_attr(2, {{1, AND, copied}, {1, 3 | SIMPLE, u32b(1)}}), -EINVAL},
		{"a container jumping to itself", tree_attr(3, {yes(AND), box(1, AND), yes(0)}), -EINVAL},
		{"a container jumping back", tree_attr(3, {yes(AND), yes(AND), box(0, 0)}), -EINVAL},
		{"a container jumping past the end", tree_attr(2, {box(2, AND), yes(0)}), -EINVAL},
		{"a container without a target", tree_attr(2, {{TCF_EM_CONTAINER, AND, {1, 0}}, yes(0)}), -EINVAL},
		{"a simple match of 2 bytes", tree_attr(2, {{1, AND, copied}, {1, SIMPLE, {1, 0}}}), -EINVAL},
		{"data under the kind's least", tree_attr(2, {{1, AND, copied}, {2, 0, u32b(1)}}), -EINVAL},
		{"the kind's change refusing", tree_attr(2, {{4, AND, copied}, {3, 0, u32b(1)}}), -ERANGE},
		{"a kind nobody supplies", tree_attr(2, {{1, AND, copied}, {9, 0, u32b(1)}}), -ENOENT},
		{"a kind whose module is going", tree_attr(2, {{1, AND, copied}, {6, 0, u32b(1)}}), -ENOENT},
	};
	for (const row &r : rows) {
		tcf_ematch_tree tree;
		EXPECT_EQ(build(r.stream, &tree), r.err) << r.what;
		EXPECT_EQ(tree.matches, nullptr) << r.what;
		EXPECT_EQ(tree.hdr.nmatches, 0) << r.what;
		EXPECT_EQ(rtnl_depth, 1) << r.what;
		expect_nothing_held();
	}
	// The one match a kind's change built was handed back to its destroy.
	EXPECT_EQ(destroyed, 1);
	// Only unknown kinds go to the loader, the going one once more.
	EXPECT_EQ(requests, (std::vector<std::string>{"ematch-kind-9", "ematch-kind-6"}));
}

TEST_F(Ematch, NoAttributeIsAnEmptyTree)
{
	tcf_ematch_tree tree;
	tree.hdr.nmatches = 7;
	ASSERT_EQ(build({}, &tree), 0);
	EXPECT_EQ(tree.hdr.nmatches, 0);
	EXPECT_EQ(__tcf_em_tree_match(nullptr, &tree, nullptr), 0);
	tcf_em_tree_destroy(nullptr, &tree);
}

// The loader is asked with RTNL let go; a kind it brings makes the request
// replay, and the replay builds the tree.
TEST_F(Ematch, KindLoadedOnDemandReplays)
{
	on_request = [](const std::string &name) {
		if (name == "ematch-kind-7")
			ASSERT_EQ(tcf_em_register(&k_loaded), 0);
	};
	bytes stream = tree_attr(2, {{1, AND, {1, 2, 3}}, {7, SIMPLE, u32b(1)}});
	tcf_ematch_tree tree;
	EXPECT_EQ(build(stream, &tree), -EAGAIN);
	EXPECT_EQ(requests, (std::vector<std::string>{"ematch-kind-7"}));
	EXPECT_EQ(rtnl_depth, 1);
	expect_nothing_held();

	ASSERT_EQ(build(stream, &tree), 0);
	EXPECT_EQ(requests.size(), 1u);
	EXPECT_EQ(refs[&mod_a], 2);
	EXPECT_EQ(__tcf_em_tree_match(nullptr, &tree, nullptr), 1);
	tcf_em_tree_destroy(nullptr, &tree);
	EXPECT_EQ(tree.matches, nullptr);
	expect_nothing_held();
}

// Results and the matches that ran, for relations, inversion and
// containers.
TEST_F(Ematch, Evaluation)
{
	struct row {
		const char *what;
		std::vector<em> tree;
		int result;
		std::vector<int> ran;
	} rows[] = {
		{"AND stops at a miss", {no(AND), yes(0)}, 0, {1}},
		{"AND runs on after a hit", {yes(AND), no(0)}, 0, {1, 2}},
		{"OR stops at a hit", {yes(OR), no(0)}, 1, {1}},
		{"OR runs on after a miss", {no(OR), yes(0)}, 1, {1, 2}},
		{"END stops a run", {no(0), yes(0)}, 0, {1}},
		{"an inverted hit misses", {{1, INV | SIMPLE, u32b(1)}}, 0, {1}},
		{"an inverted miss hits", {{1, INV | SIMPLE, u32b(0)}}, 1, {1}},
		{"copied data", {{1, 0, {1, 9}}}, 1, {1}},
		// (3 OR 4) AND 2: the sub-expression first, then on past the container.
		{"a container whose run hits", {box(2, AND), yes(0), no(OR), yes(0)}, 1, {3, 4, 2}},
		// (3) AND 2 with 3 missing: the container's AND ends the tree.
		{"a container whose run misses", {box(2, AND), yes(0), no(0)}, 0, {3}},
		// 1 OR (3 AND 4): 1 misses, the container's run decides.
		{"a container after a miss", {no(OR), box(2, 0), yes(AND), no(0)}, 0, {1, 3, 4}},
		// ((5) OR 4) AND 2: nested containers climbed out of one by one.
		{"nested containers", {box(2, AND), yes(0), box(4, OR), yes(0), no(0)}, 1, {5, 4, 2}},
	};
	for (const row &r : rows) {
		tcf_ematch_tree tree;
		ASSERT_EQ(build(tree_attr((u16)r.tree.size(), r.tree), &tree), 0) << r.what;
		ran.clear();
		EXPECT_EQ(__tcf_em_tree_match(nullptr, &tree, nullptr), r.result) << r.what;
		EXPECT_EQ(ran, r.ran) << r.what;
		tcf_em_tree_destroy(nullptr, &tree);
		expect_nothing_held();
	}
}

// Containers nested 32 deep still evaluate; 33 overflow the stack.
TEST_F(Ematch, StackLimit)
{
	for (int depth : {NET_EMATCH_STACK, NET_EMATCH_STACK + 1}) {
		std::vector<em> list;
		for (int i = 0; i < depth; i++)
			list.push_back(box((u32)i + 1, 0));
		list.push_back(yes(0));
		tcf_ematch_tree tree;
		ASSERT_EQ(build(tree_attr((u16)list.size(), list), &tree), 0);
		printk_log().clear();
		int r = __tcf_em_tree_match(nullptr, &tree, nullptr);
		if (depth == NET_EMATCH_STACK) {
			EXPECT_EQ(r, 1);
			EXPECT_EQ(printk_log(), "");
		} else {
			EXPECT_EQ(r, -1);
			EXPECT_NE(printk_log().find("Local stack overflow, increase NET_EMATCH_STACK\n"), std::string::npos);
		}
		tcf_em_tree_destroy(nullptr, &tree);
	}
}

// A dump gives back what was built: inline values and targets as 4 bytes,
// copied data padded with zeros, a kind's own dump, nothing for no data.
TEST_F(Ematch, DumpRoundTrip)
{
	std::vector<em> list = {box(2, OR), {1, AND, {7, 7, 7, 7, 7}}, {4, AND, {'a', 'b', 'c'}}, {1, 0, {}}};
	tcf_ematch_tree tree;
	ASSERT_EQ(build(tree_attr(4, list), &tree), 0);
	bytes expect = tree_attr(4, {box(2, OR), {1, AND, {7, 7, 7, 7, 7, 0, 0, 0}}, {4, AND, {'a', 'b', 'c', 0}},
				     {1, 0, {}}});
	netfake::skb_caches();
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	ASSERT_EQ(tcf_em_tree_dump(skb, &tree, 1), 0);
	EXPECT_EQ(bytes(skb->data, skb->data + skb->len), expect);

	// Without room the dump fails and leaves the buffer as it was.
	for (unsigned room : {0u, 8u, 40u, (unsigned)expect.size() - 4}) {
		struct sk_buff *small = alloc_skb((unsigned)expect.size(), GFP_KERNEL);
		unsigned before = (unsigned)skb_tailroom(small) - room;
		skb_put(small, before);
		EXPECT_EQ(tcf_em_tree_dump(small, &tree, 1), -1) << room;
		EXPECT_EQ(small->len, before) << room;
		kfree_skb(small);
	}
	kfree_skb(skb);
	tcf_em_tree_destroy(nullptr, &tree);
	EXPECT_EQ(destroyed, 1);
	expect_nothing_held();
}

} // namespace
