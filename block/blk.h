// What the block layer's units share among themselves and nobody else.
#pragma once

#include <kavix/blkdev.h>
#include <kavix/mm.h>
#include <kavix/ioprio.h>

struct kmem_cache;

extern struct kmem_cache *request_cachep;
extern struct kmem_cache *iocontext_cachep;
extern struct kobj_type queue_ktype;

void blk_release_queue(struct kobject *kobj);
void blk_unplug_work(struct work_struct *work);
void blk_unplug_timeout(unsigned long data);
void blk_softirq_init(void);
void __blk_queue_free_tags(struct request_queue *q);
void rq_init(struct request_queue *q, struct request *rq);

// The built-in schedulers register in this order (their listing order).
int noop_init(void);
int as_init(void);
int deadline_init(void);
int cfq_init(void);

// The name of a disk's link in its physical device's directory (kmalloc'd).
char *make_block_name(struct gendisk *disk);

// Kernel address of a bio's current vector (the driver's `buffer`), null
// for a bio without vectors or on an unmapped high page.
static inline char *bio_cur_data(struct bio *bio)
{
	if (!bio->bi_vcnt)
		return nullptr;
	char *base = (char *)page_address(bio_iovec(bio)->bv_page);
	return base ? base + bio_iovec(bio)->bv_offset : nullptr;
}
