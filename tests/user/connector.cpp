// The connector and its process events from a user process: nothing
// while nobody listens; after the listen operation its acknowledgement,
// then a child's fork, id changes and exit as 32-byte records; an unknown
// operation answered with error 22; messages to nobody, too short, too
// long, or whose length disagrees with their header dropped without an
// answer;
// after the ignore operation silence again; and group 1 closed to a
// process without privileges.
#include "runtime/ulib.h"
#include <kavix/socket.h>
#include <kavix/time.h>
#include <kavix/netlink_abi.h>
#include <kavix/connector.h>
#include <kavix/cn_proc.h>

namespace {

constexpr int CAP_NET_ADMIN_ = 12, CAP_VE_ADMIN_ = 30;
const struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};

long cn_socket(u32 groups)
{
	long fd = usock(SYS_SOCKET, AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR);
	struct sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
	long err = usock(SYS_BIND, fd, (long)&a, sizeof(a));
	if (err)
		return err;
	struct timeval tv = {2, 0};
	usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof(tv));
	return fd;
}

struct cn_req {
	struct nlmsghdr nlh;
	struct cn_msg msg;
	u32 op;
};

long send_op(long fd, u32 op, u32 seq, u16 len = 4, u32 nl_len = sizeof(struct cn_req), struct cb_id id = {1, 1})
{
	struct cn_req r = {};
	r.nlh = {nl_len, NLMSG_DONE, 0, seq, 0};
	r.msg.id = id;
	r.msg.seq = seq;
	r.msg.ack = 40;
	r.msg.len = len;
	r.op = op;
	return usock(SYS_SENDTO, fd, (long)&r, nl_len, 0, (long)&kernel, sizeof(kernel));
}

struct cn_reply {
	struct nlmsghdr nlh;
	struct cn_msg msg;
	struct proc_event ev;
} __attribute__((packed));
static_assert(sizeof(struct cn_reply) == 68);

struct cn_reply reply;

// The next process-event message, within the receive time-out.
bool next(long fd)
{
	long n = usock(SYS_RECVFROM, fd, (long)&reply, sizeof(reply), 0, 0, 0);
	return n == (long)sizeof(reply) && reply.nlh.nlmsg_type == NLMSG_DONE && reply.nlh.nlmsg_len == 68 &&
	       reply.msg.id.idx == CN_IDX_PROC && reply.msg.id.val == CN_VAL_PROC && reply.msg.len == 32;
}

// The next event of that kind about pid, skipping other tasks' events.
bool next_about(long fd, u32 what, long pid)
{
	for (int i = 0; i < 32; i++) {
		if (!next(fd))
			return false;
		if (reply.ev.what != what)
			continue;
		s32 about = what == PROC_EVENT_FORK ? reply.ev.event_data.fork.child_pid : reply.ev.event_data.id.process_pid;
		if (about == pid)
			return true;
	}
	return false;
}

bool is_ack(u32 seq, u32 err)
{
	return reply.ev.what == PROC_EVENT_NONE && reply.ev.cpu == 0xffffffff && reply.msg.seq == seq &&
	       reply.msg.ack == 41 && reply.ev.event_data.ack.err == err;
}

int child_ids(void *)
{
	sc(__NR_setgid32, 0);
	sc(__NR_setuid32, 0);
	return 5;
}

int unprivileged(void *)
{
	drop_capability(CAP_NET_ADMIN_);
	drop_capability(CAP_VE_ADMIN_);
	return cn_socket(CN_IDX_PROC) == -EPERM ? 0 : 1;
}

} // namespace

int test_main(int, char **)
{
	group("process events");
	long fd = cn_socket(CN_IDX_PROC);
	CHECK(fd >= 0);
	long me = sc(__NR_getpid);
	long child = spawn_child(child_ids, nullptr);
	CHECK_EQ(child_exit_code(child), 5);
	CHECK_EQ(usock(SYS_RECVFROM, fd, (long)&reply, sizeof(reply), MSG_DONTWAIT, 0, 0), -EAGAIN);

	CHECK_EQ(send_op(fd, PROC_CN_MCAST_LISTEN, 7), (long)sizeof(struct cn_req));
	CHECK(next(fd) && is_ack(7, 0));
	child = spawn_child(child_ids, nullptr);
	CHECK_EQ(child_exit_code(child), 5);
	CHECK(next_about(fd, PROC_EVENT_FORK, child));
	CHECK(reply.ev.event_data.fork.parent_pid == me && reply.ev.event_data.fork.parent_tgid == me &&
	      reply.ev.event_data.fork.child_tgid == child);
	CHECK(next_about(fd, PROC_EVENT_GID, child));
	CHECK(reply.ev.event_data.id.r == 0 && reply.ev.event_data.id.e == 0);
	CHECK(next_about(fd, PROC_EVENT_UID, child));
	CHECK(next_about(fd, PROC_EVENT_EXIT, child));
	CHECK(reply.ev.event_data.exit.process_tgid == child && reply.ev.event_data.exit.exit_code == 5u << 8 &&
	      reply.ev.event_data.exit.exit_signal == 17);

	group("bad messages");
	// Dropped without an answer: to an identifier nobody registered, a
	// length beyond the message, a netlink length short of the header, a
	// data length other than one word, a message longer than the connector
	// takes. The answer to the unknown
	// operation that follows must be the next message.
	CHECK_EQ(send_op(fd, 3, 8, 4, sizeof(struct cn_req), {99, 99}), (long)sizeof(struct cn_req));
	CHECK_EQ(send_op(fd, 3, 9, 200), (long)sizeof(struct cn_req));
	CHECK_EQ(send_op(fd, 3, 10, 4, 20), 20);
	CHECK_EQ(send_op(fd, 3, 11, 2), (long)sizeof(struct cn_req));
	// Beyond the connector's 16384 bytes, with a header that is sound.
	static union {
		struct cn_req r;
		u8 bytes[16392];
	} big;
	big.r.nlh = {sizeof(big), NLMSG_DONE, 0, 30, 0};
	big.r.msg = {{1, 1}, 30, 40, 4, 0};
	big.r.op = 3;
	CHECK_EQ(usock(SYS_SENDTO, fd, (long)&big, sizeof(big), 0, (long)&kernel, sizeof(kernel)), (long)sizeof(big));
	CHECK_EQ(send_op(fd, 3, 12), (long)sizeof(struct cn_req));
	CHECK(next(fd) && is_ack(12, 22));

	group("ignore");
	CHECK_EQ(send_op(fd, PROC_CN_MCAST_IGNORE, 13), (long)sizeof(struct cn_req));
	usleep_ms(100); // the operation runs on the connector's workqueue
	child = spawn_child(child_ids, nullptr);
	CHECK_EQ(child_exit_code(child), 5);
	CHECK_EQ(usock(SYS_RECVFROM, fd, (long)&reply, sizeof(reply), MSG_DONTWAIT, 0, 0), -EAGAIN);
	sc(__NR_close, fd);

	group("rights");
	int st = run_child(unprivileged, nullptr);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	return 0;
}
