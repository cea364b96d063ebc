// IPC namespaces: the limits of System V message queues, semaphores and
// shared memory, and the three identifier tables, one set for the host and
// one for each environment's namespace proxy.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/kref.h>
#include <kavix/idr.h>
#include <kavix/rwsem.h>
#include <asm/atomic.h>

// One table per kind and namespace. rwsem serialises creation, removal and
// the changes of owners; lookups hold it for reading around the map only.
struct ipc_ids {
	int in_use; // objects present, under rwsem
	u16 seq;    // sequence number of the next object
	u16 seq_max;
	struct rw_semaphore rwsem;
	struct idr map; // slot -> object header
};

struct ipc_namespace {
	struct kref refs; // proxies, open /proc/sysvipc files, segment attachments
	struct ipc_ids *sem_ids, *msg_ids, *shm_ids;

	int sem_limits[4]; // semmsl, semmns, semopm, semmni
	int sems_in_use;   // under sem_ids->rwsem

	int msgmax, msgmnb, msgmni;
	atomic_t msg_bytes; // text queued in all queues
	atomic_t msg_count; // messages queued in all queues

	unsigned long shmmax, shmall;
	int shmmni;
	int shm_pages; // under shm_ids->rwsem
};

#define sc_semmsl sem_limits[0]
#define sc_semmns sem_limits[1]
#define sc_semopm sem_limits[2]
#define sc_semmni sem_limits[3]

KAPI struct ipc_namespace init_ipc_ns;

// The namespace for a new proxy: ns itself, referenced, without
// CLONE_NEWIPC; with it a new namespace with the default limits, or an
// error pointer.
KAPI struct ipc_namespace *copy_ipcs(unsigned long flags, struct ipc_namespace *ns);
KAPI struct ipc_namespace *clone_ipc_ns(struct ipc_namespace *old);
KAPI void free_ipc_ns(struct kref *kref);

static inline struct ipc_namespace *get_ipc_ns(struct ipc_namespace *ns)
{
	kref_get(&ns->refs);
	return ns;
}
static inline void put_ipc_ns(struct ipc_namespace *ns) { kref_put(&ns->refs, free_ipc_ns); }
