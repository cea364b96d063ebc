// Reference-counted lists whose members may be removed while others walk
// them: an iterator pins the node it stands on.
#pragma once

#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/kref.h>
#include <kavix/completion.h>

struct klist_node;

struct klist {
	spinlock_t k_lock;
	struct list_head k_list;
	void (*get)(struct klist_node *);
	void (*put)(struct klist_node *);
};

struct klist_node {
	struct klist *n_klist; // null once unlinked
	struct list_head n_node;
	struct kref n_ref;
	struct completion n_removed;
};

struct klist_iter {
	struct klist *i_klist;
	struct list_head *i_head;
	struct klist_node *i_cur;
};

KAPI void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
KAPI void klist_add_head(struct klist_node *n, struct klist *k);
KAPI void klist_add_tail(struct klist_node *n, struct klist *k);
KAPI void klist_del(struct klist_node *n);
KAPI void klist_remove(struct klist_node *n);
KAPI int klist_node_attached(struct klist_node *n);
KAPI void klist_iter_init(struct klist *k, struct klist_iter *i);
KAPI void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
KAPI void klist_iter_exit(struct klist_iter *i);
KAPI struct klist_node *klist_next(struct klist_iter *i);
