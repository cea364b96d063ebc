// Hash-chain changes that lock-free readers may watch: a reader walking a
// chain sees either the old or the new link, never a half-made one.
#pragma once

#include <kavix/list.h>
#include <kavix/rcupdate.h>

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	smp_wmb(); // n is complete before a reader can reach it
	if (first)
		first->pprev = &n->next;
	h->first = n;
}

// The removed node keeps its next link: a reader standing on it still
// reaches the rest of the chain. It may be reused only after a grace period.
static inline void hlist_del_rcu(struct hlist_node *n)
{
	__hlist_del(n);
	n->pprev = (struct hlist_node **)LIST_POISON2;
}

static inline void hlist_del_init_rcu(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		n->pprev = nullptr;
	}
}

// n takes old's place in its chain.
static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
	struct hlist_node *next = old->next;
	n->next = next;
	n->pprev = old->pprev;
	smp_wmb();
	*n->pprev = n;
	if (next)
		next->pprev = &n->next;
	old->pprev = (struct hlist_node **)LIST_POISON2;
}

// n takes old's place in its list; a reader standing on old still
// reaches the rest of it.
static inline void list_replace_rcu(struct list_head *old, struct list_head *n)
{
	n->next = old->next;
	n->prev = old->prev;
	smp_wmb();
	n->prev->next = n;
	n->next->prev = n;
	old->prev = (struct list_head *)LIST_POISON2;
}

static inline void __list_add_rcu(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	n->next = next;
	n->prev = prev;
	smp_wmb(); // n is complete before a reader can reach it
	next->prev = n;
	prev->next = n;
}

static inline void list_add_rcu(struct list_head *n, struct list_head *head) { __list_add_rcu(n, head, head->next); }

static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
	__list_add_rcu(n, head->prev, head);
}

// Keeps the removed entry's next link for readers standing on it; reuse
// only after a grace period.
static inline void list_del_rcu(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->prev = (struct list_head *)LIST_POISON2;
}

// A walk that may run beside list_add_rcu and list_del_rcu, under the read
// side of RCU.
#define list_for_each_entry_rcu(pos, head, member)                                         \
	for (pos = list_entry(rcu_dereference((head)->next), __typeof__(*pos), member);    \
	     &pos->member != (head);                                                       \
	     pos = list_entry(rcu_dereference(pos->member.next), __typeof__(*pos), member))
