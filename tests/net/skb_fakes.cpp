// What the tests of units over socket buffers share (link with skbuff.cpp):
// the beancounter charges of buffers, every one granted as the containers'
// scaffolding grants them; a sending sock's release of its buffers, which
// gives their memory back without a reference to drop; the release of a
// security path, which no test makes; and the buffer caches, made once.
#include "hosted.h"
#include "net_fakes.h"
#include <kavix/beancounter.h>
#include <kavix/skbuff.h>
#include <net/sock.h>

extern "C" {
void ub_skb_uncharge(struct sk_buff *) {}
void sock_wfree(struct sk_buff *skb)
{
	if (skb->owner_sock)
		atomic_sub((int)skb->truesize, &skb->owner_sock->sk_wmem_alloc);
}
void __secpath_destroy(struct sec_path *) {}
}

void netfake::skb_caches()
{
	static bool ready;
	if (!ready) {
		skb_init();
		ready = true;
	}
}
