// Event polling: an epoll instance is a file holding a set of watched
// (file, descriptor) pairs; the watched files' wake-ups fill its ready list
// and epoll_wait hands the ready events out in batches.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct file;

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

// Private bits of the interest mask, above the poll bits.
#define EPOLLONESHOT (1U << 30)
#define EPOLLET (1U << 31)

struct epoll_event {
	u32 events;
	u64 data;
} __attribute__((packed));
static_assert(sizeof(struct epoll_event) == 12, "the user record is packed");

// The file layer calls this on the final release of a file that is watched.
KAPI void eventpoll_release_file(struct file *file);
KAPI int eventpoll_init(void);
