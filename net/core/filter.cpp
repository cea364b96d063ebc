// Socket filters: the checker that admits a classic packet-filter program
// (every jump forward and inside it, a return at its end, no constant
// division by zero), the interpreter receive paths run under the
// bottom-half RCU read lock, and attaching and detaching a program with its
// memory charged to the socket's option memory.
#include <kavix/filter.h>
#include <kavix/skbuff.h>
#include <kavix/netdevice.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/bottom_half.h>
#include <asm/uaccess.h>
#include <asm/bug.h>
#include <net/sock.h>

namespace {

// The instruction set, by code.
enum : u16 {
	// The codes are built from bit fields that later code tests directly: the low three bits give
	// the class, and for packet loads the bits 0x18 give the width. LD_H_ABS is 0x28, so its width
	// bits are 8, a halfword.
	LD_IMM = 0, LDX_IMM = 1, ST = 2, STX = 3, LD_MEM = 96, LDX_MEM = 97,
	LD_W_ABS = 32, LD_H_ABS = 40, LD_B_ABS = 48, LD_W_IND = 64, LD_H_IND = 72, LD_B_IND = 80,
	LD_W_LEN = 128, LDX_W_LEN = 129, LDX_B_MSH = 177,
	ADD_K = 4, ADD_X = 12, SUB_K = 20, SUB_X = 28, MUL_K = 36, MUL_X = 44, DIV_K = 52, DIV_X = 60,
	OR_K = 68, OR_X = 76, AND_K = 84, AND_X = 92, LSH_K = 100, LSH_X = 108, RSH_K = 116, RSH_X = 124,
	NEG = 132,
	JA = 5, JEQ_K = 21, JEQ_X = 29, JGT_K = 37, JGT_X = 45, JGE_K = 53, JGE_X = 61, JSET_K = 69, JSET_X = 77,
	RET_K = 6, RET_A = 22, TAX = 7, TXA = 135,
};

// A code listed here must also have a case in sk_run_filter, or an admitted program would end in
// its warning branch.
constexpr u16 valid_codes[] = {
	LD_IMM, LDX_IMM, ST, STX, LD_MEM, LDX_MEM, LD_W_ABS, LD_H_ABS, LD_B_ABS, LD_W_IND, LD_H_IND, LD_B_IND,
	LD_W_LEN, LDX_W_LEN, LDX_B_MSH, ADD_K, ADD_X, SUB_K, SUB_X, MUL_K, MUL_X, DIV_K, DIV_X, OR_K, OR_X,
	AND_K, AND_X, LSH_K, LSH_X, RSH_K, RSH_X, NEG, JA, JEQ_K, JEQ_X, JGT_K, JGT_X, JGE_K, JGE_X, JSET_K,
	JSET_X, RET_K, RET_A, TAX, TXA,
};

constexpr bool is_valid(u16 code)
{
	for (u16 c : valid_codes)
		if (c == code)
			return true;
	return false;
}

constexpr bool is_cond_jump(u16 code)
{
	return code == JEQ_K || code == JEQ_X || code == JGT_K || code == JGT_X || code == JGE_K || code == JGE_X ||
	       code == JSET_K || code == JSET_X;
}

// size bytes of the packet at offset k, in network byte order; false when
// they lie outside it.
bool load(const struct sk_buff *skb, int k, unsigned int size, u32 *out)
{
	u8 buf[4];
	const u8 *p = nullptr;
	if (k >= 0) {
		// As k is not negative, the unsigned sum cannot wrap. Bytes in the linear part are read in
		// place; those reaching into fragments are gathered into buf.
		if ((unsigned int)k + size <= skb_headlen(skb))
			p = skb->data + k;
		else if (!skb_copy_bits(skb, k, buf, (int)size))
			p = buf;
	} else if (k < SKF_AD_OFF && k >= SKF_LL_OFF) {
		// Large negative offsets address the headers: SKF_NET_OFF + 9 is byte 9 of the network
		// header, SKF_LL_OFF + 0 the first byte of the link header.
		const unsigned char *base = k >= SKF_NET_OFF ? skb->network_header : skb->link_header;
		int off = k - (k >= SKF_NET_OFF ? SKF_NET_OFF : SKF_LL_OFF);
		uintptr_t at = (uintptr_t)base + (uintptr_t)off;
		// The link header may lie before skb->data, so the lower bound is the start of the buffer.
		// Only linear bytes are reachable this way.
		if (base && at >= (uintptr_t)skb->head && at + size <= (uintptr_t)skb->tail)
			p = (const u8 *)at;
	}
	if (!p)
		return false;
	u32 v = 0;
	// Builds the value from the most significant byte down, whatever the processor's byte order:
	// bytes 08 00 give 0x0800.
	for (unsigned int i = 0; i < size; i++)
		v = v << 8 | p[i];
	*out = v;
	return true;
}

// The values at the ancillary offsets; false at any other.
bool load_ancillary(const struct sk_buff *skb, int k, u32 *out)
{
	switch (k - SKF_AD_OFF) {
	case SKF_AD_PROTOCOL:
		*out = ntohs(skb->protocol);
		return true;
	case SKF_AD_PKTTYPE:
		*out = skb->packet_kind;
		return true;
	case SKF_AD_IFINDEX:
		// A packet without a device makes the load fail, which ends the program with 0.
		if (!skb->dev)
			return false;
		*out = (u32)skb->dev->ifindex;
		return true;
	}
	return false;
}

} // namespace

// Runs a program that sk_chk_filter has admitted and returns its verdict: the number of bytes to
// keep, 0 meaning drop. The checks on jumps and constant divisors are not repeated here.
KAPI unsigned int sk_run_filter(const struct sk_buff *skb, const struct sock_filter *filter, int flen)
{
	// Scratch memory starts at zero, so a program that reads a slot it never wrote does not see
	// old stack contents.
	u32 A = 0, X = 0, mem[BPF_MEMWORDS] = {};
	// The increment also follows a jump, so distances count from the next instruction: a jump of 0
	// at pc 4 continues at 5.
	for (int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];
		u32 k = f->k, tmp;
		switch (f->code) {
		case LD_IMM: A = k; break;
		case LDX_IMM: X = k; break;
		case ST: mem[k & 15] = A; break;
		case STX: mem[k & 15] = X; break;
		case LD_MEM: A = mem[k & 15]; break;
		case LDX_MEM: X = mem[k & 15]; break;
		case LD_W_ABS:
		case LD_H_ABS:
		case LD_B_ABS:
		case LD_W_IND:
		case LD_H_IND:
		case LD_B_IND: {
			bool ind = f->code >= LD_W_IND;
			unsigned int size = (f->code & 0x18) == 0 ? 4 : (f->code & 0x18) == 8 ? 2 : 1;
			// X + k wraps at 32 bits and is then read as signed, so a sum of 0x80000000 or more
			// becomes a negative offset and is looked up among the headers and ancillary values.
			int off = (int)(ind ? X + k : k);
			// The packet is tried first, the ancillary offsets second. If neither has the value,
			// the program ends with 0 and the packet is refused.
			if (load(skb, off, size, &tmp))
				A = tmp;
			else if (load_ancillary(skb, off, &tmp))
				A = tmp;
			else
				return 0;
			break;
		}
		case LD_W_LEN: A = skb->len; break;
		case LDX_W_LEN: X = skb->len; break;
		case LDX_B_MSH:
			if (!load(skb, (int)k, 1, &tmp))
				return 0;
			// Turns the first byte of an IPv4 header into the header's length: 0x45 gives 5 << 2,
			// that is 20 bytes.
			X = (tmp & 0xf) << 2;
			break;
		case ADD_K: A += k; break;
		case ADD_X: A += X; break;
		case SUB_K: A -= k; break;
		case SUB_X: A -= X; break;
		case MUL_K: A *= k; break;
		case MUL_X: A *= X; break;
		case DIV_K: A /= k; break; // the checker refuses k == 0
		case DIV_X:
			// X is known only at run time, so the checker cannot rule out zero; the program then
			// ends with 0.
			if (!X)
				return 0;
			A /= X;
			break;
		case OR_K: A |= k; break;
		case OR_X: A |= X; break;
		case AND_K: A &= k; break;
		case AND_X: A &= X; break;
		// Shifting a 32-bit value by 32 or more is undefined in C++, so the count is masked: a
		// count of 33 shifts by 1.
		case LSH_K: A <<= (k & 31); break;
		case LSH_X: A <<= (X & 31); break;
		case RSH_K: A >>= (k & 31); break;
		case RSH_X: A >>= (X & 31); break;
		case NEG: A = -A; break;
		case JA: pc += (int)k; break;
		case JEQ_K: pc += A == k ? f->jt : f->jf; break;
		case JEQ_X: pc += A == X ? f->jt : f->jf; break;
		case JGT_K: pc += A > k ? f->jt : f->jf; break;
		case JGT_X: pc += A > X ? f->jt : f->jf; break;
		case JGE_K: pc += A >= k ? f->jt : f->jf; break;
		case JGE_X: pc += A >= X ? f->jt : f->jf; break;
		case JSET_K: pc += (A & k) ? f->jt : f->jf; break;
		case JSET_X: pc += (A & X) ? f->jt : f->jf; break;
		case RET_K: return k;
		case RET_A: return A;
		case TAX: X = A; break;
		case TXA: A = X; break;
		default:
			WARN_ON(1);
			return 0;
		}
	}
	return 0;
}

// Checks each instruction once, reachable or not. With jumps only forward and a return in the last
// place, an admitted program ends after at most flen steps.
KAPI int sk_chk_filter(const struct sock_filter *filter, int flen)
{
	if (flen == 0 || flen > BPF_MAXINSNS)
		return -EINVAL;
	for (int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];
		if (!is_valid(f->code))
			return -EINVAL;
		switch (f->code) {
		case DIV_K:
			if (f->k == 0)
				return -EINVAL;
			break;
		case ST:
		case STX:
		case LD_MEM:
		case LDX_MEM:
			if (f->k >= BPF_MEMWORDS)
				return -EINVAL;
			break;
		case JA:
			// The target pc + 1 + k must stay below flen. With flen 5 at pc 2 the limit is 2, so k
			// may be 0 or 1, landing on 3 or 4. Comparing this way round avoids overflow with a
			// huge k.
			if (f->k >= (unsigned int)(flen - pc - 1))
				return -EINVAL;
			break;
		default:
			if (is_cond_jump(f->code) && (pc + f->jt + 1 >= flen || pc + f->jf + 1 >= flen))
				return -EINVAL;
			break;
		}
	}
	// The class bits cover both returns: RET_K is 6 and RET_A is 22, and both leave 6.
	return (filter[flen - 1].code & 7) == RET_K ? 0 : -EINVAL;
}

KAPI void sk_filter_put(struct sk_filter *fp)
{
	if (atomic_dec_and_test(&fp->refcnt))
		kfree(fp);
}

static void sk_filter_rcu_release(struct rcu_head *rcu) { sk_filter_put(container_of(rcu, struct sk_filter, rcu)); }

// Takes the program's memory off the socket's account at once, while the free waits for a
// bottom-half grace period, the kind that matches the reader's lock in sk_filter_skb.
KAPI void sk_filter_release(struct sock *sk, struct sk_filter *fp)
{
	atomic_sub((int)sk_filter_len(fp), &sk->sk_optmem_alloc);
	call_rcu_bh(&fp->rcu, sk_filter_rcu_release);
}

KAPI int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk)
{
	if (!fprog->filter)
		return -EINVAL;
	unsigned int fsize = sizeof(struct sock_filter) * fprog->len;
	// Charged against the socket's option memory, so the call can fail on the socket's limit as
	// well. The error paths must give back exactly the same size.
	struct sk_filter *fp = (struct sk_filter *)sock_kmalloc(sk, (int)(fsize + sizeof(*fp)), GFP_KERNEL);
	if (!fp)
		return -ENOMEM;
	// The program is checked in the kernel's copy, so later changes to the user's memory have no
	// effect.
	if (copy_from_user(fp->insns, fprog->filter, fsize)) {
		sock_kfree_s(sk, fp, (int)(fsize + sizeof(*fp)));
		return -EFAULT;
	}
	atomic_set(&fp->refcnt, 1);
	fp->len = fprog->len;
	int err = sk_chk_filter(fp->insns, (int)fp->len);
	if (err) {
		sock_kfree_s(sk, fp, (int)(fsize + sizeof(*fp)));
		return err;
	}
	local_bh_disable();
	struct sk_filter *old = sk->sk_filter_prog;
	// Published only after length and checks are complete; a packet arriving now runs either the
	// old program or the new one, never a mixture.
	rcu_assign_pointer(sk->sk_filter_prog, fp);
	local_bh_enable();
	if (old)
		sk_filter_release(sk, old);
	return 0;
}

KAPI int sk_detach_filter(struct sock *sk)
{
	local_bh_disable();
	struct sk_filter *filter = sk->sk_filter_prog;
	if (filter)
		rcu_assign_pointer(sk->sk_filter_prog, (struct sk_filter *)nullptr);
	local_bh_enable();
	if (!filter)
		return -ENOENT;
	sk_filter_release(sk, filter);
	return 0;
}

KAPI int sk_filter_skb(struct sock *sk, struct sk_buff *skb)
{
	int err = 0;
	rcu_read_lock_bh();
	struct sk_filter *filter = rcu_dereference(sk->sk_filter_prog);
	if (filter) {
		unsigned int pkt_len = sk_run_filter(skb, filter->insns, (int)filter->len);
		// The verdict is a length: 96 cuts a 1500-byte packet to 96 bytes, a value at or above the
		// packet's length leaves it whole, and 0 gives -EPERM.
		err = pkt_len ? pskb_trim(skb, pkt_len) : -EPERM;
	}
	rcu_read_unlock_bh();
	return err;
}
