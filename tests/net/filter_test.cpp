// Socket filters as rows of (program, packet, verdict) for the
// interpreter and (program, admitted or refused) for the checker: loads
// from the data, the network and link-layer headers, fragments and the
// ancillary offsets, arithmetic, jumps, scratch words, and the ends of
// programs and packets.
#include <gtest/gtest.h>
#include <vector>
#include "fake_slab.h"
#include "hosted.h"
#include "net_fakes.h"
#include <kavix/filter.h>
#include <kavix/skbuff.h>
#include <kavix/string.h>
#include <net/sock.h>

extern "C" {
// Option memory counted as the socket core counts it.
void *sock_kmalloc(struct sock *sk, int size, gfp_t gfp)
{
	// The charge goes up before kmalloc and stays even if that fails, so each call here needs a
	// matching sock_kfree_s of the same size for the count to return to zero.
	atomic_add(size, &sk->sk_optmem_alloc);
	return kmalloc((size_t)size, gfp);
}
void sock_kfree_s(struct sock *sk, void *mem, int size)
{
	atomic_sub(size, &sk->sk_optmem_alloc);
	kfree(mem);
}
// The callback runs before the call returns, with no grace period, so a test can read the option
// memory count right after a detach.
void call_rcu_bh(struct rcu_head *head, void (*func)(struct rcu_head *)) { func(head); }
}

namespace {

using prog = std::vector<struct sock_filter>;

// Takes k ahead of the jump offsets, unlike the struct's own order, so rows that don't jump can
// leave jt and jf out.
struct sock_filter S(u16 code, u32 k, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }

// Codes by name, as the rows use them.
enum : u16 {
	LD = 0, LDX = 1, ST = 2, STX = 3, LDM = 96, LDXM = 97, LDW = 32, LDH = 40, LDB = 48, LDWI = 64, LDHI = 72,
	LDBI = 80, LEN = 128, LDXLEN = 129, MSH = 177, ADD = 4, ADDX = 12, SUB = 20, MUL = 36, DIV = 52, DIVX = 60,
	OR = 68, AND = 84, LSH = 100, RSH = 116, NEG = 132, JA = 5, JEQ = 21, JGT = 37, JGE = 53, JSET = 69, RET = 6,
	RETA = 22, TAX = 7, TXA = 135,
};

// Byte i of the data holds 0x10 + i, so an expected value shows which offsets were read: a half
// word at 6 gives 0x1617.
struct sk_buff *packet(int len)
{
	netfake::skb_caches();
	struct sk_buff *skb = alloc_skb((unsigned)(16 + len), GFP_KERNEL);
	skb_reserve(skb, 16);
	unsigned char *p = skb_put(skb, (unsigned)len);
	for (int i = 0; i < len; i++)
		p[i] = (unsigned char)(0x10 + i);
	// The link-layer header starts inside the 16 bytes of headroom, so link-layer offset 14 is
	// data byte 0 (0x10). The network header starts 4 bytes into the data, so network offset 1 is
	// data byte 5 (0x15).
	skb->link_header = skb->data - 14;
	skb->network_header = skb->data + 4;
	skb->protocol = htons(0x0800);
	skb->packet_kind = PACKET_MULTICAST;
	return skb;
}

struct run_row {
	const char *what;
	prog p;
	u32 verdict;
};

TEST(FilterRun, Verdicts)
{
	// A load outside the packet ends the program with verdict 0. Several such rows return 1
	// afterwards, so a 0 can only come from the load itself. In the arithmetic row 12 * 7 / 2 is
	// 42, the OR and AND leave 0x120, and the shift by 33 counts as a shift by 1, which the right
	// shift then undoes.
	const run_row rows[] = {
		{"return a constant", {S(RET, 77)}, 77},
		{"return 0 drops", {S(RET, 0)}, 0},
		{"word at 0", {S(LDW, 0), S(RETA, 0)}, 0x10111213},
		{"half at 6", {S(LDH, 6), S(RETA, 0)}, 0x1617},
		{"last byte", {S(LDB, 31), S(RETA, 0)}, 0x2f},
		{"word past the end", {S(LDW, 29), S(RETA, 0)}, 0},
		{"indexed byte", {S(LDX, 3), S(LDBI, 4), S(RETA, 0)}, 0x17},
		{"indexed past the end", {S(LDX, 30), S(LDHI, 1), S(RETA, 0)}, 0},
		{"length", {S(LEN, 0), S(RETA, 0)}, 32},
		{"header length nibble", {S(MSH, 2), S(TXA, 0), S(RETA, 0)}, (0x12 & 0xf) * 4},
		{"arithmetic", {S(LD, 10), S(ADD, 5), S(SUB, 3), S(MUL, 7), S(DIV, 2), S(OR, 0x100), S(AND, 0x1f0), S(LSH, 33),
				S(RSH, 1), S(RETA, 0)},
		 ((((((10 + 5 - 3) * 7) / 2) | 0x100) & 0x1f0) << 1) >> 1},
		{"negation", {S(LD, 1), S(NEG, 0), S(RETA, 0)}, 0xffffffffu},
		{"division by X = 0", {S(LD, 9), S(LDX, 0), S(DIVX, 0), S(RET, 1)}, 0},
		{"division by X", {S(LD, 9), S(LDX, 2), S(DIVX, 0), S(RETA, 0)}, 4},
		{"scratch read before a store", {S(LDM, 7), S(RETA, 0)}, 0},
		{"scratch round trip", {S(LD, 42), S(ST, 15), S(LD, 0), S(LDXM, 15), S(TXA, 0), S(RETA, 0)}, 42},
		{"jump equal taken", {S(LD, 5), S(JEQ, 5, 1, 0), S(RET, 1), S(RET, 2)}, 2},
		{"jump equal not taken", {S(LD, 6), S(JEQ, 5, 1, 0), S(RET, 1), S(RET, 2)}, 1},
		{"jump greater", {S(LD, 6), S(JGT, 5, 0, 1), S(RET, 1), S(RET, 2)}, 1},
		{"jump greater or equal", {S(LD, 5), S(JGE, 6, 0, 1), S(RET, 1), S(RET, 2)}, 2},
		{"jump bits set", {S(LD, 4), S(JSET, 6, 1, 0), S(RET, 1), S(RET, 2)}, 2},
		{"unconditional jump", {S(JA, 1), S(RET, 1), S(RET, 3)}, 3},
		{"running off the end", {S(LD, 1)}, 0},
		{"protocol", {S(LDH, (u32)SKF_AD_OFF + SKF_AD_PROTOCOL), S(RETA, 0)}, 0x0800},
		{"packet type", {S(LDW, (u32)SKF_AD_OFF + SKF_AD_PKTTYPE), S(RETA, 0)}, PACKET_MULTICAST},
		{"device index without a device", {S(LDW, (u32)SKF_AD_OFF + SKF_AD_IFINDEX), S(RET, 1)}, 0},
		{"unknown ancillary offset", {S(LDW, (u32)SKF_AD_OFF + 12), S(RET, 1)}, 0},
		{"network header", {S(LDB, (u32)SKF_NET_OFF + 1), S(RETA, 0)}, 0x15},
		{"link-layer header start", {S(LDB, (u32)SKF_LL_OFF + 14), S(RETA, 0)}, 0x10},
		{"link-layer header before the head", {S(LDB, (u32)SKF_LL_OFF), S(RET, 1)}, 0},
		{"below every offset", {S(LDB, (u32)SKF_LL_OFF - 1), S(RET, 1)}, 0},
	};
	long live = fakeslab::live();
	for (const run_row &r : rows) {
		struct sk_buff *skb = packet(32);
		// This row is picked out by its text, so renaming it in the table alone would lose the
		// setup that puts the header start 4 bytes before the buffer.
		if (!strcmp(r.what, "link-layer header before the head"))
			skb->link_header = skb->head - 4;
		EXPECT_EQ(sk_run_filter(skb, r.p.data(), (int)r.p.size()), r.verdict) << r.what;
		kfree_skb(skb);
	}
	EXPECT_EQ(fakeslab::live(), live);
}

TEST(FilterRun, LoadsFromFragments)
{
	struct sk_buff *skb = packet(8);
	struct page *page = netfake::new_page(0xab);
	// The fragment is attached by hand, so len and paged_len must both grow by its 16 bytes: 8
	// linear bytes and 16 paged ones make 24.
	skb_shinfo(skb)->frags[0] = {page, 100, 16};
	skb_shinfo(skb)->nr_frags = 1;
	skb->len += 16;
	skb->paged_len = 16;
	prog p = {S(LDW, 6), S(RETA, 0)};
	// The word straddles the boundary: bytes 6 and 7 come from the linear data, the other two from
	// the page. Byte 23 is then the last one, and 24 is past the end.
	EXPECT_EQ(sk_run_filter(skb, p.data(), 2), 0x1617abab);
	p = {S(LDB, 23), S(RETA, 0)};
	EXPECT_EQ(sk_run_filter(skb, p.data(), 2), 0xab);
	p = {S(LDB, 24), S(RET, 1)};
	EXPECT_EQ(sk_run_filter(skb, p.data(), 2), 0);
	kfree_skb(skb);
	EXPECT_EQ(netfake::bh_depth, 0);
}

struct check_row {
	const char *what;
	prog p;
	int result;
};

TEST(FilterCheck, AdmitsOrRefuses)
{
	// Jump offsets count from the next instruction: in a program of three, a first jump of 1 lands
	// on index 2, the last, and a jump of 2 lands outside.
	const check_row rows[] = {
		{"empty", {}, -EINVAL},
		{"one return", {S(RET, 1)}, 0},
		{"no return at the end", {S(RET, 1), S(LD, 1)}, -EINVAL},
		{"return of A at the end", {S(LD, 1), S(RETA, 0)}, 0},
		{"jump to the last instruction", {S(JA, 1), S(RET, 1), S(RET, 2)}, 0},
		{"jump past the end", {S(JA, 2), S(RET, 1), S(RET, 2)}, -EINVAL},
		{"conditional true branch out", {S(JEQ, 1, 2, 0), S(RET, 1), S(RET, 2)}, -EINVAL},
		{"conditional false branch out", {S(JGT, 1, 0, 2), S(RET, 1), S(RET, 2)}, -EINVAL},
		{"conditional inside", {S(JSET, 1, 1, 0), S(RET, 1), S(RET, 2)}, 0},
		{"division by a constant 0", {S(DIV, 0), S(RET, 1)}, -EINVAL},
		{"division by X", {S(DIVX, 0), S(RET, 1)}, 0},
		{"scratch word 15", {S(ST, 15), S(RET, 1)}, 0},
		{"scratch word 16", {S(STX, 16), S(RET, 1)}, -EINVAL},
		{"load of scratch word 16", {S(LDM, 16), S(RET, 1)}, -EINVAL},
		{"unknown code", {S(0xff, 0), S(RET, 1)}, -EINVAL},
		{"unknown code 8", {S(8, 0), S(RET, 1)}, -EINVAL},
	};
	for (const check_row &r : rows)
		EXPECT_EQ(sk_chk_filter(r.p.data(), (int)r.p.size()), r.result) << r.what;
	// Every instruction is a valid return, so only the length can decide: 4096 is the longest
	// program admitted.
	prog big(4097, S(RET, 1));
	EXPECT_EQ(sk_chk_filter(big.data(), 4096), 0);
	EXPECT_EQ(sk_chk_filter(big.data(), 4097), -EINVAL);
}

TEST(FilterSocket, TrimsDropsAndSwaps)
{
	// Static storage is zeroed, which gives a socket with no filter and no option memory charged
	// without running the socket core's setup.
	static unsigned char sock_mem[sizeof(struct sock)];
	struct sock *sk = (struct sock *)sock_mem;
	struct sk_buff *skb = packet(32);
	EXPECT_EQ(sk_filter_skb(sk, skb), 0); // no program
	static struct sock_filter keep10[] = {S(RET, 10)}, none[] = {S(RET, 0)};
	struct sock_fprog fp = {1, keep10};
	ASSERT_EQ(sk_attach_filter(&fp, sk), 0);
	// The charge is the filter's header plus 8 bytes for its single instruction.
	EXPECT_EQ(atomic_read(&sk->sk_optmem_alloc), (int)(sizeof(struct sk_filter) + 8));
	EXPECT_EQ(sk_filter_skb(sk, skb), 0);
	EXPECT_EQ(skb->len, 10u);
	fp.filter = none;
	ASSERT_EQ(sk_attach_filter(&fp, sk), 0); // the old one is released
	// A verdict of 0 refuses the packet but doesn't free it; the test still owns it and frees it
	// at the end.
	EXPECT_EQ(sk_filter_skb(sk, skb), -EPERM);
	EXPECT_EQ(sk_detach_filter(sk), 0);
	EXPECT_EQ(sk_detach_filter(sk), -ENOENT);
	// Zero after two attaches and one successful detach shows that the replaced filter's charge
	// was returned too.
	EXPECT_EQ(atomic_read(&sk->sk_optmem_alloc), 0);
	// The length is still 1, so the null program pointer alone causes the refusal.
	fp.filter = nullptr;
	EXPECT_EQ(sk_attach_filter(&fp, sk), -EINVAL);
	kfree_skb(skb);
}

} // namespace
