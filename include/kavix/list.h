// The intrusive doubly linked list (list_head) and the hash-chain list
// (hlist_head) every subsystem embeds in its records, with typed helpers so
// that walking a list of records needs no casts at the call site.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

// Links records through nodes embedded in them, so joining or leaving a list allocates nothing. A
// list_head list is a ring that includes its head, so insertion and removal need no null tests and
// a walk ends on reaching the head again. An hlist chain ends in null instead, which keeps its
// head to one pointer but gives no direct way to the tail. container_of leads from a node back to
// its record and underlies the typed walks. No helper takes a lock, so callers must keep changes
// and walks apart.
#define LIST_POISON1 ((struct list_head *)0x00100100)
#define LIST_POISON2 ((struct list_head *)0x00200200)

#define offsetof_member(type, member) __builtin_offsetof(type, member)

// container_of: from a pointer to a member back to its enclosing record.
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - __builtin_offsetof(type, member)))

struct list_head {
	struct list_head *next, *prev;
};

// name must be the very variable being initialised, as an empty list is a head pointing at itself.
#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	list->next = list;
	list->prev = list;
}

// prev and next must be neighbours. In an empty list both are the head, and the four stores then
// give a ring of head and n.
static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	prev->next = n;
}

// Adding A, B, C this way walks as C, B, A; list_add_tail keeps the order A, B, C.
static inline void list_add(struct list_head *n, struct list_head *head) { __list_add(n, head, head->next); }
static inline void list_add_tail(struct list_head *n, struct list_head *head) { __list_add(n, head->prev, head); }

static inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	prev->next = next;
}

// The poison values are not null and not the entry itself, so list_empty(entry) is false
// afterwards, and the entry must not be deleted again or walked from.
static inline void list_del(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

// Leaves the entry linked to itself: list_empty(entry) then holds, and a second call merely
// relinks it to itself.
static inline void list_del_init(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	INIT_LIST_HEAD(entry);
}

static inline void list_replace(struct list_head *old, struct list_head *n)
{
	n->next = old->next;
	n->next->prev = n;
	// Must come after the store above. If old is an empty head, that store has just set old->prev
	// to n, so n ends up linked to itself, an empty list as well. old keeps stale pointers.
	n->prev = old->prev;
	n->prev->next = n;
}

static inline void list_move(struct list_head *list, struct list_head *head)
{
	__list_del(list->prev, list->next);
	list_add(list, head);
}

static inline void list_move_tail(struct list_head *list, struct list_head *head)
{
	__list_del(list->prev, list->next);
	list_add_tail(list, head);
}

static inline int list_is_last(const struct list_head *list, const struct list_head *head) { return list->next == head; }
static inline int list_empty(const struct list_head *head) { return head->next == head; }

// list must not be empty, or its own head would be linked in as a record. The records land at the
// front of head in their order, and list still points at them until it is initialised again.
static inline void __list_splice(struct list_head *list, struct list_head *head)
{
	struct list_head *first = list->next, *last = list->prev, *at = head->next;
	first->prev = head;
	head->next = first;
	last->next = at;
	at->prev = last;
}

static inline void list_splice(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head);
}

static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head);
		INIT_LIST_HEAD(list);
	}
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
// Needs a non-empty list: on an empty one it gives a pointer computed from the head, not null.
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
// n is fetched before the body runs, so the body may unlink or free pos, but not n.
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

// After a full walk pos is computed from the head and is no record; it must not be used as one.
#define list_for_each_entry(pos, head, member)                               \
	for (pos = list_entry((head)->next, __typeof__(*pos), member);       \
	     &pos->member != (head);                                         \
	     pos = list_entry(pos->member.next, __typeof__(*pos), member))

#define list_for_each_entry_reverse(pos, head, member)                       \
	for (pos = list_entry((head)->prev, __typeof__(*pos), member);       \
	     &pos->member != (head);                                         \
	     pos = list_entry(pos->member.prev, __typeof__(*pos), member))

// From the record after pos on.
#define list_for_each_entry_continue(pos, head, member)                        \
	for (pos = list_entry(pos->member.next, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_entry(pos->member.next, __typeof__(*pos), member))
#define list_for_each_entry_safe(pos, n, head, member)                       \
	for (pos = list_entry((head)->next, __typeof__(*pos), member),       \
	     n = list_entry(pos->member.next, __typeof__(*pos), member);     \
	     &pos->member != (head);                                         \
	     pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

// Typed range over a list of records: for (T *t : list_range<T, &T::link>(head))
template <typename T, list_head T::*Link>
struct list_range {
	list_head *head;
	struct iterator {
		list_head *pos;
		T *operator*() const
		{
			// The address Link has in a T placed at zero is its offset: with offset 16, a node at
			// 0x1010 belongs to the record at 0x1000.
			auto off = reinterpret_cast<size_t>(&(static_cast<T *>(nullptr)->*Link));
			return reinterpret_cast<T *>(reinterpret_cast<char *>(pos) - off);
		}
		// Reads pos->next after the loop body, so the body must not remove the current record.
		iterator &operator++() { pos = pos->next; return *this; }
		bool operator!=(const iterator &o) const { return pos != o.pos; }
	};
	explicit list_range(list_head *h) : head(h) {}
	iterator begin() const { return {head->next}; }
	iterator end() const { return {head}; }
};

// Hash chains: one pointer per bucket head.
struct hlist_head {
	struct hlist_node *first;
};

// pprev holds the address of the pointer leading here, the bucket's first or the previous node's
// next, so removal needs neither the head nor a special case for the first node.
struct hlist_node {
	struct hlist_node *next, **pprev;
};

#define HLIST_HEAD_INIT { nullptr }
#define INIT_HLIST_HEAD(ptr) ((ptr)->first = nullptr)

static inline void INIT_HLIST_NODE(struct hlist_node *h)
{
	h->next = nullptr;
	h->pprev = nullptr;
}

static inline int hlist_unhashed(const struct hlist_node *h) { return !h->pprev; }
static inline int hlist_empty(const struct hlist_head *h) { return !h->first; }

static inline void __hlist_del(struct hlist_node *n)
{
	struct hlist_node *next = n->next;
	struct hlist_node **pprev = n->pprev;
	*pprev = next;
	if (next)
		next->pprev = pprev;
}

// The poisoned pprev is not null, so hlist_unhashed still reports the node as hashed;
// hlist_del_init suits nodes tested later.
static inline void hlist_del(struct hlist_node *n)
{
	__hlist_del(n);
	n->next = (struct hlist_node *)LIST_POISON1;
	n->pprev = (struct hlist_node **)LIST_POISON2;
}

static inline void hlist_del_init(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		INIT_HLIST_NODE(n);
	}
}

// Adding B before A sets A's pprev to &B->next and B's pprev to &h->first.
static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	if (first)
		first->pprev = &n->next;
	h->first = n;
	n->pprev = &h->first;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
// The comma and 1 keep the test true on the last node, where n becomes null; without them that
// node would be skipped.
#define hlist_for_each_safe(pos, n, head) for (pos = (head)->first; pos && ((n = pos->next), 1); pos = n)
// Over the records of a chain: tpos the record, pos its node.
#define hlist_for_each_entry(tpos, pos, head, member) \
	for (pos = (head)->first; pos && ((tpos = hlist_entry(pos, __typeof__(*tpos), member)), 1); pos = pos->next)
#define hlist_for_each_entry_safe(tpos, pos, n, head, member)                            \
	for (pos = (head)->first;                                                         \
	     pos && ((n = pos->next), 1) && ((tpos = hlist_entry(pos, __typeof__(*tpos), member)), 1); pos = n)
