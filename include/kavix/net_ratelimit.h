// The rate limit of network log messages: the kernel's shared limiter with
// the net.core settings message_cost (jiffies) and message_burst; the
// warnings that can be switched off go out only while net_msg_warn is set.
#pragma once

#include <kavix/compiler.h>

KAPI int net_msg_cost;
KAPI int net_msg_burst;
KAPI int net_msg_warn;
KAPI int net_ratelimit(void);
