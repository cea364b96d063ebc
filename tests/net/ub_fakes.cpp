// The beancounter charges of buffers, which the tested units call: every
// charge granted, as the containers' scaffolding grants them.
#include "hosted.h"
#include <kavix/beancounter.h>

extern "C" {
void ub_skb_uncharge(struct sk_buff *) {}
}
