// The listen queue of a connection socket: the SYN table sized by the
// requested backlog within tcp_max_syn_backlog, and its teardown, which
// frees the requests still hashed in it. The table is swapped in and out
// under syn_wait_lock written with bottom halves off.
#include <net/request_sock.h>
#include <net/sock.h>
#include <kavix/vmalloc.h>
#include <kavix/random.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/page.h>

// Raised to 1024 for a large and lowered to 128 for a small TCP bind
// table by TCP's start-up.
int sysctl_max_syn_backlog = 256;

static size_t syn_table_size(u32 slots) { return sizeof(struct listen_sock) + slots * sizeof(struct request_sock *); }

KAPI int reqsk_queue_alloc(struct reqsk_queue *queue, unsigned int nr_table_entries)
{
	nr_table_entries = nr_table_entries < (unsigned)sysctl_max_syn_backlog ? nr_table_entries
										 : (unsigned)sysctl_max_syn_backlog;
	if (nr_table_entries < 8)
		nr_table_entries = 8;
	// The smallest power of two above the entries.
	u32 slots = 1;
	while (slots <= nr_table_entries)
		slots <<= 1;
	size_t lopt_size = syn_table_size(slots);
	struct listen_sock *lopt = (struct listen_sock *)(lopt_size > PAGE_SIZE ? vmalloc(lopt_size)
										   : kzalloc(lopt_size, GFP_KERNEL));
	if (!lopt)
		return -ENOMEM;
	if (lopt_size > PAGE_SIZE)
		memset(lopt, 0, lopt_size);
	u8 limit_log = 3;
	while ((1U << limit_log) < slots)
		limit_log++;
	lopt->limit_log = limit_log;
	lopt->slot_count = slots;
	get_random_bytes(&lopt->hash_seed, sizeof(lopt->hash_seed));
	rwlock_init(&queue->syn_wait_lock);
	queue->accept_head = nullptr;
	write_lock_bh(&queue->syn_wait_lock);
	queue->syn_table = lopt;
	write_unlock_bh(&queue->syn_wait_lock);
	return 0;
}

static void free_syn_table(struct listen_sock *lopt)
{
	if (syn_table_size(lopt->slot_count) > PAGE_SIZE)
		vfree(lopt);
	else
		kfree(lopt);
}

static struct listen_sock *take_syn_table(struct reqsk_queue *queue)
{
	write_lock_bh(&queue->syn_wait_lock);
	struct listen_sock *lopt = queue->syn_table;
	queue->syn_table = nullptr;
	write_unlock_bh(&queue->syn_wait_lock);
	return lopt;
}

KAPI void __reqsk_queue_destroy(struct reqsk_queue *queue)
{
	struct listen_sock *lopt = take_syn_table(queue);
	if (lopt)
		free_syn_table(lopt);
}

KAPI void reqsk_queue_destroy(struct reqsk_queue *queue)
{
	struct listen_sock *lopt = take_syn_table(queue);
	if (!lopt)
		return;
	if (lopt->pending) {
		for (u32 i = 0; i < lopt->slot_count; i++) {
			struct request_sock *req;
			while ((req = lopt->syn_table[i]) != nullptr) {
				lopt->syn_table[i] = req->req_next;
				lopt->pending--;
				reqsk_free(req);
			}
		}
	}
	BUG_TRAP_TEXT(lopt->pending == 0, "lopt->qlen == 0");
	free_syn_table(lopt);
}
