// The consistency checks of SLUB debug caches ("slub_debug="): red zones,
// poisoning, allocation and free tracks, trace output, the checks of a slab
// and an object at allocation and free, with their reports, and the
// whole-cache validation and call-site lists behind /sys/slab.
#include <kavix/slub_debug.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/init.h>
#include <kavix/sched.h>
#include <kavix/jiffies.h>
#include <kavix/smp.h>
#include <kavix/spinlock.h>
#include <kavix/start_kernel.h>
#include <kavix/bitmap.h>
#include <kavix/cpumask.h>
#include <kavix/gfp.h>
#include <kavix/kallsyms.h>
#include <asm/bug.h>
#include <asm/div64.h>

// Each object of a debug cache is surrounded by known byte patterns and owner records, which are
// compared with their expected values whenever the object changes hands. Setup puts an object into
// the inactive state; alloc_debug_processing expects that state and switches it to active, and
// free_debug_processing does the reverse. A mismatch is printed with a dump, and the damaged
// bytes, chain or counter are mostly patched so that the system can go on. The boot option fills
// the two variables below, and kmem_cache_flags merges them into a cache's flags. Validation
// reuses the same checks over the partial and full lists, while the call-site lists aggregate the
// stored tracks into a sorted table.
static unsigned long slub_debug;
// Null means that the flags apply to every cache. Otherwise it points into the option string just
// after the comma, and that text is used as a name prefix.
static char *slub_debug_slabs;

// The two tracks lie side by side after the object, indexed by alloc. A nonzero offset means the
// free pointer has its own word outside the object, so the tracks start one pointer later; with a
// zero offset they start right at inuse.
static inline struct track *get_track(struct kmem_cache *s, void *object, enum track_item alloc)
{
	struct track *p = (struct track *)((char *)object + (s->offset ? s->offset + sizeof(void *) : s->inuse));
	return p + alloc;
}

// A null addr wipes the whole record, which print_track later takes as "nothing recorded" and
// skips.
static void set_track(struct kmem_cache *s, void *object, enum track_item alloc, void *addr)
{
	struct track *p = get_track(s, object, alloc);
	if (addr) {
		p->addr = (unsigned long)addr;
		p->cpu = smp_processor_id();
		p->pid = current ? current->pid : -1;
		p->when = jiffies;
	} else {
		memset(p, 0, sizeof(*p));
	}
}

static void init_tracking(struct kmem_cache *s, void *object)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	set_track(s, object, TRACK_FREE, nullptr);
	set_track(s, object, TRACK_ALLOC, nullptr);
}

// Prints 16 bytes a line in hex with their ASCII form. For 20 bytes the second line holds 4
// values, and 12 blanks of three characters each keep its ASCII column aligned with the first.
static void print_section(const char *text, const u8 *addr, unsigned int length)
{
	char ascii[17];
	unsigned int i, n = 0;
	ascii[16] = 0;
	for (i = 0; i < length; i++) {
		if (n == 0)
			printk(KERN_ERR "%8s 0x%p: ", text, addr + i);
		printk(" %02x", addr[i]);
		ascii[n] = (addr[i] >= ' ' && addr[i] < 127) ? addr[i] : '.';
		if (++n == 16) {
			printk(" %s\n", ascii);
			n = 0;
		}
	}
	if (n) {
		ascii[n] = 0;
		for (; n < 16; n++)
			printk("   ");
		printk(" %s\n", ascii);
	}
}

static void print_track(const char *s, struct track *t)
{
	if (!t->addr)
		return;
	printk(KERN_ERR "INFO: %s in ", s);
	__print_symbol("%s", t->addr);
	printk(" age=%lu cpu=%u pid=%d\n", jiffies - t->when, t->cpu, t->pid);
}

static void print_page_info(struct page *page)
{
	printk(KERN_ERR "INFO: Slab 0x%p used=%u fp=0x%p flags=0x%04lx\n", page, slab_inuse(page), slab_freelist(page),
	       page->flags);
}

static void slab_bug(struct kmem_cache *s, const char *fmt, ...) __printf(2, 3);
static void slab_bug(struct kmem_cache *s, const char *fmt, ...)
{
	char buf[100];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk(KERN_ERR "========================================"
			"=====================================\n");
	printk(KERN_ERR "BUG %s: %s\n", s->name, buf);
	printk(KERN_ERR "----------------------------------------"
			"-------------------------------------\n\n");
}

KAPI void slab_fix(struct kmem_cache *s, const char *fmt, ...)
{
	char buf[100];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk(KERN_ERR "FIX %s: %s\n", s->name, buf);
}

static void print_trailer(struct kmem_cache *s, struct page *page, u8 *p)
{
	u8 *addr = (u8 *)slab_address(page);
	if (s->flags & SLAB_STORE_USER) {
		print_track("Allocated", get_track(s, p, TRACK_ALLOC));
		print_track("Freed", get_track(s, p, TRACK_FREE));
	}
	print_page_info(page);
	printk(KERN_ERR "INFO: Object 0x%p @offset=%tu fp=0x%p\n\n", p, p - addr, get_freepointer(s, p));
	// The 16 bytes before the object are shown only if they lie inside the slab, so the first
	// object gets no such section.
	if (p > addr + 16)
		print_section("Bytes b4", p - 16, 16);
	print_section("Object", p, min(s->objsize, 128));
	if (s->flags & SLAB_RED_ZONE)
		print_section("Redzone", p + s->objsize, s->inuse - s->objsize);
	// Computes the end of the metadata as check_pad_bytes does: inuse, then the outside free
	// pointer if there is one, then both tracks. What is left up to size is padding.
	unsigned int off = s->offset ? s->inuse + sizeof(void *) : s->inuse;
	if (s->flags & SLAB_STORE_USER)
		off += 2 * sizeof(struct track);
	if (off != (unsigned int)s->size)
		print_section("Padding", p + off, s->size - off);
	dump_stack();
}

KAPI void object_err(struct kmem_cache *s, struct page *page, u8 *object, const char *reason)
{
	slab_bug(s, "%s", reason);
	print_trailer(s, page, object);
}

// Reports a fault of the slab as a whole, so no object is dumped. The message is formatted here
// first and handed on through "%s", so a percent sign in the result is not interpreted a second
// time.
KAPI void slab_err(struct kmem_cache *s, struct page *page, const char *fmt, ...)
{
	char buf[100];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	slab_bug(s, "%s", buf);
	print_page_info(page);
	dump_stack();
}

// Writes the patterns that check_object later expects. With objsize 32, bytes 0 to 30 get
// POISON_FREE and byte 31 gets POISON_END. The body is poisoned the same way for both states;
// active only selects the red zone value, which runs from objsize up to inuse.
static void init_object(struct kmem_cache *s, void *object, int active)
{
	u8 *p = (u8 *)object;
	if (s->flags & SLAB_OBJECT_POISON) {
		memset(p, POISON_FREE, s->objsize - 1);
		p[s->objsize - 1] = POISON_END;
	}
	if (s->flags & SLAB_RED_ZONE)
		memset(p + s->objsize, active ? SLUB_RED_ACTIVE : SLUB_RED_INACTIVE, s->inuse - s->objsize);
}

// Returns the first byte that differs from value, or null if all match; a zero length counts as a
// match.
static u8 *check_bytes(u8 *start, unsigned int value, unsigned int bytes)
{
	for (; bytes; start++, bytes--)
		if (*start != (u8)value)
			return start;
	return nullptr;
}

// The end address to is exclusive, hence the to - 1 in the message.
static void restore_bytes(struct kmem_cache *s, u8 data, u8 *from, u8 *to)
{
	slab_fix(s, "Restoring 0x%p-0x%p=0x%x\n", from, to - 1, data);
	memset(from, data, to - from);
}

// Returns 1 if the range is intact, and 0 after reporting and repairing it. The repair means that
// the same damage is not reported again at the next check.
static int check_bytes_and_report(struct kmem_cache *s, struct page *page, u8 *object, const char *what, u8 *start,
				  unsigned int value, unsigned int bytes)
{
	u8 *fault = check_bytes(start, value, bytes);
	if (!fault)
		return 1;
	u8 *end = start + bytes;
	// Trims intact bytes off the tail, so the report spans the first to the last bad byte. If
	// bytes 2 and 4 of six are wrong, fault is at 2 and end stops at 5; the good byte 3 in between
	// is rewritten too.
	while (end > fault && end[-1] == (u8)value)
		end--;
	slab_bug(s, "%s overwritten", what);
	printk(KERN_ERR "INFO: 0x%p-0x%p. First byte 0x%x instead of 0x%x\n", fault, end - 1, fault[0], value);
	print_trailer(s, page, object);
	restore_bytes(s, value, fault, end);
	return 0;
}

// Checks the gap between the metadata and the next object. With inuse 40, an outside free pointer
// of 8 bytes, no tracks and size 64, off is 48 and 16 bytes are compared.
static int check_pad_bytes(struct kmem_cache *s, struct page *page, u8 *p)
{
	unsigned long off = s->inuse;
	if (s->offset)
		off += sizeof(void *);
	if (s->flags & SLAB_STORE_USER)
		off += 2 * sizeof(struct track);
	if ((unsigned long)s->size == off)
		return 1;
	return check_bytes_and_report(s, page, p, "Object padding", p + off, POISON_INUSE, s->size - off);
}

// Checks the tail of the slab that is too small for another object. For example, 21 objects of 192
// bytes take 4032 bytes of a 4096-byte slab, leaving 64 bytes that must all be POISON_INUSE.
KAPI int slab_pad_check(struct kmem_cache *s, struct page *page)
{
	if (!(s->flags & SLAB_POISON))
		return 1;
	u8 *start = (u8 *)slab_address(page);
	unsigned int length = s->objects * s->size;
	unsigned int remainder = (PAGE_SIZE << s->order) - length;
	if (!remainder)
		return 1;
	u8 *end = start + length + remainder;
	u8 *fault = check_bytes(start + length, POISON_INUSE, remainder);
	if (!fault)
		return 1;
	while (end > fault && end[-1] == POISON_INUSE)
		end--;
	slab_err(s, page, "Padding overwritten. 0x%p-0x%p", fault, end - 1);
	print_section("Padding", start + length, remainder);
	// Unlike check_bytes_and_report, this rewrites the whole tail, not just the damaged span.
	restore_bytes(s, POISON_INUSE, start + length, start + length + remainder);
	return 0;
}

// Tests an object against the state the caller believes it is in: active 1 for allocated, 0 for
// free. Damage to the red zone, poison or free pointer returns 0. Damage to alignment or object
// padding is reported and repaired, but does not fail the check.
KAPI int check_object(struct kmem_cache *s, struct page *page, void *object, int active)
{
	u8 *p = (u8 *)object;
	u8 *endobject = p + s->objsize;

	if (s->flags & SLAB_RED_ZONE) {
		unsigned int red = active ? SLUB_RED_ACTIVE : SLUB_RED_INACTIVE;
		if (!check_bytes_and_report(s, page, p, "Redzone", endobject, red, s->inuse - s->objsize))
			return 0;
	} else if ((s->flags & SLAB_POISON) && s->objsize < s->inuse) {
		check_bytes_and_report(s, page, p, "Alignment padding", endobject, POISON_INUSE, s->inuse - s->objsize);
	}

	if (s->flags & SLAB_POISON) {
		// Poison is compared only in free objects, since an allocated one holds its owner's data.
		// The last byte is tested separately because it carries a different value.
		if (!active && (s->flags & SLAB_OBJECT_POISON) &&
		    (!check_bytes_and_report(s, page, p, "Poison", p, POISON_FREE, s->objsize - 1) ||
		     !check_bytes_and_report(s, page, p, "Poison", p + s->objsize - 1, POISON_END, 1)))
			return 0;
		check_pad_bytes(s, page, p);
	}

	// With a zero offset the free pointer shares its bytes with the object's contents, so in an
	// allocated object there is no pointer to check.
	if (!s->offset && active)
		return 1;

	if (!check_valid_pointer(s, page, get_freepointer(s, p))) {
		object_err(s, page, p, "Freepointer corrupt");
		// In a free object this ends the chain here. The objects behind it are lost to the
		// allocator, and a later full walk by on_freelist raises inuse to match.
		set_freepointer(s, p, nullptr);
		return 0;
	}
	return 1;
}

// Must pass before the slab's chain or objects are examined. Damaged tail padding is reported and
// repaired by slab_pad_check, but does not make this return 0.
static int check_slab(struct kmem_cache *s, struct page *page)
{
	if (!PageSlab(page)) {
		slab_err(s, page, "Not a valid slab page");
		return 0;
	}
	if (slab_inuse(page) > s->objects) {
		slab_err(s, page, "inuse %u > max %u", slab_inuse(page), s->objects);
		return 0;
	}
	slab_pad_check(s, page);
	return 1;
}

// Walks the slab's own chain; 1 when search is on it.
static int on_freelist(struct kmem_cache *s, struct page *page, void *search)
{
	int nr = 0;
	void *fp = slab_freelist(page);
	void *object = nullptr;

	// The bound on nr ends the walk even if the chain loops back on itself.
	while (fp && nr <= s->objects) {
		// The match is tested before the pointer is validated, so a bad pointer equal to search
		// still counts as found. That is why alloc_debug_processing validates the object after
		// this call.
		if (fp == search)
			return 1;
		if (!check_valid_pointer(s, page, fp)) {
			// With a good predecessor the chain is cut behind it and the good part is kept.
			// Without one the head itself is bad, so the list is emptied and every object is
			// counted as used.
			if (object) {
				object_err(s, page, (u8 *)object, "Freechain corrupt");
				set_freepointer(s, object, nullptr);
				break;
			}
			slab_err(s, page, "Freepointer corrupt");
			set_slab_freelist(page, nullptr);
			set_slab_inuse(page, s->objects);
			slab_fix(s, "Freelist cleared");
			return 0;
		}
		object = fp;
		fp = get_freepointer(s, object);
		nr++;
	}
	// Reached only when the walk was not ended by a match or a bad head. With 16 objects and a
	// chain cut after 3, inuse is set to 13, so unreachable objects count as allocated.
	if (slab_inuse(page) != s->objects - nr) {
		slab_err(s, page, "Wrong object count. Counter is %d but counted were %d", slab_inuse(page),
			 s->objects - nr);
		set_slab_inuse(page, s->objects - nr);
		slab_fix(s, "Object count adjusted.");
	}
	// A null search asks only for the chain to be checked, and gets 1 here; for a real object,
	// coming this far means it was not found.
	return search == nullptr;
}

static void trace(struct kmem_cache *s, struct page *page, void *object, int alloc)
{
	if (!(s->flags & SLAB_TRACE))
		return;
	printk(KERN_INFO "TRACE %s %s 0x%p inuse=%d fp=0x%p\n", s->name, alloc ? "alloc" : "free", object,
	       slab_inuse(page), slab_freelist(page));
	if (!alloc)
		print_section("Object", (u8 *)object, s->objsize);
	dump_stack();
}

// Takes list_lock itself, so the caller must not already hold it.
KAPI void add_full(struct kmem_cache_node *n, struct page *page)
{
	SpinGuard guard(&n->list_lock);
	list_add(&page->lru, &n->full);
}

// Does nothing without SLAB_STORE_USER; the full list is likewise only counted in
// validate_slab_cache when that flag is set.
static void remove_full(struct kmem_cache *s, struct page *page)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	struct kmem_cache_node *n = &s->local_node;
	SpinGuard guard(&n->list_lock);
	list_del(&page->lru);
}

// Leaves the object in the inactive state with both tracks blank, which is what the first
// allocation's check_object call expects.
KAPI void setup_object_debug(struct kmem_cache *s, struct page *page, void *object)
{
	if (!object_debug_setup(s))
		return;
	init_object(s, object, 0);
	init_tracking(s, object);
}

// Returns 1 if the object may be handed out. It must run while the object is still on the slab's
// own free chain, because being absent from it is taken as "already allocated".
KAPI int alloc_debug_processing(struct kmem_cache *s, struct page *page, void *object, void *addr)
{
	if (!check_slab(s, page))
		goto bad;
	if (!on_freelist(s, page, object)) {
		object_err(s, page, (u8 *)object, "Object already allocated");
		goto bad;
	}
	if (!check_valid_pointer(s, page, object)) {
		object_err(s, page, (u8 *)object, "Freelist Pointer check fails");
		goto bad;
	}
	// The object must still look free here; init_object below then changes the red zone to the
	// active value, so the order of the two matters.
	if (!check_object(s, page, object, 0))
		goto bad;
	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_ALLOC, addr);
	trace(s, page, object, 1);
	init_object(s, object, 1);
	return 1;
bad:
	// check_slab also fails for a page that is no slab at all, and the slab fields of such a page
	// are left alone. For a real slab, a full count and an empty list leave nothing to allocate
	// from it.
	if (PageSlab(page)) {
		// Nothing of this slab can be trusted any more: take it out of use.
		slab_fix(s, "Marking all objects used");
		set_slab_inuse(page, s->objects);
		set_slab_freelist(page, nullptr);
	}
	return 0;
}

// Returns 1 if the free may go ahead. The object must not be on the chain yet, or it is reported
// as a double free.
KAPI int free_debug_processing(struct kmem_cache *s, struct page *page, void *object, void *addr)
{
	if (!check_slab(s, page))
		goto fail;
	if (!check_valid_pointer(s, page, object)) {
		slab_err(s, page, "Invalid object pointer 0x%p", object);
		goto fail;
	}
	// Done before check_object, so that a double free is named as such instead of showing up as a
	// red zone with the inactive value.
	if (on_freelist(s, page, object)) {
		object_err(s, page, (u8 *)object, "Object already free");
		goto fail;
	}
	if (!check_object(s, page, object, 1))
		return 0;
	if (unlikely(s != page_cache(page))) {
		if (!PageSlab(page)) {
			slab_err(s, page, "Attempt to free object(0x%p) outside of slab", object);
		} else if (!page_cache(page)) {
			printk(KERN_ERR "SLUB <none>: no slab for object 0x%p.\n", object);
			dump_stack();
		} else {
			object_err(s, page, (u8 *)object, "page slab pointer corrupt.");
		}
		goto fail;
	}
	// A slab that is not frozen and has no free object is a full one, and this free ends that. The
	// unlinking comes after the checks, so a refused free leaves the slab on its list.
	if (!SlabFrozen(page) && !slab_freelist(page))
		remove_full(s, page);
	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_FREE, addr);
	// Tracing comes before init_object so that the dump shows what the owner left in the object,
	// not fresh poison.
	trace(s, page, object, 0);
	init_object(s, object, 0);
	return 1;
fail:
	slab_fix(s, "Object at 0x%p not freed", object);
	return 0;
}

// Parses "=<letters>,<name>". For example, "=FZ,dentry" gives SLAB_DEBUG_FREE and SLAB_RED_ZONE
// for caches whose names start with "dentry", while "=,dentry" gives those caches the default set.
static int __init setup_slub_debug(char *str)
{
	slub_debug = DEBUG_DEFAULT_FLAGS;
	if (*str++ != '=' || !*str)
		return 1; // bare "slub_debug": everything, every cache
	if (*str == ',')
		goto check_slabs; // only the named caches get the default set
	slub_debug = 0;
	if (*str == '-')
		return 1; // debugging off
	for (; *str && *str != ','; str++) {
		// Setting bit 0x20 folds upper case letters to lower case, so F and f are the same option.
		switch (*str | 0x20) {
		case 'f':
			slub_debug |= SLAB_DEBUG_FREE;
			break;
		case 'z':
			slub_debug |= SLAB_RED_ZONE;
			break;
		case 'p':
			slub_debug |= SLAB_POISON;
			break;
		case 'u':
			slub_debug |= SLAB_STORE_USER;
			break;
		case 't':
			slub_debug |= SLAB_TRACE;
			break;
		default:
			printk(KERN_ERR "slub_debug option '%c' unknown. skipped\n", *str);
		}
	}
check_slabs:
	if (*str == ',')
		slub_debug_slabs = str + 1;
	return 1;
}
__setup("slub_debug", setup_slub_debug);

KAPI unsigned long kmem_cache_flags(unsigned long objsize, unsigned long flags, const char *name,
				      void (*ctor)(struct kmem_cache *, void *))
{
	// The free pointer and the tracks sit behind objects this large no more
	// (offsets are kept in 16 bits by the debug layout).
	if (objsize >= 65535 * sizeof(void *)) {
		BUG_ON(flags & (SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_DESTROY_BY_RCU));
		BUG_ON(ctor);
		return flags;
	}
	// Only the length of the option text is compared, so "kmalloc" also selects "kmalloc-64".
	// Flags are only added; those the cache's creator asked for stay.
	if (slub_debug && (!slub_debug_slabs || strncmp(slub_debug_slabs, name, strlen(slub_debug_slabs)) == 0))
		flags |= slub_debug;
	return flags;
}

// ---- Whole-cache validation and the call-site lists --------------------------
// Both run under the node's list_lock after every CPU slab was flushed, so
// the slabs they see are on the partial or full list and stay there; a slab
// whose lock is busy is passed over rather than waited for.

namespace {

// Marks in map the slots on the slab's own free chain (already checked by
// on_freelist).
void mark_free_slots(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	char *addr = (char *)slab_address(page);
	// Clearing first lets the callers reuse one map for slab after slab.
	bitmap_zero(map, s->objects);
	for (void *p = slab_freelist(page); p; p = get_freepointer(s, p))
		set_bit(((char *)p - addr) / s->size, map);
}

// Needs the slab lock held. Slots on the chain are checked as free objects and all others as
// allocated ones; the first object that fails ends the check of this slab.
int validate_slab(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	if (!check_slab(s, page) || !on_freelist(s, page, nullptr))
		return 0;
	mark_free_slots(s, page, map);
	char *addr = (char *)slab_address(page);
	for (void *p = slab_freelist(page); p; p = get_freepointer(s, p))
		if (!check_object(s, page, p, 0))
			return 0;
	char *p;
	for_each_object(p, s, addr)
		if (!test_bit((p - addr) / s->size, map) && !check_object(s, page, p, 1))
			return 0;
	return 1;
}

void validate_slab_slab(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	if (slab_trylock(page)) {
		validate_slab(s, page, map);
		slab_unlock(page);
	} else {
		printk(KERN_INFO "SLUB %s: Skipped busy slab 0x%p\n", s->name, page);
	}
	// This part runs for skipped slabs as well. A cache with one or more of the default debug
	// flags must have SlabDebug set on its slabs, and a cache with none must not.
	if (s->flags & DEBUG_DEFAULT_FLAGS) {
		if (!SlabDebug(page))
			printk(KERN_ERR "SLUB %s: SlabDebug not set on slab 0x%p\n", s->name, page);
	} else if (SlabDebug(page)) {
		printk(KERN_ERR "SLUB %s: SlabDebug set on slab 0x%p\n", s->name, page);
	}
}

// One bit per object, rounded up to whole longs: 100 objects take two 64-bit longs. GFP_KERNEL may
// sleep, so this has to be called before list_lock is taken.
unsigned long *alloc_slot_map(struct kmem_cache *s)
{
	return (unsigned long *)kmalloc(BITS_TO_LONGS(s->objects) * sizeof(long), GFP_KERNEL);
}

// One caller address of a call-site list.
struct location {
	unsigned long count;
	unsigned long addr;
	// Times are ages in jiffies, measured when the list is built, not points in time.
	long long sum_time;
	long min_time, max_time;
	long min_pid, max_pid;
	cpumask_t cpus;
};

// Sorted by address, in whole pages of the page allocator.
struct loc_track {
	// Capacity and use, both in entries. A max of zero means that no pages are held.
	unsigned long max, count;
	struct location *loc;
};

// With 4096-byte pages and a 64-byte entry, 64 entries fit order 0, and 128 entries need 8192
// bytes, order 1.
unsigned int loc_order(unsigned long max)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < max * sizeof(struct location))
		order++;
	return order;
}

// The order is worked out again from max, so max must still be the value the pages were allocated
// with.
void free_loc_track(struct loc_track *t)
{
	if (t->max)
		free_pages((unsigned long)t->loc, loc_order(t->max));
}

bool alloc_loc_track(struct loc_track *t, unsigned long max, gfp_t flags)
{
	auto *l = (struct location *)__get_free_pages(flags, loc_order(max));
	if (!l)
		return false;
	// The old pages are freed before max and loc are overwritten, since free_loc_track needs both.
	// On failure the old table stays as it was.
	if (t->count) {
		memcpy(l, t->loc, sizeof(struct location) * t->count);
		free_loc_track(t);
	}
	t->max = max;
	t->loc = l;
	return true;
}

// An entry that cannot be made (no memory to grow the table) is dropped.
void add_location(struct loc_track *t, const struct track *track)
{
	long age = jiffies - track->when;
	long start = -1, end = t->count, pos;
	for (;;) {
		// Binary search with start below and end at or above the insertion point. With 3 entries
		// the first probe is 1; a larger address leads to 2 and then to 3, which equals end and is
		// where the new entry goes. An empty table gives 0 at once.
		pos = start + (end - start + 1) / 2;
		if (pos == end)
			break;
		struct location *l = &t->loc[pos];
		if (track->addr == l->addr) {
			l->count++;
			// A track without a time still raises the count but leaves the age, pid and cpu data
			// alone.
			if (track->when) {
				l->sum_time += age;
				l->min_time = min(l->min_time, age);
				l->max_time = max(l->max_time, age);
				l->min_pid = min(l->min_pid, (long)track->pid);
				l->max_pid = max(l->max_pid, (long)track->pid);
				cpu_set(track->cpu, l->cpus);
			}
			return;
		}
		if (track->addr < l->addr)
			end = pos;
		else
			start = pos;
	}
	// The table grows under list_lock: no sleeping there.
	if (t->count >= t->max && !alloc_loc_track(t, 2 * t->max, GFP_ATOMIC))
		return;
	// Computed only now because growing may have moved the table; pos remains right, as entries
	// are copied in the same order.
	struct location *l = t->loc + pos;
	if (pos < (long)t->count)
		memmove(l + 1, l, (t->count - pos) * sizeof(struct location));
	t->count++;
	l->count = 1;
	l->addr = track->addr;
	l->sum_time = age;
	l->min_time = l->max_time = age;
	l->min_pid = l->max_pid = track->pid;
	cpus_clear(l->cpus);
	cpu_set(track->cpu, l->cpus);
}

// Adds the chosen track of each allocated object. A busy slab is left out silently, so the counts
// can fall short of the real number.
void process_slab(struct loc_track *t, struct kmem_cache *s, struct page *page, enum track_item alloc,
		  unsigned long *map)
{
	if (!slab_trylock(page))
		return;
	mark_free_slots(s, page, map);
	char *addr = (char *)slab_address(page);
	char *p;
	for_each_object(p, s, addr)
		if (!test_bit((p - addr) / s->size, map))
			add_location(t, get_track(s, p, alloc));
	slab_unlock(page);
}

} // namespace

// Returns the number of slabs visited, including those skipped as busy, or -ENOMEM. Damage that is
// found goes to the log, not into the result.
KAPI long validate_slab_cache(struct kmem_cache *s)
{
	unsigned long *map = alloc_slot_map(s);
	if (!map)
		return -ENOMEM;
	flush_all(s);
	struct kmem_cache_node *n = &s->local_node;
	long count = 0;
	{
		SpinIrqSaveGuard guard(&n->list_lock);
		struct page *page;
		list_for_each_entry(page, &n->partial, lru) {
			validate_slab_slab(s, page, map);
			count++;
		}
		// Compared before the full slabs are added, while count covers the partial list alone.
		if (count != (long)n->nr_partial)
			printk(KERN_ERR "SLUB %s: %ld partial slabs counted but counter=%ld\n", s->name, count,
			       (long)n->nr_partial);
		if (s->flags & SLAB_STORE_USER) {
			list_for_each_entry(page, &n->full, lru) {
				validate_slab_slab(s, page, map);
				count++;
			}
			if (count != atomic_read(&n->nr_slabs))
				printk(KERN_ERR "SLUB: %s %ld slabs counted but counter=%ld\n", s->name, count,
				       (long)atomic_read(&n->nr_slabs));
		}
	}
	kfree(map);
	return count;
}

// Writes one line per distinct caller into buf, in address order, and returns the length. The code
// treats buf as one page.
KAPI int list_locations(struct kmem_cache *s, char *buf, enum track_item alloc)
{
	struct loc_track t = {0, 0, nullptr};
	unsigned long *map = alloc_slot_map(s);
	// Short-lived pages: grouped with the reclaimable ones.
	if (!map || !alloc_loc_track(&t, PAGE_SIZE / sizeof(struct location), GFP_KERNEL | __GFP_RECLAIMABLE)) {
		// The map is tested first, so if it is missing no table was allocated; if only the table
		// failed, the map is released here.
		kfree(map);
		return sprintf(buf, "Out of memory\n");
	}
	flush_all(s);
	struct kmem_cache_node *n = &s->local_node;
	{
		SpinIrqSaveGuard guard(&n->list_lock);
		struct page *page;
		list_for_each_entry(page, &n->partial, lru)
			process_slab(&t, s, page, alloc, map);
		list_for_each_entry(page, &n->full, lru)
			process_slab(&t, s, page, alloc, map);
	}
	kfree(map);

	int len = 0;
	for (unsigned long i = 0; i < t.count; i++) {
		struct location *l = &t.loc[i];
		// With 4096-byte pages no new line is begun once more than 3996 bytes are written, so a
		// long list is cut short.
		if (len > (int)PAGE_SIZE - 100)
			break;
		len += sprintf(buf + len, "%7ld ", (long)l->count);
		if (l->addr)
			len += sprint_symbol(buf + len, l->addr);
		else
			len += sprintf(buf + len, "<not-available>");
		// The sum equals the minimum for a single object, which gets one number. Ages 10, 20 and
		// 60 sum to 90 and print as 10/30/60: minimum, average, maximum.
		if (l->sum_time != l->min_time) {
			unsigned long long avg = l->sum_time;
			// do_div divides avg in place; its return value would be the remainder.
			do_div(avg, l->count);
			len += sprintf(buf + len, " age=%ld/%ld/%ld", l->min_time, (long)avg, l->max_time);
		} else {
			len += sprintf(buf + len, " age=%ld", l->min_time);
		}
		if (l->min_pid != l->max_pid)
			len += sprintf(buf + len, " pid=%ld-%ld", l->min_pid, l->max_pid);
		else
			len += sprintf(buf + len, " pid=%ld", l->min_pid);
		if (num_online_cpus() > 1 && !cpus_empty(l->cpus) && len < (int)PAGE_SIZE - 60) {
			len += sprintf(buf + len, " cpus=");
			len += cpulist_scnprintf(buf + len, PAGE_SIZE - len - 50, l->cpus);
		}
		len += sprintf(buf + len, "\n");
	}
	free_loc_track(&t);
	// free_loc_track leaves count untouched, so it can still be read. With no entries the loop
	// wrote nothing, and the text goes to the start of buf.
	if (!t.count)
		len += sprintf(buf, "No data\n");
	return len;
}
