// The connector's registry from the init thread: identifiers taken once,
// sends to nobody, messages handed to their callback on the connector's
// workqueue (two in a row, each carried), and requests to hear of
// callbacks coming and going: served for identifiers in their ranges,
// ignored when their length disagrees, withdrawn with group 0.
#include <kavix/selftest.h>
#include <kavix/connector.h>
#include <kavix/net.h>
#include <kavix/sched.h>
#include <kavix/timer.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <asm/uaccess.h>
#include <net/netlink.h>
#include <net/sock.h>
#include "nl_socket.h"

namespace {

constexpr u32 NOTIFY_GROUP = 5;
const struct cb_id own_id = {0xffffffff, 0xffffffff};

// A message to the connector: id, then len bytes of data.
long cn_send(struct socket *sock, struct cb_id id, const void *data, u16 len)
{
	static u8 buf[256];
	auto *nlh = (struct nlmsghdr *)buf;
	auto *msg = (struct cn_msg *)nlmsg_data(nlh);
	*nlh = {(u32)NLMSG_LENGTH(sizeof(*msg) + len), NLMSG_DONE, 0, 1, 0};
	*msg = {id, 1, 0, len, 0};
	memcpy(cn_msg_data(msg), data, len);
	struct sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
	struct msghdr m = {};
	m.msg_name = &a;
	m.msg_namelen = sizeof(a);
	struct kvec v = {buf, nlh->nlmsg_len};
	long n = kernel_sendmsg(sock, &m, &v, 1, v.iov_len);
	msleep(50); // the callback runs on the connector's workqueue
	return n;
}

// The identifier and ack of the next notification, or false for none.
bool notified(struct socket *sock, struct cb_id *id, u32 *ack)
{
	u8 buf[128];
	struct msghdr m = {};
	struct kvec v = {buf, sizeof(buf)};
	long n = kernel_recvmsg(sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT);
	if (n != NLMSG_LENGTH(sizeof(struct cn_msg)))
		return false;
	auto *msg = (struct cn_msg *)nlmsg_data((struct nlmsghdr *)buf);
	*id = msg->id;
	*ack = msg->ack;
	return msg->len == 0;
}

int calls;
u32 last_word;
struct task_struct *caller;

void kt_callback(void *data)
{
	auto *msg = (struct cn_msg *)data;
	calls++;
	caller = current;
	if (msg->len == 4)
		memcpy(&last_word, cn_msg_data(msg), 4);
}

// A control request over one idx and one val range.
struct ctl {
	struct cn_ctl_msg hdr;
	struct cn_notify_req idx, val;
};

} // namespace

KSELFTEST_THREADS(connector)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	struct socket *watcher = nl_user_socket(NETLINK_CONNECTOR, SOCK_DGRAM, 1u << (NOTIFY_GROUP - 1));
	KT_EXPECT(watcher != nullptr);
	if (!watcher) {
		set_fs(old_fs);
		return;
	}
	struct cb_id in = {105, 2}, out = {111, 2};
	// Sends to nobody.
	struct cn_msg m = {in, 0, 0, 0, 0};
	KT_EXPECT_EQ(cn_netlink_send(&m, 0, GFP_KERNEL), -ENODEV);
	KT_EXPECT_EQ(cn_netlink_send(&m, 77, GFP_KERNEL), -ESRCH);

	// A request to hear of idx 100..109 with val 0..4; one whose length
	// disagrees with its counts is ignored.
	struct ctl req = {{1, 1, NOTIFY_GROUP, 16}, {100, 10}, {0, 5}};
	struct ctl bad = req;
	bad.hdr.len = 8;
	KT_EXPECT_EQ(cn_send(watcher, own_id, &bad, sizeof(bad)), (long)NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(bad)));
	KT_EXPECT_EQ(cn_send(watcher, own_id, &req, sizeof(req)), (long)NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(req)));

	KT_EXPECT_EQ(cn_add_callback(&in, "kt_in", kt_callback), 0);
	KT_EXPECT_EQ(cn_add_callback(&in, "kt_again", kt_callback), -EINVAL);
	KT_EXPECT_EQ(cn_add_callback(&out, "kt_out", kt_callback), 0);
	struct cb_id id = {};
	u32 ack = 9;
	KT_EXPECT(notified(watcher, &id, &ack) && id.idx == 105 && id.val == 2 && ack == 0);
	KT_EXPECT(!notified(watcher, &id, &ack)); // not for 111, once for 105

	// Messages reach the callback on the workqueue, two in a row too.
	u32 word = 0x1234;
	KT_EXPECT(cn_send(watcher, in, &word, 4) > 0);
	word = 0x5678;
	KT_EXPECT(cn_send(watcher, in, &word, 4) > 0);
	KT_EXPECT_EQ(calls, 2);
	KT_EXPECT_EQ(last_word, 0x5678u);
	KT_EXPECT(caller && caller != current);
	struct cb_id nobody = {106, 2};
	KT_EXPECT(cn_send(watcher, nobody, &word, 4) > 0);
	KT_EXPECT_EQ(calls, 2);

	// The group of a registered identifier is its idx; with no one on it
	// nothing is sent.
	m.id = in;
	KT_EXPECT_EQ(cn_netlink_send(&m, 0, GFP_KERNEL), -ESRCH);

	cn_del_callback(&in);
	KT_EXPECT(notified(watcher, &id, &ack) && id.idx == 105 && ack == 1);
	// Withdrawn: the next coming and going is not told.
	req.hdr.group = 0;
	KT_EXPECT(cn_send(watcher, own_id, &req, sizeof(req)) > 0);
	KT_EXPECT_EQ(cn_add_callback(&in, "kt_in", kt_callback), 0);
	cn_del_callback(&in);
	cn_del_callback(&out);
	KT_EXPECT(!notified(watcher, &id, &ack));
	sock_release(watcher);
	set_fs(old_fs);
}
