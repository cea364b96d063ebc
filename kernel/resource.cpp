// The I/O-port and memory resource trees: entering, adopting, allocating and
// resizing ranges, and busy regions claimed by a single user. resource_lock
// guards every tree link; changes take it for writing.
#include <kavix/ioport.h>
#include <kavix/cmdline.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/spinlock.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/fs.h>

struct resource ioport_resource = {
	.start = 0,
	.end = IO_SPACE_LIMIT,
	.name = "PCI IO",
	.flags = IORESOURCE_IO,
	.parent = nullptr,
	.sibling = nullptr,
	.child = nullptr,
};

struct resource iomem_resource = {
	.start = 0,
	.end = ~0ULL,
	.name = "PCI mem",
	.flags = IORESOURCE_MEM,
	.parent = nullptr,
	.sibling = nullptr,
	.child = nullptr,
};

static DEFINE_RWLOCK(resource_lock);

namespace {
class ResourceWriteGuard {
public:
	ResourceWriteGuard() { write_lock(&resource_lock); }
	~ResourceWriteGuard() { write_unlock(&resource_lock); }
	ResourceWriteGuard(const ResourceWriteGuard &) = delete;
	ResourceWriteGuard &operator=(const ResourceWriteGuard &) = delete;
};
} // namespace

// Links n below root; null on success, else the node in the way (root
// itself when n is not a valid range inside root).
static struct resource *__request_resource(struct resource *root, struct resource *n)
{
	resource_size_t start = n->start, end = n->end;
	struct resource *tmp, **p;

	if (end < start || start < root->start || end > root->end)
		return root;

	p = &root->child;
	for (;;) {
		tmp = *p;
		if (!tmp || tmp->start > end) {
			n->sibling = tmp;
			*p = n;
			n->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

static int __release_resource(struct resource *old)
{
	struct resource *tmp, **p;

	if (!old->parent)
		return -EINVAL;

	for (p = &old->parent->child; (tmp = *p); p = &tmp->sibling) {
		if (tmp == old) {
			*p = tmp->sibling;
			old->parent = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

KAPI int request_resource(struct resource *root, struct resource *n)
{
	ResourceWriteGuard guard;
	return __request_resource(root, n) ? -EBUSY : 0;
}

KAPI int release_resource(struct resource *old)
{
	ResourceWriteGuard guard;
	return __release_resource(old);
}

static resource_size_t align_up(resource_size_t x, resource_size_t align)
{
	if (align <= 1)
		return x;
	return (x + align - 1) & ~(align - 1);
}

// Sets n to the first window of size bytes, within [min, max] and aligned,
// between root's children.
static int find_resource(struct resource *root, struct resource *n, resource_size_t size, resource_size_t min,
			 resource_size_t max, resource_size_t align,
			 void (*alignf)(void *, struct resource *, resource_size_t, resource_size_t),
			 void *alignf_data)
{
	struct resource *t = root->child;

	n->start = root->start;
	// A child at address 0 would make "its start - 1" wrap around.
	if (t && t->start == 0) {
		n->start = t->end + 1;
		t = t->sibling;
	}
	for (;;) {
		n->end = t ? t->start - 1 : root->end;
		if (n->start < min)
			n->start = min;
		if (n->end > max)
			n->end = max;
		n->start = align_up(n->start, align);
		if (alignf)
			alignf(alignf_data, n, size, align);
		if (n->start < n->end && n->end - n->start >= size - 1) {
			n->end = n->start + size - 1;
			return 0;
		}
		if (!t)
			break;
		n->start = t->end + 1;
		t = t->sibling;
	}
	return -EBUSY;
}

KAPI int allocate_resource(struct resource *root, struct resource *n, resource_size_t size, resource_size_t min,
			   resource_size_t max, resource_size_t align,
			   void (*alignf)(void *, struct resource *, resource_size_t, resource_size_t),
			   void *alignf_data)
{
	ResourceWriteGuard guard;
	int err = find_resource(root, n, size, min, max, align, alignf, alignf_data);
	if (err >= 0 && __request_resource(root, n))
		err = -EBUSY;
	return err;
}

// Like request_resource, but n may swallow existing nodes that lie wholly
// inside it: they become its children.
KAPI int insert_resource(struct resource *parent, struct resource *n)
{
	struct resource *first, *next;
	ResourceWriteGuard guard;

	for (;; parent = first) {
		first = __request_resource(parent, n);
		if (!first)
			return 0;
		if (first == parent)
			return -EBUSY;
		// Descend while the node in the way strictly contains n.
		if (first->start > n->start || first->end < n->end)
			break;
		if (first->start == n->start && first->end == n->end)
			break;
	}

	for (next = first;; next = next->sibling) {
		if (next->start < n->start || next->end > n->end)
			return -EBUSY; // partial overlap
		if (!next->sibling || next->sibling->start > n->end)
			break;
	}

	n->parent = parent;
	n->sibling = next->sibling;
	n->child = first;

	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = n;

	if (parent->child == first) {
		parent->child = n;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = n;
	}
	return 0;
}

KAPI int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	struct resource *tmp, *parent = res->parent;
	resource_size_t end = start + size - 1;
	ResourceWriteGuard guard;

	// An unlinked record or an empty or wrapping range cannot be placed.
	if (!parent || size == 0 || end < start)
		return -EBUSY;
	if (start < parent->start || end > parent->end)
		return -EBUSY;

	for (tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			return -EBUSY;

	if (res->sibling && res->sibling->start <= end)
		return -EBUSY;

	tmp = parent->child;
	if (tmp != res) {
		while (tmp->sibling != res)
			tmp = tmp->sibling;
		if (start <= tmp->end)
			return -EBUSY;
	}

	res->start = start;
	res->end = end;
	return 0;
}

KAPI struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
				       const char *name)
{
	// Allocated before the lock: the allocation may sleep.
	auto *res = static_cast<struct resource *>(kzalloc(sizeof(struct resource), GFP_KERNEL));
	if (!res)
		return nullptr;

	res->name = name;
	res->start = start;
	res->end = start + n - 1;
	res->flags = IORESOURCE_BUSY;

	ResourceWriteGuard guard;
	for (;;) {
		struct resource *conflict = __request_resource(parent, res);
		if (!conflict)
			return res;
		// A window that is not itself claimed may hold the region.
		if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
			parent = conflict;
			continue;
		}
		kfree(res);
		return nullptr;
	}
}

KAPI int __check_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	struct resource *res = __request_region(parent, start, n, "check-region");
	if (!res)
		return -EBUSY;
	release_resource(res);
	kfree(res);
	return 0;
}

KAPI void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	resource_size_t end = start + n - 1;
	struct resource *found = nullptr;

	{
		ResourceWriteGuard guard;
		struct resource **p = &parent->child;

		while (struct resource *res = *p) {
			if (res->start <= start && res->end >= end) {
				if (!(res->flags & IORESOURCE_BUSY)) {
					p = &res->child;
					continue;
				}
				if (res->start != start || res->end != end)
					break;
				*p = res->sibling;
				found = res;
				break;
			}
			p = &res->sibling;
		}
	}

	if (found) {
		kfree(found);
		return;
	}
	printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
	       (unsigned long long)end);
}

#define MAXRESERVE 4

// "reserve=start,length[,start,length...]": keeps drivers off ranges that
// probing would upset. Up to four successful reservations; the rest is read
// and ignored.
KAPI int __init reserve_setup(char *str)
{
	static int reserved;
	static struct resource reserve[MAXRESERVE];

	for (;;) {
		int io_start, io_num;
		int x = reserved;

		if (get_option(&str, &io_start) != 2)
			break;
		if (get_option(&str, &io_num) == 0)
			break;
		if (x < MAXRESERVE) {
			struct resource *res = reserve + x;
			res->name = "reserved";
			res->start = (unsigned int)io_start;
			res->end = res->start + (unsigned int)io_num - 1;
			res->flags = IORESOURCE_BUSY;
			res->child = nullptr;
			if (request_resource(res->start >= 0x10000 ? &iomem_resource : &ioport_resource, res) == 0)
				reserved = x + 1;
		}
	}
	return 1;
}
__setup("reserve=", reserve_setup);

// ---- /proc/ioports and /proc/iomem ----------------------------------------------------------

// The listing holds resource_lock for reading from start to stop: records
// are walked depth first, a parent before its children.
static void *r_next(struct seq_file *, void *v, loff_t *pos)
{
	auto *p = (struct resource *)v;
	(*pos)++;
	if (p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

static void *r_start(struct seq_file *m, loff_t *pos) __acquires_shared(resource_lock)
{
	auto *root = (struct resource *)m->private_;
	read_lock(&resource_lock);
	void *p = root->child;
	for (loff_t l = 0; p && l < *pos;)
		p = r_next(m, p, &l);
	return p;
}

static void r_stop(struct seq_file *, void *) __releases_shared(resource_lock) { read_unlock(&resource_lock); }

static int r_show(struct seq_file *m, void *v)
{
	auto *root = (struct resource *)m->private_;
	auto *r = (struct resource *)v;
	int width = root->end < 0x10000 ? 4 : 8;
	int depth = 0;
	for (struct resource *p = r; depth < 5 && p->parent && p->parent != root; p = p->parent)
		depth++;
	seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, (unsigned long long)r->start, width,
		   (unsigned long long)r->end, r->name ? r->name : "<BAD>");
	return 0;
}

static const struct seq_operations resource_op = {r_start, r_stop, r_next, r_show};

static int resource_open(struct file *file, struct resource *root)
{
	int res = seq_open(file, &resource_op);
	if (!res)
		((struct seq_file *)file->private_data)->private_ = root;
	return res;
}

static int ioports_open(struct inode *, struct file *file) { return resource_open(file, &ioport_resource); }
static int iomem_open(struct inode *, struct file *file) { return resource_open(file, &iomem_resource); }

static const struct file_operations proc_ioports_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ioports_open,
	.release = seq_release,
};

static const struct file_operations proc_iomem_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = iomem_open,
	.release = seq_release,
};

static int __init ioresources_init(void)
{
	if (struct proc_dir_entry *entry = create_proc_entry("ioports", 0, nullptr))
		entry->proc_fops = &proc_ioports_operations;
	if (struct proc_dir_entry *entry = create_proc_entry("iomem", 0, nullptr))
		entry->proc_fops = &proc_iomem_operations;
	return 0;
}
__initcall(ioresources_init);
