// Local-socket costs in guest time, beside the pipe round trips of
// bench_exec: round trips of 1 byte and of 64 KB between two processes
// over a stream socket pair (the 64 KB one also in bytes per instruction),
// of 1 byte over a datagram pair, and a descriptor passed over a socket
// pair and received (and closed again) by one process. argv[1] is the
// counter's rate in kHz.
#include "runtime/ulib.h"
#include <kavix/socket.h>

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
	return 0;
}
