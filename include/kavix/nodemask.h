// Memory-node masks: this system has one node, node 0, always online and
// with memory; the crash-dump tools read which nodes to walk.
#pragma once
#include <kavix/compiler.h>

#define MAX_NUMNODES 1
typedef struct {
	unsigned long bits[1];
} nodemask_t;

#define NODE_MASK_ALL ((nodemask_t){{1UL}})
#define NODE_MASK_NONE ((nodemask_t){{0UL}})
// The nodes with memory.
#define node_states_memory NODE_MASK_ALL
KAPI nodemask_t node_online_map;
