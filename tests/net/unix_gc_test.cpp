// The collector of local sockets as rows of graphs: sockets, the files
// each message carries and on whose queue it waits, the descriptors the
// test keeps; a collection frees exactly the sockets that only in-flight
// messages keep alive, and leaves the counts of the rest as they were.
#include <gtest/gtest.h>
#include <string>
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

} // namespace
