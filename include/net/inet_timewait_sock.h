// The death row of a protocol's time-wait sockets: no timer per socket,
// but a calendar of 32 short slots for the sockets that end soon and a
// wheel of 8 long ones for the rest, both under row_lock; and the hash
// exchange that puts a time-wait socket in its full socket's place.
// net/ipv4/inet_timewait_sock.cpp runs them; TCP keeps tcp_death_row.
#pragma once

#include <kavix/spinlock.h>
#include <kavix/list.h>
#include <kavix/timer.h>
#include <kavix/workqueue.h>

struct sock;
struct tcp_timewait_sock;
struct inet_hashinfo;

#define INET_TWDR_RECYCLE_SLOTS_LOG 5
#define INET_TWDR_RECYCLE_SLOTS (1 << INET_TWDR_RECYCLE_SLOTS_LOG)
// A calendar slot is 2^7 ticks; a shorter wait than 32 of them goes there.
#define INET_TWDR_RECYCLE_TICK 7
#define INET_TWDR_TWKILL_SLOTS 8
// Past this many kills one run of the wheel stops, leaving the rest of
// its slot to the work item.
#define INET_TWDR_TWKILL_QUOTA 100

struct inet_timewait_death_row {
	// The calendar: cal_hand is the slot of cal_start, -1 while idle.
	int cal_hand __guarded_by(row_lock);
	unsigned long cal_start __guarded_by(row_lock);
	struct timer_list cal_timer;
	struct hlist_head cal_rows[INET_TWDR_RECYCLE_SLOTS] __guarded_by(row_lock);
	spinlock_t row_lock;
	int scheduled_count; // written under row_lock; read without it for the limit
	int wheel_period;
	// The wheel slots the hangman left to the work item.
	u32 work_slots __guarded_by(row_lock);
	struct work_struct kill_work;
	struct timer_list wheel_timer;
	int wheel_pos __guarded_by(row_lock);
	struct hlist_head wheel[INET_TWDR_TWKILL_SLOTS] __guarded_by(row_lock);
	struct inet_hashinfo *hashinfo;
	int recycle;	 // net.ipv4.tcp_tw_recycle: a peer's kept stamps shorten the wait
	int max_buckets; // net.ipv4.tcp_max_tw_buckets: more are not made
	int ub_counting; // time-wait sockets counted in their beancounters
};

// A time-wait socket for sk in the protocol's cache, charged to sk's
// beancounter: one reference, on no chain yet. None without memory.
KAPI struct tcp_timewait_sock *inet_twsk_alloc(struct sock *sk, int state);
// The time-wait socket joins the bind bucket's owners and takes sk's
// place among the established ones, the table holding a reference.
KAPI void __inet_twsk_hashdance(struct tcp_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo);
// Off the established chain and the bind bucket, the table's reference
// dropped; a second call finds it gone.
KAPI void __inet_twsk_kill(struct tcp_timewait_sock *tw, struct inet_hashinfo *hashinfo);
// Due in timeo ticks; length is the full time-wait time, which puts it on
// the last wheel slot. Rescheduling moves it; the row's reference stays one.
KAPI void inet_twsk_schedule(struct tcp_timewait_sock *tw, struct inet_timewait_death_row *twdr, unsigned long timeo,
			     unsigned long length);
// Off the row and out of the tables; the caller still holds its own reference.
KAPI void inet_twsk_deschedule(struct tcp_timewait_sock *tw, struct inet_timewait_death_row *twdr);
// Kills the wheel slot's sockets: 1 when it stopped past the quota (more
// may be left), 0 with the slot empty.
KAPI int inet_twdr_do_twkill_work(struct inet_timewait_death_row *twdr, unsigned slot) __requires(twdr->row_lock);
KAPI void inet_twdr_hangman(unsigned long data);
KAPI void inet_twdr_twcal_tick(unsigned long data);
KAPI void inet_twdr_twkill_work(struct work_struct *work);

KAPI struct inet_timewait_death_row tcp_death_row;
