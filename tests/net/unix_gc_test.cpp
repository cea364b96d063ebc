// The collector of local sockets as rows of graphs: sockets, the files
// each message carries and on whose queue it waits, the descriptors the
// test keeps; a collection frees exactly the sockets that only in-flight
// messages keep alive, and leaves the counts of the rest as they were.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "fake_slab.h"
#include "hosted.h"
#include "net_fakes.h"
#include <net/af_unix.h>
#include <net/scm.h>
#include <kavix/fs.h>
#include <kavix/net.h>
#include <kavix/skbuff.h>
#include <kavix/slab.h>
#include <kavix/string.h>

namespace {
const struct proto_ops unix_ops = {PF_UNIX};

// A socket of the graph: its sock, socket and file (embryos have none).
struct node {
	struct unix_sock *u;
	struct socket sock;
	struct file file;
	bool embryo, released;
};
std::vector<node *> nodes;

node *node_of_file(struct file *f)
{
	for (node *n : nodes)
		if (&n->file == f)
			return n;
	return nullptr;
}

// The last reference gone: the socket frees its queue, and a listener
// its embryos with theirs.
void release(node *n)
{
	n->released = true;
	struct sk_buff *skb;
	while ((skb = skb_dequeue(&n->u->sk_receive_queue))) {
		if (n->u->sk_state == TCP_LISTEN) {
			for (node *e : nodes)
				if (e->u == unix_sk(skb->owner_sock))
					release(e);
		}
		kfree_skb(skb);
	}
}
} // namespace

extern "C" {
struct socket *sock_from_file(struct file *file, int *err)
{
	return (struct socket *)file->private_data;
}
void fput(struct file *file)
{
	if (atomic_dec_and_test(&file->f_count))
		release(node_of_file(file));
}
void __scm_destroy(struct control_cookie *scm)
{
	struct passed_file_list *fpl = scm->fp;
	scm->fp = nullptr;
	for (int i = fpl->count - 1; i >= 0; i--)
		fput(fpl->fp[i]);
	kfree(fpl);
}
}

namespace {

// A graph: n sockets named a, b, c...; "xy" sends x's file over y (a
// message on y's queue); "L" makes a listener of a socket, "Ex" an embryo
// queued on listener x; open names the sockets whose descriptor the test
// keeps; garbage names those a collection frees.
struct graph_row {
	const char *what;
	int n;
	std::vector<std::string> make;
	std::string open, garbage;
};

struct UnixGc : ::testing::Test {
	long slab_before = 0;
	void SetUp() override
	{
		netfake::skb_caches();
		slab_before = fakeslab::live();
	}

	node *add(bool embryo)
	{
		auto *n = new node();
		n->u = (struct unix_sock *)kzalloc(sizeof(struct unix_sock), GFP_KERNEL);
		skb_queue_head_init(&n->u->sk_receive_queue);
		INIT_LIST_HEAD(&n->u->gc_link);
		n->embryo = embryo;
		if (!embryo) {
			n->sock.ops = &unix_ops;
			n->sock.sk = n->u;
			n->sock.file = &n->file;
			n->file.private_data = &n->sock;
			atomic_set(&n->file.f_count, 1);
			n->u->sk_socket = &n->sock;
		}
		nodes.push_back(n);
		return n;
	}

	// x's file travels on a message queued on y.
	void send(node *x, node *y)
	{
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		auto *fpl = (struct passed_file_list *)kmalloc(sizeof(struct passed_file_list), GFP_KERNEL);
		fpl->count = 1;
		fpl->fp[0] = &x->file;
		get_file(&x->file);
		struct control_cookie scm = {};
		scm.fp = fpl;
		unix_attach_fds(&scm, skb);
		skb_queue_tail(&y->u->sk_receive_queue, skb);
	}

	void embryo(node *e, node *listener)
	{
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		skb->owner_sock = e->u;
		skb_queue_tail(&listener->u->sk_receive_queue, skb);
	}

	// Closes what is still open, collects the rest and frees the nodes.
	void TearDown() override
	{
		for (node *n : nodes)
			if (!n->embryo && !n->released)
				fput(&n->file);
		unix_gc();
		EXPECT_EQ(atomic_read(&unix_tot_inflight), 0);
		for (node *n : nodes) {
			EXPECT_TRUE(n->released) << "a socket outlived its last descriptor";
			kfree(n->u);
			delete n;
		}
		nodes.clear();
		EXPECT_EQ(fakeslab::live(), slab_before) << "objects leaked";
	}
};

const graph_row graphs[] = {
	{"a socket sent over itself", 1, {"aa"}, "", "a"},
	{"two sockets sent over each other", 2, {"ab", "ba"}, "", "ab"},
	{"two pairs sent over each other", 4, {"ab", "ba", "cd", "dc", "ac", "bd"}, "", "abcd"},
	{"a cycle with a descriptor still open", 2, {"ab", "ba"}, "a", ""},
	{"a chain in flight on a live socket", 3, {"ab", "bc"}, "c", ""},
	{"a cycle reached from a live socket", 3, {"ab", "ba", "ac"}, "c", ""},
	{"a live cycle beside a dead one", 4, {"ab", "ba", "cd", "dc"}, "a", "cd"},
	{"a listener on its embryo's queue", 2, {"L", "Eba", "ab"}, "", "ab"},
	{"an embryo's message keeps a socket alive", 3, {"L", "Eba", "cb"}, "a", ""},
	{"a dead cycle carrying a socket a live one carries", 3, {"aa", "ba", "bc"}, "c", "a"},
};

TEST_F(UnixGc, CollectsWhatOnlyFlightKeeps)
{
	for (const graph_row &g : graphs) {
		SCOPED_TRACE(g.what);
		std::vector<node *> sock;
		for (int i = 0; i < g.n; i++)
			sock.push_back(nullptr);
		// Embryos first, so each is known before it is queued.
		for (const std::string &m : g.make)
			if (m[0] == 'E')
				sock[m[1] - 'a'] = add(true);
		for (int i = 0; i < g.n; i++)
			if (!sock[i])
				sock[i] = add(false);
		for (const std::string &m : g.make) {
			if (m == "L")
				sock[0]->u->sk_state = TCP_LISTEN;
			else if (m[0] == 'E')
				embryo(sock[m[1] - 'a'], sock[m[2] - 'a']);
			else
				send(sock[m[0] - 'a'], sock[m[1] - 'a']);
		}
		int inflight_before = atomic_read(&unix_tot_inflight);
		for (int i = 0; i < g.n; i++)
			if (!sock[i]->embryo && g.open.find((char)('a' + i)) == std::string::npos)
				fput(&sock[i]->file);
		ASSERT_EQ(atomic_read(&unix_tot_inflight), inflight_before) << "closing a descriptor freed a message";

		unix_gc();
		auto garbage = [&](char c) { return g.garbage.find(c) != std::string::npos; };
		int survivors_flight = 0;
		for (int i = 0; i < g.n; i++) {
			char name = (char)('a' + i);
			EXPECT_EQ(sock[i]->released, garbage(name)) << "socket " << name;
			if (garbage(name))
				continue;
			// A survivor is in flight on every message the survivors still queue.
			int carried = 0;
			for (const std::string &m : g.make)
				if (m[0] == name && !garbage(m[1]))
					carried++;
			EXPECT_EQ(atomic_read(&sock[i]->u->inflight), carried) << "socket " << name;
			EXPECT_FALSE(sock[i]->u->gc_candidate) << "socket " << name;
			survivors_flight += carried;
		}
		EXPECT_EQ(atomic_read(&unix_tot_inflight), survivors_flight);
		TearDown();
		SetUp();
	}
}

// A peek gives its caller descriptors for the files a message carries. A
// collection already running may have taken one of them for a socket that
// only flight keeps; that socket must not gain a reference before the
// collection is over. The test holds the candidate's queue lock, so the
// collection stops in the middle while the peek runs.
TEST_F(UnixGc, PeekWaitsForRunningCollection)
{
	node *live = add(false), *carried = add(false);
	send(carried, live);
	fput(&carried->file);
	struct sk_buff *skb = skb_peek(&live->u->sk_receive_queue);

	std::thread collector;
	{
		SpinGuard stall(&carried->u->sk_receive_queue.lock);
		collector = std::thread([] { unix_gc(); });
		while (!__atomic_load_n(&carried->u->gc_candidate, __ATOMIC_ACQUIRE))
			std::this_thread::yield();

		struct control_cookie scm = {};
		std::atomic<bool> peeked{false};
		std::thread peeker([&] {
			unix_peek_fds(&scm, skb);
			peeked = true;
		});
		for (int i = 0; i < 300 && !peeked; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		EXPECT_FALSE(peeked) << "the peek did not wait for the collection";
		EXPECT_EQ(atomic_read(&carried->file.f_count), 1) << "a candidate gained a reference mid-collection";

		// Once the collection may go on, the peek follows it.
		spin_unlock(&carried->u->sk_receive_queue.lock);
		collector.join();
		peeker.join();
		spin_lock(&carried->u->sk_receive_queue.lock);
		ASSERT_TRUE(scm.fp);
		EXPECT_EQ(scm.fp->fp[0], &carried->file);
		EXPECT_EQ(atomic_read(&carried->file.f_count), 2);
		EXPECT_FALSE(carried->released);
		EXPECT_EQ(atomic_read(&carried->u->inflight), 1);
		EXPECT_FALSE(carried->u->gc_candidate);
		__scm_destroy(&scm);
	}
	EXPECT_EQ(atomic_read(&unix_tot_inflight), 1);
}

} // namespace
