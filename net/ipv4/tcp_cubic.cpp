// CUBIC congestion control: outside slow start the window follows a cubic
// curve of the time since the last loss, centred on the window at that
// loss, bounded below by what standard TCP would reach. Integer arithmetic
// only: time in 1/1024 s, ratios in 1/1024.
#define MODULE_PARAM_PREFIX "tcp_cubic."
#include <net/tcp.h>
#include <kavix/module.h>
#include <kavix/init.h>
#include <asm/div64.h>

static int fast_convergence = 1;
static int max_increment = 16;
static int beta = 819;
static int initial_ssthresh;
static int bic_scale = 41;
static int tcp_friendliness = 1;
module_param(fast_convergence, int, 0644);
module_param(max_increment, int, 0644);
module_param(beta, int, 0444);
module_param(initial_ssthresh, int, 0644);
module_param(bic_scale, int, 0444);
module_param(tcp_friendliness, int, 0644);

static u32 cube_rtt_scale;
static u32 beta_scale;
static u64 cube_factor;

struct bictcp {
	u32 cnt;
	u32 last_max_cwnd;
	u32 loss_cwnd;
	u32 last_cwnd;
	u32 last_time;
	u32 bic_origin_point;
	u32 bic_K;
	u32 delay_min;
	u32 epoch_start;
	u32 ack_cnt;
	u32 tcp_cwnd;
	u32 delayed_ack;
};
static_assert(sizeof(struct bictcp) <= sizeof(((struct inet_connection_sock *)nullptr)->cong_priv));

#define ACK_RATIO_SHIFT 4

static void bictcp_reset(struct bictcp *ca)
{
	*ca = {};
	ca->delayed_ack = 2 << ACK_RATIO_SHIFT;
}

static void bictcp_init(struct sock *sk)
{
	bictcp_reset(static_cast<struct bictcp *>(inet_csk_ca(sk)));
	if (initial_ssthresh)
		tcp_sk(sk)->ssthresh = (u32)initial_ssthresh;
}

static inline int fls64_1(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }

extern "C" u32 cubic_root(u64 a)
{
	static constexpr u8 v[] = {
		0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
		157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
		200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
		231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
	};
	u32 b = (u32)fls64_1(a);
	if (b < 7)
		return ((u32)v[(u32)a] + 35) >> 6;
	b = ((b * 84) >> 8) - 1;
	u32 shift = (u32)(a >> (b * 3));
	u32 x = (((u32)v[shift] + 10) << b) >> 6;
	x = 2 * x + (u32)div64_64(a, (u64)x * (u64)(x - 1));
	x = (x * 341) >> 10;
	return x;
}

static void bictcp_update(struct bictcp *ca, u32 cwnd)
{
	u32 now = tcp_time_stamp();
	ca->ack_cnt++;
	if (ca->last_cwnd == cwnd && (s32)(now - ca->last_time) <= HZ / 32)
		return;
	ca->last_cwnd = cwnd;
	ca->last_time = now;

	if (ca->epoch_start == 0) {
		ca->epoch_start = now;
		ca->ack_cnt = 1;
		ca->tcp_cwnd = cwnd;
		if (ca->last_max_cwnd <= cwnd) {
			ca->bic_K = 0;
			ca->bic_origin_point = cwnd;
		} else {
			ca->bic_K = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
			ca->bic_origin_point = ca->last_max_cwnd;
		}
	}

	u64 t64 = (u64)(now + (ca->delay_min >> 3) - ca->epoch_start) << 10;
	do_div(t64, HZ);
	u32 t = (u32)t64;
	u64 offs = t < ca->bic_K ? ca->bic_K - t : t - ca->bic_K;
	u32 delta = (u32)((cube_rtt_scale * offs * offs * offs) >> 40);
	u32 target = t < ca->bic_K ? ca->bic_origin_point - delta : ca->bic_origin_point + delta;

	ca->cnt = target > cwnd ? cwnd / (target - cwnd) : 100 * cwnd;

	if (ca->delay_min > 0) {
		u32 min_cnt = (cwnd * HZ * 8) / (10 * (u32)max_increment * ca->delay_min);
		if (ca->cnt < min_cnt && t >= ca->bic_K)
			ca->cnt = min_cnt;
	}
	if (ca->loss_cwnd == 0)
		ca->cnt = 50; // no loss yet: grow steadily, not along a curve of nothing

	if (tcp_friendliness) {
		u32 delta_ack = (cwnd * beta_scale) >> 3;
		while (delta_ack && ca->ack_cnt > delta_ack) {
			ca->ack_cnt -= delta_ack;
			ca->tcp_cwnd++;
		}
		if (ca->tcp_cwnd > cwnd) {
			u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
			if (ca->cnt > max_cnt)
				ca->cnt = max_cnt;
		}
	}
	ca->cnt = (ca->cnt << ACK_RATIO_SHIFT) / ca->delayed_ack;
	if (ca->cnt == 0)
		ca->cnt = 1;
}

static void bictcp_cong_avoid(struct sock *sk, u32, u32 in_flight, int)
{
	struct tcp_sock *tp = tcp_sk(sk);
	auto *ca = static_cast<struct bictcp *>(inet_csk_ca(sk));
	if (!tcp_is_cwnd_limited(sk, in_flight))
		return;
	if (tp->cwnd <= tp->ssthresh) {
		tcp_slow_start(tp);
		return;
	}
	bictcp_update(ca, tp->cwnd);
	if (tp->cwnd_frac >= ca->cnt) {
		if (tp->cwnd < tp->cwnd_ceiling)
			tp->cwnd++;
		tp->cwnd_frac = 0;
	} else {
		tp->cwnd_frac++;
	}
}

static u32 bictcp_recalc_ssthresh(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	auto *ca = static_cast<struct bictcp *>(inet_csk_ca(sk));
	ca->epoch_start = 0;
	if (tp->cwnd < ca->last_max_cwnd && fast_convergence)
		ca->last_max_cwnd = (tp->cwnd * (1024 + (u32)beta)) / 2048;
	else
		ca->last_max_cwnd = tp->cwnd;
	ca->loss_cwnd = tp->cwnd;
	u32 t = (tp->cwnd * (u32)beta) >> 10;
	return t > 2 ? t : 2;
}

static u32 bictcp_undo_cwnd(struct sock *sk)
{
	const auto *ca = static_cast<const struct bictcp *>(inet_csk_ca(sk));
	u32 cwnd = tcp_sk(sk)->cwnd;
	return cwnd > ca->last_max_cwnd ? cwnd : ca->last_max_cwnd;
}

static void bictcp_state(struct sock *sk, u8 new_state)
{
	if (new_state == TCP_CA_Loss)
		bictcp_reset(static_cast<struct bictcp *>(inet_csk_ca(sk)));
}

static void bictcp_acked(struct sock *sk, u32 cnt, s32 rtt_us)
{
	auto *ca = static_cast<struct bictcp *>(inet_csk_ca(sk));
	if (inet_csk(sk)->cong_state == TCP_CA_Open) {
		cnt -= ca->delayed_ack >> ACK_RATIO_SHIFT;
		ca->delayed_ack += cnt;
	}
	if (rtt_us < 0)
		return;
	// Samples just after a loss are inflated by the queue that caused it.
	if ((s32)(tcp_time_stamp() - ca->epoch_start) < HZ)
		return;
	u32 delay = (u32)(rtt_us / 1000) * 8; // ticks of 1 ms, scaled by 8
	if (delay == 0)
		delay = 1;
	if (ca->delay_min == 0 || ca->delay_min > delay)
		ca->delay_min = delay;
}

static struct tcp_congestion_ops cubictcp = {
	.init = bictcp_init,
	.ssthresh = bictcp_recalc_ssthresh,
	.cong_avoid = bictcp_cong_avoid,
	.set_state = bictcp_state,
	.undo_cwnd = bictcp_undo_cwnd,
	.pkts_acked = bictcp_acked,
	.name = "cubic",
};

extern "C" int cubictcp_register(void)
{
	beta_scale = 8 * (1024 + (u32)beta) / 3 / (1024 - (u32)beta);
	cube_rtt_scale = (u32)bic_scale * 10;
	cube_factor = div64_64(1ULL << 40, (u64)bic_scale * 10);
	return tcp_register_congestion_control(&cubictcp);
}

extern "C" void cubictcp_unregister(void) { tcp_unregister_congestion_control(&cubictcp); }

static int cubictcp_init(void) { return cubictcp_register(); }
device_initcall(cubictcp_init);
