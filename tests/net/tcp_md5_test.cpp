// TCP MD5 signatures against the real MD5 of the cryptographic framework:
// digests of whole segments against vectors computed apart (python3
// hashlib over the pseudo-header, the fixed header with a zero checksum,
// the data and the key), the key list set through socket option 14, the
// signing pool's life, and the check of arriving segments with its
// counted drops, including a digest that cannot be computed.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fake_printk.h"
#include "fake_slab.h"
#include "hosted.h"
#include "fake_cpu.h"
#include "fake_mib.h"
#include "../crypto/crypto_fakes.h"
#include <net/tcp_md5.h>
#include <net/tcp_conn.h>
#include <net/net_namespace.h>
#include <crypto/algapi.h>
#include <kavix/tcp.h>
#include <kavix/in.h>
#include <kavix/ip.h>
#include <kavix/netdevice.h>
#include <kavix/notifier.h>
#include <kavix/completion.h>
#include <kavix/rwsem.h>
#include <kavix/mm.h>
#include <kavix/highmem.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include "../../crypto/internal.h"

// ---- the machine around the unit ----

namespace {
struct task_struct me;
} // namespace

extern "C" {
// Two processors: a record each; the test runs on the first.
cpumask_t cpu_possible_map = {{0x3}};
cpumask_t cpu_online_map = {{0x3}};
void local_bh_disable(void) {}
void local_bh_enable_ip(unsigned long) {}
int net_msg_warn = 1;
int net_ratelimit(void) { return 1; }
void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (!from)
		return n;
	memcpy(to, from, n);
	return 0;
}
// The segments here are linear; a paged one cannot be made so.
unsigned char *__pskb_pull_tail(struct sk_buff *, int) { return nullptr; }
}

namespace {

using cryptofake::hex;

constexpr __be32 PEER = htonl(0x0a000001), LOCAL = htonl(0x0a000002), OTHER = htonl(0x0a000003);

struct Env {
	struct ve_struct ve {};
	struct net net {};
	struct netns_ipv4 ipv4 {};
	FakeMib ext{}, tcp{};
	Env()
	{
		ve.ve_netns = &net;
		net.ipv4 = &ipv4;
		ext.attach(ipv4.mib_ext);
		tcp.attach(ipv4.mib_tcp);
	}
};

std::vector<u8> unhex(const std::string &s)
{
	std::vector<u8> v;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
		v.push_back((u8)std::stoi(s.substr(i, 2), nullptr, 16));
	return v;
}

// An IPv4 packet from PEER:1234 to LOCAL:80 as the receive path hands it
// to TCP: the network header in front, data at the TCP header.
struct Packet {
	alignas(4) u8 bytes[2048] = {};
	struct sk_buff skb {};
	Packet(const std::vector<u8> &opts, const std::vector<u8> &data, u8 doff_words = 0, u16 check = 0xbeef)
	{
		auto *iph = reinterpret_cast<struct iphdr *>(bytes);
		iph->version = 4;
		iph->ihl = 5;
		iph->protocol = IPPROTO_TCP;
		iph->saddr = PEER;
		iph->daddr = LOCAL;
		auto *th = reinterpret_cast<struct tcphdr *>(bytes + 20);
		th->source = htons(1234);
		th->dest = htons(80);
		th->seq = htonl(0x01020304);
		th->ack_seq = htonl(0x0a0b0c0d);
		unsigned hlen = 20 + (unsigned)opts.size();
		th->doff_res = (u8)((doff_words ? doff_words : hlen / 4) << 4);
		th->flags = TCPH_PSH | TCPH_ACK;
		th->window = 0xffff;
		th->check = check;
		memcpy(bytes + 40, opts.data(), opts.size());
		memcpy(bytes + 20 + hlen, data.data(), data.size());
		skb.network_header = bytes;
		skb.transport_header = skb.data = bytes + 20;
		skb.len = hlen + (unsigned)data.size();
	}
	struct tcphdr *th() { return tcp_hdr(&skb); }
};

// NOP NOP 19 18 and a digest; a time stamp option first when asked.
std::vector<u8> md5_opts(const std::vector<u8> &digest, bool ts)
{
	std::vector<u8> o;
	if (ts)
		o = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
	for (u8 b : {1, 1, 19, 18})
		o.push_back(b);
	o.insert(o.end(), digest.begin(), digest.end());
	o.resize(o.size() + 16 - digest.size());
	return o;
}

struct tcp_md5sig record(__be32 addr, const std::string &key, u16 family = AF_INET)
{
	struct tcp_md5sig r {};
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&r.tcpm_addr);
	sin->sin_family = family;
	sin->sin_addr.s_addr = addr;
	r.tcpm_keylen = (u16)key.size();
	memcpy(r.tcpm_key, key.data(), key.size() < sizeof(r.tcpm_key) ? key.size() : sizeof(r.tcpm_key));
	return r;
}

class TcpMd5 : public ::testing::Test {
protected:
	Env env;
	struct tcp_sock tp {};
	struct sock *sk = &tp;
	long live_before = 0;
	static void SetUpTestSuite()
	{
		fakecpu::thread.task = &me;
		me.stack = &fakecpu::thread;
		fakecpu::thread.addr_limit = KERNEL_DS;
		ASSERT_EQ(crypto_algapi_init(), 0);
		ASSERT_EQ(md5_mod_init(), 0);
	}
	void SetUp() override
	{
		me.ve_task_info.exec_env = &env.ve;
		live_before = fakeslab::live();
		tp.sk_protocol = IPPROTO_TCP;
		tp.md5_ops = &tcp_sock_ipv4_specific;
		inet_sk(sk)->peer_addr = PEER;
		inet_sk(sk)->saddr = LOCAL;
		printk_log().clear();
	}
	void TearDown() override
	{
		tcp_v4_clear_md5_list(sk);
		kfree(tp.md5sig_info);
		tp.md5sig_info = nullptr;
		EXPECT_EQ(tcp_md5sig_users, 0);
		EXPECT_EQ(tcp_md5sig_pool, nullptr);
		EXPECT_EQ(fakeslab::live(), live_before) << "leaked";
	}
	int set(const struct tcp_md5sig &r, int len = sizeof(struct tcp_md5sig))
	{
		return tp.md5_ops->parse_keys(sk, (char *)&r, len);
	}
	int count(enum linux_mib c) const { return env.ext.read(c); }
};

// ---- the digest ----

TEST_F(TcpMd5, DigestsMatchVectorsComputedApart)
{
	std::string k80(80, 'K');
	std::vector<u8> big(1000);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = (u8)(i * 7);
	struct Row {
		const char *what;
		bool ts;
		std::vector<u8> data;
		std::string key;
		const char *want;
	} rows[] = {
		{"bare header, one-byte key", false, {}, "k", "006611663a562a582f9a60c38c6166c7"},
		{"time stamps and data", true, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "secret",
		 "6d2a96baebb25d4a67daf522e875299f"},
		{"many blocks, longest key", false, big, k80, "29c59e4a1e6be4c48f0897a9b87d8644"},
	};
	ASSERT_EQ(set(record(PEER, "x")), 0); // a key keeps the pool
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		// Whatever the option slot and the checksum hold is not signed.
		Packet p(md5_opts(unhex("ffeeddccbbaa99887766554433221100"), r.ts), r.data);
		struct tcp_md5sig_key key = {(u8 *)r.key.data(), (u8)r.key.size(), PEER};
		u8 out[16];
		ASSERT_EQ(tcp_v4_do_calc_md5_hash(out, &key, PEER, LOCAL, p.th(), IPPROTO_TCP, p.skb.len), 0);
		EXPECT_EQ(hex(out, 16), r.want);
		EXPECT_EQ(p.th()->check, 0xbeef) << "the checksum is restored";
		// The socket's form takes the socket's ends (here it is the peer).
		std::swap(inet_sk(sk)->saddr, inet_sk(sk)->peer_addr);
		ASSERT_EQ(tcp_v4_calc_md5_hash(out, &key, sk, nullptr, nullptr, p.th(), IPPROTO_TCP, p.skb.len), 0);
		std::swap(inet_sk(sk)->saddr, inet_sk(sk)->peer_addr);
		EXPECT_EQ(hex(out, 16), r.want);
	}
}

// No pool, or no record for this CPU: an error and no signature at all,
// never a zero one passed off as a digest.
TEST_F(TcpMd5, DigestWithoutPoolFails)
{
	Packet p(md5_opts({}, false), {});
	struct tcp_md5sig_key key = {(u8 *)"k", 1, PEER};
	u8 out[16];
	memset(out, 0x5a, sizeof(out));
	EXPECT_NE(tcp_v4_do_calc_md5_hash(out, &key, PEER, LOCAL, p.th(), IPPROTO_TCP, p.skb.len), 0);
	EXPECT_EQ(hex(out, 16), std::string(32, '0'));
	ASSERT_EQ(set(record(PEER, "k")), 0);
	struct tcp_md5sig_pool *mine = tcp_md5sig_pool[0];
	tcp_md5sig_pool[0] = nullptr;
	EXPECT_NE(tcp_v4_do_calc_md5_hash(out, &key, PEER, LOCAL, p.th(), IPPROTO_TCP, p.skb.len), 0);
	tcp_md5sig_pool[0] = mine;
	EXPECT_EQ(tcp_md5sig_users, 1) << "the digest's reference is given back";
}

// ---- the key list ----

TEST_F(TcpMd5, KeyRecordsAreCheckedAndStored)
{
	struct Row {
		const char *what;
		struct tcp_md5sig rec;
		int len;
		int want;
	} rows[] = {
		{"delete without a list", record(PEER, ""), 216, -ENOENT},
		{"short record", record(PEER, "k"), 215, -EINVAL},
		{"not IPv4", record(PEER, "k", 10), 216, -EINVAL},
		{"81-byte key", [] {
			 auto r = record(PEER, std::string(80, 'a'));
			 r.tcpm_keylen = 81;
			 return r;
		 }(),
		 216, -EINVAL},
		{"80-byte key", record(PEER, std::string(80, 'a')), 216, 0},
		{"longer record", record(OTHER, "other"), 300, 0},
		{"delete an address without a key", record(LOCAL, ""), 216, -ENOENT},
	};
	for (const Row &r : rows)
		EXPECT_EQ(set(r.rec, r.len), r.want) << r.what;
	EXPECT_EQ(tp.md5sig_info->entry_count, 2u);
	EXPECT_EQ(set(record(PEER, "k"), 216), 0);
	EXPECT_EQ(tp.md5_ops->parse_keys(sk, nullptr, 216), -EFAULT);
	struct tcp_md5sig_key *k = tcp_v4_md5_lookup(sk, sk);
	ASSERT_NE(k, nullptr);
	EXPECT_EQ(std::string((char *)k->key_bytes, k->key_len), "k") << "the second key replaced the first";
	EXPECT_EQ(tp.md5sig_info->entry_count, 2u);
	EXPECT_EQ(tp.md5sig_info->entry_room, 2u) << "replacing does not grow the list";
	EXPECT_EQ(tcp_md5sig_users, 2) << "one pool reference a stored key";
	// Deleting the first moves the second down.
	EXPECT_EQ(set(record(PEER, "")), 0);
	EXPECT_EQ(tcp_v4_md5_do_lookup(sk, PEER), nullptr);
	ASSERT_NE(tcp_v4_md5_do_lookup(sk, OTHER), nullptr);
	EXPECT_EQ(std::string((char *)tp.md5sig_info->entries[0].key_bytes, 5), "other");
	EXPECT_EQ(tcp_md5sig_users, 1);
}

TEST_F(TcpMd5, PoolLivesWhileAnyKeyDoes)
{
	sk->sk_route_caps = NETIF_F_TSO | NETIF_F_SG | NETIF_F_IP_CSUM;
	EXPECT_EQ(tcp_md5sig_pool, nullptr);
	ASSERT_EQ(set(record(PEER, "one")), 0);
	EXPECT_EQ(sk->sk_route_caps, (u32)(NETIF_F_SG | NETIF_F_IP_CSUM)) << "no segmentation offload";
	struct tcp_md5sig_pool **first = tcp_md5sig_pool;
	ASSERT_NE(first, nullptr);
	ASSERT_NE(first[0], nullptr);
	// A second socket shares it.
	struct tcp_sock other {};
	other.md5_ops = &tcp_sock_ipv4_specific;
	struct tcp_md5sig two = record(PEER, "two");
	ASSERT_EQ(tcp_v4_parse_md5_keys(&other, (char *)&two, 216), 0);
	EXPECT_EQ(tcp_md5sig_pool, first);
	EXPECT_EQ(tcp_md5sig_users, 2);
	EXPECT_EQ(tcp_v4_md5_do_del(&other, PEER), 0);
	EXPECT_EQ(tcp_md5sig_pool, first);
	kfree(other.md5sig_info);
	EXPECT_EQ(set(record(PEER, "")), 0);
	EXPECT_EQ(tcp_md5sig_pool, nullptr) << "the last key freed it";
	EXPECT_EQ(tcp_md5sig_users, 0);
	ASSERT_EQ(set(record(PEER, "again")), 0);
	ASSERT_NE(tcp_md5sig_pool, nullptr) << "the next key builds a new one";
	EXPECT_EQ(tcp_md5sig_users, 1);
	// A time-wait copy's reference keeps it past the socket's keys.
	ASSERT_NE(__tcp_get_md5sig_pool(0), nullptr);
	tcp_v4_clear_md5_list(sk);
	EXPECT_NE(tcp_md5sig_pool, nullptr);
	__tcp_put_md5sig_pool();
	EXPECT_EQ(tcp_md5sig_pool, nullptr);
	EXPECT_EQ(__tcp_get_md5sig_pool(0), nullptr) << "no pool, no reference";
}

// Out of memory at each step: nothing stored, the key freed, the pool's
// reference given back.
TEST_F(TcpMd5, FailedAddsLeaveNothingBehind)
{
	enum Step { LIST, POOL, ARRAY };
	for (Step step : {LIST, POOL, ARRAY}) {
		SCOPED_TRACE(step);
		u8 *key = (u8 *)kmalloc(3, GFP_KERNEL);
		memcpy(key, "key", 3);
		if (step == POOL)
			tp.md5sig_info = (struct tcp_md5sig_info *)kzalloc(sizeof(*tp.md5sig_info), GFP_KERNEL);
		if (step == ARRAY)
			ASSERT_EQ(set(record(OTHER, "held")), 0); // the pool and a full array of one
		fakeslab::fail_next(1);
		EXPECT_EQ(tcp_v4_md5_do_add(sk, PEER, key, 3), -ENOMEM);
		fakeslab::fail_next(0);
		EXPECT_EQ(tcp_v4_md5_do_lookup(sk, PEER), nullptr);
		EXPECT_EQ(tcp_md5sig_users, step == ARRAY ? 1 : 0);
		tcp_v4_clear_md5_list(sk);
		kfree(tp.md5sig_info);
		tp.md5sig_info = nullptr;
	}
}

// ---- arriving segments ----

TEST_F(TcpMd5, InboundCheckTable)
{
	const std::vector<u8> good = unhex("6d2a96baebb25d4a67daf522e875299f");
	const std::vector<u8> data = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
	std::vector<u8> bad = good;
	bad[15] ^= 1;
	// A size byte of 1 before the signature ends the walk.
	std::vector<u8> malformed = {1, 5, 1, 1};
	for (u8 b : md5_opts(good, false))
		malformed.push_back(b);
	malformed.resize(32);
	std::vector<u8> sixteen = {1, 1, 19, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	std::vector<u8> ts_only = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
	struct Row {
		const char *what;
		bool key;
		std::vector<u8> opts;
		int verdict;
		enum linux_mib counted; // LINUX_MIB_NUM: none
		const char *log;
	} rows[] = {
		{"no key, no digest", false, ts_only, 0, LINUX_MIB_NUM, ""},
		{"no key, malformed before the digest", false, malformed, 0, LINUX_MIB_NUM, ""},
		{"good digest", true, md5_opts(good, true), 0, LINUX_MIB_NUM, ""},
		{"key, no digest", true, ts_only, 1, TCPMD5NotFound, ""},
		{"key, 16 option bytes", true, sixteen, 1, TCPMD5NotFound, ""},
		{"key, malformed before the digest", true, malformed, 1, TCPMD5NotFound,
		 "<6>MD5 Hash expected but NOT found (10.0.0.1, 1234)->(10.0.0.2, 80)\n"},
		{"digest, no key", false, md5_opts(good, true), 1, TCPMD5Unexpected,
		 "<6>MD5 Hash NOT expected but found (10.0.0.1, 1234)->(10.0.0.2, 80)\n"},
		{"wrong digest", true, md5_opts(bad, true), 1, TCPMD5Failure,
		 "<6>MD5 Hash failed for (10.0.0.1, 1234)->(10.0.0.2, 80)\n"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		if (r.key)
			ASSERT_EQ(set(record(PEER, "secret")), 0);
		Packet p(r.opts, data);
		int before[3] = {count(TCPMD5NotFound), count(TCPMD5Unexpected), count(TCPMD5Failure)};
		printk_log().clear();
		EXPECT_EQ(tcp_v4_inbound_md5_hash(sk, &p.skb), r.verdict);
		EXPECT_EQ(printk_log(), r.log);
		const enum linux_mib all[3] = {TCPMD5NotFound, TCPMD5Unexpected, TCPMD5Failure};
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(count(all[i]) - before[i], all[i] == r.counted ? 1 : 0) << i;
		EXPECT_EQ(p.th()->check, 0xbeef);
		if (r.key)
			ASSERT_EQ(set(record(PEER, "")), 0);
	}
	// A key for another peer is no key for this one.
	ASSERT_EQ(set(record(OTHER, "secret")), 0);
	Packet p(md5_opts(good, true), data);
	EXPECT_EQ(tcp_v4_inbound_md5_hash(sk, &p.skb), 1);
	// The messages that net_msg_warn gates go quiet; the drops still count.
	net_msg_warn = 0;
	printk_log().clear();
	EXPECT_EQ(tcp_v4_inbound_md5_hash(sk, &p.skb), 1);
	net_msg_warn = 1;
	EXPECT_EQ(printk_log(), "");
	EXPECT_EQ(count(TCPMD5Unexpected), 3);
}

// The mend: when the digest cannot be computed the segment is dropped and
// counted, even one whose signature is the sixteen zero bytes a failing
// digest used to produce.
TEST_F(TcpMd5, InboundDropsWhatCannotBeChecked)
{
	ASSERT_EQ(set(record(PEER, "secret")), 0);
	Packet zero(md5_opts(std::vector<u8>(16, 0), true), {'x'});
	struct tcp_md5sig_pool *mine = tcp_md5sig_pool[0];
	tcp_md5sig_pool[0] = nullptr;
	EXPECT_EQ(tcp_v4_inbound_md5_hash(sk, &zero.skb), 1);
	tcp_md5sig_pool[0] = mine;
	EXPECT_EQ(count(TCPMD5Failure), 1);
	// A paged segment that cannot be made linear is not checked either.
	Packet good(md5_opts(unhex("6d2a96baebb25d4a67daf522e875299f"), true),
		    {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
	EXPECT_EQ(tcp_v4_inbound_md5_hash(sk, &good.skb), 0);
	good.skb.paged_len = 1;
	EXPECT_EQ(tcp_v4_inbound_md5_hash(sk, &good.skb), 1);
	EXPECT_EQ(count(TCPMD5Failure), 2);
}

} // namespace
