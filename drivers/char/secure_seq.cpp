// Keyed hashes for network identifiers: initial sequence numbers, IP
// identification values and ephemeral-port starting points that an outsider
// cannot predict, computed from the connection's addresses and ports under a
// secret replaced every five minutes. Two key records alternate, so a
// reader that took the generation counter once uses one consistent secret
// while the other record is refilled.
#include <kavix/random.h>
#include <kavix/cryptohash.h>
#include <kavix/init.h>
#include <kavix/workqueue.h>
#include <kavix/ktime.h>
#include <kavix/jiffies.h>
#include <kavix/sched.h>
#include <kavix/mmzone.h>
#include <kavix/string.h>
#include <asm/page.h>
#include <asm/atomic.h>
#include <asm/msr.h>
#include <asm/cpufeature.h>

namespace {

constexpr u32 HASH_MASK = 0xffffff; // the hash's share of a sequence number
constexpr int COUNT_SHIFT = 24;     // the generation in the count's top byte
constexpr unsigned long REKEY_INTERVAL = 300 * HZ;

struct keydata {
	u32 count;
	u32 secret[12];
} ____cacheline_aligned;

struct keydata ip_keydata[2];
unsigned int ip_cnt;

DECLARE_DELAYED_WORK(rekey_work, rekey_seq_generator);

const struct keydata *get_keyptr(void)
{
	const struct keydata *k = &ip_keydata[ACCESS_ONCE(ip_cnt) & 1];
	smp_rmb();
	return k;
}

u64 real_ns(void) { return (u64)ktime_to_ns(ktime_get_real()); }

// The tuple's hash under the current key: state {saddr, daddr, ports,
// secret[11]}, input secret[0..7].
u32 tuple_hash(const struct keydata *k, u32 saddr, u32 daddr, u16 sport, u16 dport)
{
	u32 hash[4] = {saddr, daddr, ((u32)sport << 16) + dport, k->secret[11]};
	return half_md4_transform(hash, k->secret);
}

// The input of the IPv6 hashes: the source address, one word of the
// tuple, then the first seven secret words.
void v6_input(u32 out[12], const u32 saddr[4], u32 word, const struct keydata *k)
{
	memcpy(out, saddr, 16);
	out[4] = word;
	memcpy(&out[5], k->secret, 7 * sizeof(u32));
}

} // namespace

// Refills the record readers are not using, then switches them over; the
// record they leave is not written again until the rekey after next.
KAPI void rekey_seq_generator(struct work_struct *)
{
	struct keydata *k = &ip_keydata[1 ^ (ip_cnt & 1)];
	get_random_bytes(k->secret, sizeof(k->secret));
	k->count = (ip_cnt & 0xff) << COUNT_SHIFT;
	smp_wmb();
	ip_cnt++;
	schedule_delayed_work(&rekey_work, REKEY_INTERVAL);
}

KAPI u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
	const struct keydata *k = get_keyptr();
	u32 seq = tuple_hash(k, saddr, daddr, sport, dport) & HASH_MASK;
	seq += k->count;
	return seq + (u32)(real_ns() >> 6);
}

KAPI u32 secure_tcpv6_sequence_number(const u32 saddr[4], const u32 daddr[4], u16 sport, u16 dport)
{
	const struct keydata *k = get_keyptr();
	u32 in[12];
	v6_input(in, saddr, ((u32)sport << 16) + dport, k);
	u32 seq = twothirdsMD4Transform(daddr, in) & HASH_MASK;
	seq += k->count;
	return seq + (u32)real_ns();
}

KAPI u64 secure_dccp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
	const struct keydata *k = get_keyptr();
	u64 seq = tuple_hash(k, saddr, daddr, sport, dport) & HASH_MASK;
	seq |= (u64)k->count << 8;
	seq += real_ns();
	return seq & ((1ULL << 48) - 1);
}

KAPI u32 secure_ip_id(u32 daddr)
{
	const struct keydata *k = get_keyptr();
	u32 hash[4] = {daddr, k->secret[9], k->secret[10], k->secret[11]};
	return half_md4_transform(hash, k->secret);
}

KAPI u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport)
{
	const struct keydata *k = get_keyptr();
	u32 hash[4] = {saddr, daddr, dport ^ k->secret[10], k->secret[11]};
	return half_md4_transform(hash, k->secret);
}

KAPI u32 secure_ipv6_port_ephemeral(const u32 saddr[4], const u32 daddr[4], u16 dport)
{
	const struct keydata *k = get_keyptr();
	u32 in[12];
	v6_input(in, saddr, dport, k);
	return twothirdsMD4Transform(daddr, in);
}

KAPI unsigned int get_random_int(void) { return secure_ip_id((u32)(current->pid + jiffies)); }

// Four words at once for a new program (its C library's stack guard and
// pointer guard): the secret's hash of a count no two calls share, the
// pid and the cycle counter, so that two programs started in one tick
// still differ. The whole state is returned, not only the usual word.
KAPI void get_random_words(u32 out[4])
{
	static atomic_t calls;
	const struct keydata *k = get_keyptr();
	out[0] = (u32)atomic_inc_return(&calls) ^ k->secret[8];
	out[1] = (u32)current->pid ^ k->secret[9];
	u32 cycles = 0;
	if (cpu_has_tsc)
		rdtscl(cycles);
	out[2] = cycles ^ k->secret[10];
	out[3] = (u32)jiffies ^ k->secret[11];
	half_md4_transform(out, k->secret);
}

KAPI unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len)
{
	if (end <= start + len)
		return 0;
	unsigned long range = end - len - start;
	return PAGE_ALIGN(get_random_int() % range + start);
}

static int __init seqgen_init(void)
{
	rekey_seq_generator(nullptr);
	return 0;
}
late_initcall(seqgen_init);
