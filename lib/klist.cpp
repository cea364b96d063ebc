// klists: the list holds one reference on each node from the add until
// klist_del, each iterator one on the node it stands on; a node is unlinked
// only when the last of these goes.
#include <kavix/klist.h>

namespace {

void klist_node_init(struct klist *k, struct klist_node *n)
{
	INIT_LIST_HEAD(&n->n_node);
	init_completion(&n->n_removed);
	kref_init(&n->n_ref);
	n->n_klist = k;
	if (k->get)
		k->get(n);
}

void klist_release(struct kref *kref)
{
	struct klist_node *n = container_of(kref, struct klist_node, n_ref);
	list_del(&n->n_node);
	complete(&n->n_removed);
	n->n_klist = nullptr;
}

// Called with the list's lock held; true when the node was unlinked.
int klist_dec_and_del(struct klist_node *n) { return kref_put(&n->n_ref, klist_release); }

} // namespace

KAPI void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *))
{
	INIT_LIST_HEAD(&k->k_list);
	spin_lock_init(&k->k_lock);
	k->get = get;
	k->put = put;
}

KAPI void klist_add_head(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	SpinGuard g(&k->k_lock);
	list_add(&n->n_node, &k->k_list);
}

KAPI void klist_add_tail(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	SpinGuard g(&k->k_lock);
	list_add_tail(&n->n_node, &k->k_list);
}

KAPI void klist_del(struct klist_node *n)
{
	struct klist *k = n->n_klist;
	void (*put)(struct klist_node *) = k->put;
	spin_lock(&k->k_lock);
	if (!klist_dec_and_del(n))
		put = nullptr;
	spin_unlock(&k->k_lock);
	if (put)
		put(n);
}

KAPI void klist_remove(struct klist_node *n)
{
	klist_del(n);
	wait_for_completion(&n->n_removed);
}

KAPI int klist_node_attached(struct klist_node *n) { return n->n_klist != nullptr; }

KAPI void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
	i->i_klist = k;
	i->i_head = &k->k_list;
	i->i_cur = n;
	if (n)
		kref_get(&n->n_ref);
}

KAPI void klist_iter_init(struct klist *k, struct klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

KAPI void klist_iter_exit(struct klist_iter *i)
{
	if (i->i_cur) {
		klist_del(i->i_cur);
		i->i_cur = nullptr;
	}
}

KAPI struct klist_node *klist_next(struct klist_iter *i)
{
	struct list_head *next;
	struct klist_node *lnode = i->i_cur;
	struct klist_node *knode = nullptr;
	void (*put)(struct klist_node *) = i->i_klist->put;
	spin_lock(&i->i_klist->k_lock);
	if (lnode) {
		next = lnode->n_node.next;
		if (!klist_dec_and_del(lnode))
			put = nullptr;
	} else {
		next = i->i_head->next;
	}
	if (next != i->i_head) {
		knode = container_of(next, struct klist_node, n_node);
		kref_get(&knode->n_ref);
	}
	i->i_cur = knode;
	spin_unlock(&i->i_klist->k_lock);
	if (put && lnode)
		put(lnode);
	return knode;
}
