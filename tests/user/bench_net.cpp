// Local-socket costs in guest time, beside the pipe round trips of
// bench_exec: round trips of 1 byte and of 64 KB between two processes
// over a stream socket pair (the 64 KB one also in bytes per instruction),
// of 1 byte over a datagram pair, and a descriptor passed over a socket
// pair and received (and closed again) by one process; routing
// netlink's answer to a link request for lo and a whole link dump; and
// fork+exit+wait with nobody listening and while a process-events
// listener is joined. argv[1] is
// the counter's rate in kHz.
#include "runtime/ulib.h"
#include <kavix/socket.h>
#include <kavix/netlink_abi.h>
#include <kavix/if_link.h>
#include <kavix/connector.h>
#include <kavix/cn_proc.h>

namespace {

// The child echoes every message it reads back to the parent; the
// cycles of the n round trips.
unsigned long long round_trips(const char *what, long type, long len, unsigned long n)
{
	static char msg[65536];
	int sv[2];
	if (usock(SYS_SOCKETPAIR, AF_UNIX, type, 0, (long)sv)) {
		uprintf("bench net %s: no socket pair\n", what);
		return 0;
	}
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_close, sv[0]);
		for (unsigned long i = 0; i < n; i++)
			if (!ufull(__NR_read, sv[1], msg, len) || !ufull(__NR_write, sv[1], msg, len))
				uexit(1);
		uexit(0);
	}
	sc(__NR_close, sv[1]);
	bench_settle_pair();
	unsigned long i = 0;
	unsigned long long t = urdtsc();
	for (; i < n; i++)
		if (!ufull(__NR_write, sv[0], msg, len) || !ufull(__NR_read, sv[0], msg, len))
			break;
	unsigned long long cycles = urdtsc() - t;
	if (i == n)
		bench_report(what, n, cycles);
	else
		uprintf("bench net %s: %lu of %lu round trips\n", what, i, n);
	sc(__NR_close, sv[0]);
	uwait(pid, nullptr);
	return i == n ? cycles : 0;
}

// One byte and one descriptor (a pipe's end) sent, received, and the
// received copy closed.
void pass_descriptor(unsigned long n)
{
	int sv[2], pipefd[2];
	if (usock(SYS_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (long)sv) || sc(__NR_pipe, (long)pipefd))
		return;
	char byte = 'x';
	struct iovec iov = {&byte, 1};
	alignas(4) unsigned char out[CMSG_SPACE(sizeof(int))], in[CMSG_SPACE(sizeof(int))];
	struct msghdr send = {}, recv = {};
	send.msg_iov = recv.msg_iov = &iov;
	send.msg_iovlen = recv.msg_iovlen = 1;
	send.msg_control = out;
	send.msg_controllen = sizeof(out);
	auto *c = (struct cmsghdr *)out;
	c->cmsg_len = CMSG_LEN(sizeof(int));
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	umemcpy(CMSG_DATA(c), &pipefd[0], sizeof(int));
	unsigned long i = 0;
	unsigned long long t = urdtsc();
	for (; i < n; i++) {
		recv.msg_control = in;
		recv.msg_controllen = sizeof(in);
		if (usock(SYS_SENDMSG, sv[0], (long)&send, 0) != 1 || usock(SYS_RECVMSG, sv[1], (long)&recv, 0) != 1)
			break;
		int got;
		umemcpy(&got, CMSG_DATA((struct cmsghdr *)in), sizeof(int));
		if (recv.msg_controllen < CMSG_LEN(sizeof(int)) || sc(__NR_close, got))
			break;
	}
	unsigned long long cycles = urdtsc() - t;
	if (i == n)
		bench_report("descriptor passed and received", n, cycles);
	else
		uprintf("bench net descriptor: %lu of %lu passed\n", i, n);
	sc(__NR_close, sv[0]);
	sc(__NR_close, sv[1]);
	sc(__NR_close, pipefd[0]);
	sc(__NR_close, pipefd[1]);
}

const struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};

struct link_req {
	struct nlmsghdr nlh;
	struct ifinfomsg ifm;
};

long nl_socket(int unit, u32 groups)
{
	long fd = usock(SYS_SOCKET, AF_NETLINK, SOCK_RAW, unit);
	struct sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
	if (fd >= 0 && usock(SYS_BIND, fd, (long)&a, sizeof(a))) {
		sc(__NR_close, fd);
		return -1;
	}
	return fd;
}

// One request and every reply message up to the one that ends it (the
// single reply of a get, the done message of a dump); false on an error.
bool link_exchange(long fd, struct link_req &r)
{
	static char buf[16384];
	if (usock(SYS_SENDTO, fd, (long)&r, sizeof(r), 0, (long)&kernel, sizeof(kernel)) != sizeof(r))
		return false;
	for (;;) {
		long n = usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0);
		if (n < (long)sizeof(struct nlmsghdr))
			return false;
		for (long off = 0; off + (long)sizeof(struct nlmsghdr) <= n;) {
			auto *nlh = (struct nlmsghdr *)(buf + off);
			if (nlh->nlmsg_len < sizeof(*nlh) || nlh->nlmsg_type == NLMSG_ERROR)
				return false;
			if (!(nlh->nlmsg_flags & NLM_F_MULTI) || nlh->nlmsg_type == NLMSG_DONE)
				return true;
			off += NLMSG_ALIGN(nlh->nlmsg_len);
		}
	}
}

void link_requests(const char *what, u16 flags, int index, unsigned long n)
{
	long fd = nl_socket(NETLINK_ROUTE, 0);
	if (fd < 0) {
		uprintf("bench net %s: no routing netlink socket\n", what);
		return;
	}
	struct link_req r = {};
	r.nlh = {sizeof(r), RTM_GETLINK, (u16)(NLM_F_REQUEST | flags), 1, 0};
	r.ifm.ifi_index = index;
	unsigned long i = 0;
	unsigned long long t = urdtsc();
	for (; i < n; i++)
		if (!link_exchange(fd, r))
			break;
	unsigned long long cycles = urdtsc() - t;
	if (i == n)
		bench_report(what, n, cycles);
	else
		uprintf("bench net %s: %lu of %lu answered\n", what, i, n);
	sc(__NR_close, fd);
}

int nothing(void *) { return 0; }

// The same lives unheard, for comparison: this program's own memory is
// what a fork copies.
void forks(unsigned long n)
{
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i++)
		run_child(nothing, nullptr);
	bench_report("fork+exit+wait, nobody listening", n, urdtsc() - t);
}

// Lives in batches the listener's queue holds (two events each), drained
// between batches outside the count.
void forks_heard(unsigned long n)
{
	const char *what = "fork+exit+wait, process-events listener";
	long fd = nl_socket(NETLINK_CONNECTOR, CN_IDX_PROC);
	struct {
		struct nlmsghdr nlh;
		struct cn_msg msg;
		u32 op;
	} req = {};
	req.nlh = {sizeof(req), NLMSG_DONE, 0, 1, 0};
	req.msg.id = {CN_IDX_PROC, CN_VAL_PROC};
	req.msg.len = 4;
	req.op = PROC_CN_MCAST_LISTEN;
	if (fd < 0 || usock(SYS_SENDTO, fd, (long)&req, sizeof(req), 0, (long)&kernel, sizeof(kernel)) != sizeof(req)) {
		uprintf("bench net %s: not listening\n", what);
		return;
	}
	static char buf[256];
	unsigned long long cycles = 0;
	// The connector takes the request on its own worker: its
	// acknowledgement says the listener counts, so the lives wait for it.
	unsigned long events = usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), 0, 0, 0) > 0 ? 1 : 0;
	constexpr unsigned long batch = 4;
	for (unsigned long done = 0; done < n; done += batch) {
		while (usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0) > 0)
			events++;
		unsigned long long t = urdtsc();
		for (unsigned long i = 0; i < batch; i++)
			run_child(nothing, nullptr);
		cycles += urdtsc() - t;
	}
	while (usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0) > 0)
		events++;
	// The acknowledgement, then a fork and an exit for each life.
	unsigned long lives = (n + batch - 1) / batch * batch;
	if (events == 2 * lives + 1)
		bench_report(what, lives, cycles);
	else
		uprintf("bench net %s: %lu events heard\n", what, events);
	req.op = PROC_CN_MCAST_IGNORE;
	(void)usock(SYS_SENDTO, fd, (long)&req, sizeof(req), 0, (long)&kernel, sizeof(kernel));
	sc(__NR_close, fd);
}

} // namespace

int test_main(int argc, char **argv)
{
	bench_start("net", argc, argv);
	round_trips("stream round trip 1 byte", SOCK_STREAM, 1, 5000);
	const unsigned long big = 200;
	unsigned long long cycles = round_trips("stream round trip 64KB", SOCK_STREAM, 65536, big);
	if (cycles)
		bench_bandwidth("stream round trip 64KB bandwidth", 2ULL * 65536 * big, cycles);
	round_trips("datagram round trip 1 byte", SOCK_DGRAM, 1, 5000);
	pass_descriptor(5000);
	link_requests("netlink link get lo", 0, 1, 5000);
	link_requests("netlink link dump", NLM_F_DUMP, 0, 1000);
	forks(5000);
	forks_heard(5000);
	return 0;
}
