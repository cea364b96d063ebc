// Memory nodes: this machine has one, node 0, always online; the mask
// exists for the crash-dump tools, which read which nodes to walk.
#pragma once
#include <kavix/compiler.h>

#define MAX_NUMNODES 1
typedef struct {
	unsigned long bits[1];
} nodemask_t;
KAPI nodemask_t node_online_map;
