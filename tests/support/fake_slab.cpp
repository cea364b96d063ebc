// See fake_slab.h. Built without hosted.h: it uses the C library's heap.
#include "fake_slab.h"
#include <cstdlib>
#include <cstring>
#include <vector>

// Sends the kmalloc family and object caches through one counting allocator over calloc, so a
// single failure switch and live count cover them, and memory comes back zeroed. Frees meet in
// kfree, which lowers that count. RCU callbacks wait in a queue until run_rcu.
struct kmem_cache {
	size_t size;
	void (*ctor)(struct kmem_cache *, void *);
};
struct rcu_head {
	rcu_head *next;
	void (*func)(rcu_head *);
};

namespace {
long live_blocks, total_allocs;
int failing;
std::vector<rcu_head *> &pending()
{
	static std::vector<rcu_head *> v;
	return v;
}
void *take(size_t n)
{
	// Counted before the failure check, so refused attempts show in allocations() but not in
	// live().
	total_allocs++;
	if (failing > 0) {
		failing--;
		return nullptr;
	}
	live_blocks++;
	// A zero-size request still gets a byte of its own, so null means only failure.
	return calloc(1, n ? n : 1);
}
} // namespace

namespace fakeslab {
long live() { return live_blocks; }
long allocations() { return total_allocs; }
void fail_next(int n) { failing = n; }
int run_rcu()
{
	std::vector<rcu_head *> v;
	// Swapping first lets a callback call call_rcu during the loop; its entry waits for the next
	// run.
	v.swap(pending());
	for (rcu_head *h : v)
		h->func(h);
	return (int)v.size();
}
} // namespace fakeslab

extern "C" {
void *kmalloc(size_t size, unsigned) { return take(size); }
void *kzalloc(size_t size, unsigned) { return take(size); }
void *__kmalloc(size_t size, unsigned) { return take(size); }
void kfree(const void *p)
{
	if (!p)
		return;
	live_blocks--;
	free(const_cast<void *>(p));
}
struct kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long,
				     void (*ctor)(struct kmem_cache *, void *))
{
	return new kmem_cache{size, ctor};
}
void *kmem_cache_alloc(struct kmem_cache *s, unsigned)
{
	void *p = take(s->size);
	if (p && s->ctor)
		s->ctor(s, p);
	return p;
}
void *kmem_cache_zalloc(struct kmem_cache *s, unsigned) { return take(s->size); }
void *kmem_cache_alloc_block(struct kmem_cache *s, size_t size, unsigned gfp, void **block, void *)
{
	// Object and block are separate allocations: after fail_next(1) the object is null while
	// *block is set.
	void *p = kmem_cache_alloc(s, gfp);
	*block = take(size);
	return p;
}
struct kmem_cache *kmalloc_block_cache(size_t size)
{
	// One stand-in class per power of two, as the general classes go.
	static kmem_cache classes[12];
	// Size 0 wraps around and is refused, like anything above 2048; 100 gives i = 7, the 128-byte
	// class.
	if (size - 1 >= 2048)
		return nullptr;
	int i = 3;
	while ((size_t)1 << i < size)
		i++;
	classes[i].size = (size_t)1 << i;
	return &classes[i];
}
void *kmem_cache_alloc_block_in(struct kmem_cache *s, struct kmem_cache *t, unsigned gfp, void **block, void *)
{
	void *p = kmem_cache_alloc(s, gfp);
	*block = take(t->size);
	return p;
}
void kmem_cache_free(struct kmem_cache *, void *p) { kfree(p); }
void kmem_cache_free_block(struct kmem_cache *, void *p, const void *block)
{
	kfree(block);
	kfree(p);
}
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *))
{
	head->func = func;
	pending().push_back(head);
}
}
