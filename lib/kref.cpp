// Reference counts embedded in larger records.
#include <kavix/kref.h>
#include <kavix/slab.h>
#include <kavix/printk.h>
#include <asm/bug.h>

KAPI void kref_init(struct kref *kref)
{
	atomic_set(&kref->refcount, 1);
	smp_mb();
}

KAPI void kref_get(struct kref *kref)
{
	// A count of zero means the record is already being released: taking a
	// reference now resurrects freed memory, so say so loudly.
	WARN_ON(!atomic_read(&kref->refcount));
	atomic_inc(&kref->refcount);
}

KAPI int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	// A bare kfree as release would free the count, not its container.
	WARN_ON(release == nullptr);
	WARN_ON(release == (void (*)(struct kref *))kfree);
	if (atomic_dec_and_test(&kref->refcount)) {
		if (release)
			release(kref);
		return 1;
	}
	return 0;
}
