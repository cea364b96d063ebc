// Small-integer id allocators: idr maps ids to pointers through a tree of
// 32-slot layers (at most six levels), ida hands out bare ids with a 992-bit
// bitmap in each leaf slot. Memory is set aside beforehand (idr_pre_get,
// ida_pre_get) so that the allocation itself runs under the caller's lock.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/gfp.h>

#define IDR_BITS 5
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK (IDR_SIZE - 1)
#define IDR_FULL 0xffffffffUL
#define MAX_ID_SHIFT 31
#define MAX_ID_BIT (1U << MAX_ID_SHIFT)
#define MAX_ID_MASK (MAX_ID_BIT - 1)
#define MAX_LEVEL ((MAX_ID_SHIFT + IDR_BITS - 1) / IDR_BITS)
#define IDR_MAX_LAYERS 6 // 30 id bits
#define IDR_FREE_MAX (MAX_LEVEL + MAX_LEVEL)

struct idr_layer {
	unsigned long bitmap; // slot i full: id in use at a leaf, whole subtree full above
	struct idr_layer *ary[IDR_SIZE];
	int count;
};
static_assert(sizeof(struct idr_layer) == 136);

struct idr {
	struct idr_layer *top;
	struct idr_layer *id_free; // spare layers, linked through ary[0]
	int layers;
	int id_free_cnt;
	spinlock_t lock; // the spare list only; callers serialise everything else
};

KAPI void idr_init(struct idr *idp);
KAPI int idr_pre_get(struct idr *idp, gfp_t gfp_mask);
KAPI int idr_get_new(struct idr *idp, void *ptr, int *id);
KAPI int idr_get_new_above(struct idr *idp, void *ptr, int starting_id, int *id);
KAPI void *idr_find(struct idr *idp, int id);
KAPI void *idr_replace(struct idr *idp, void *ptr, int id);
KAPI void idr_remove(struct idr *idp, int id);
KAPI void idr_remove_all(struct idr *idp);
KAPI int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data);
KAPI void idr_destroy(struct idr *idp);

#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long) - 1)
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(long) * 8)

struct ida_bitmap {
	long nr_busy;
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(struct ida_bitmap) == IDA_CHUNK_SIZE && IDA_BITMAP_BITS == 992);

struct ida {
	struct idr idr;
	struct ida_bitmap *free_bitmap; // the one spare chunk
};

KAPI void ida_init(struct ida *ida);
KAPI int ida_pre_get(struct ida *ida, gfp_t gfp_mask);
KAPI int ida_get_new_above(struct ida *ida, int starting_id, int *p_id);
KAPI int ida_get_new(struct ida *ida, int *p_id);
KAPI void ida_remove(struct ida *ida, int id);
KAPI void ida_destroy(struct ida *ida);
