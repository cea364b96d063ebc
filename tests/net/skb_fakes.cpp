// What the tests of units over socket buffers share (link with skbuff.cpp):
// the beancounter charges of buffers, every one granted as the containers'
// scaffolding grants them; a sending sock's release of its buffers, which
// have no sock to give memory back to; and the buffer caches, made once.
#include "hosted.h"
#include "net_fakes.h"
#include <kavix/beancounter.h>
#include <kavix/skbuff.h>

extern "C" {
void ub_skb_uncharge(struct sk_buff *) {}
void sock_wfree(struct sk_buff *) {}
}

void netfake::skb_caches()
{
	static bool ready;
	if (!ready) {
		skb_init();
		ready = true;
	}
}
