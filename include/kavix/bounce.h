// Bounce pools: pages a device can reach, kept in reserve so that I/O on
// pages beyond a device's reach can always be copied through them.
#pragma once

#include <kavix/compiler.h>
#include <kavix/mempool.h>

#define POOL_SIZE 64
#define ISA_POOL_SIZE 16

KAPI mempool_t *page_pool;     // any zone: for devices that cannot reach high memory
KAPI mempool_t *isa_page_pool; // zone DMA: for ISA-limited devices, made on first demand
KAPI int init_emergency_isa_pool(void);
KAPI void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *data);

struct request_queue;
struct bio;
// Replaces *bio by a copy on pages the queue's device can reach, when any
// of its pages lies beyond that reach.
KAPI void blk_queue_bounce(struct request_queue *q, struct bio **bio);
