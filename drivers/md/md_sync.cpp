// Resync, recovery and checking: the service thread's periodic decision
// (md_check_recovery), spare handling, and the "%s_resync" thread that
// drives a personality's sync_request across the array, paced between the
// minimum and maximum speed by other I/O on the member disks.
#include "md.h"
#include "md_calc.h"
#include <kavix/raid/bitmap.h>
#include <kavix/blkdev.h>
#include <kavix/genhd.h>
#include <kavix/jiffies.h>
#include <kavix/kthread.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/delay.h>
#include <kavix/errno.h>
#include <kavix/string.h>

// Decides when an array needs a resync, recovery, check or reshape and carries it out in a
// separate thread. md_check_recovery picks the work under reconfig_mutex and starts md_do_sync,
// which sends requests through the personality while md_done_sync counts them off as they finish.
// The two threads talk through recovery_flags: the worker sets MD_RECOVERY_DONE last and wakes the
// service thread, whose next pass collects the worker and records the result. resync_position
// shows progress and also settles which of several arrays on the same disks goes first.
int sysctl_speed_limit_min = 1000;
int sysctl_speed_limit_max = 200000;

// Zero in the array's own setting means the system-wide limit applies; the maximum works the same
// way.
int md_speed_min(mddev_t *mddev) { return mddev->sync_speed_min ? mddev->sync_speed_min : sysctl_speed_limit_min; }
int md_speed_max(mddev_t *mddev) { return mddev->sync_speed_max ? mddev->sync_speed_max : sysctl_speed_limit_max; }

// Completion side of recovery_active: md_do_sync adds the sectors it sends and waits for the count
// to drop to zero. A failed request sets the error flag, which the loop there sees at its next
// check.
KAPI void md_done_sync(mddev_t *mddev, int blocks, int ok)
{
	atomic_sub(blocks, &mddev->recovery_active);
	wake_up(&mddev->recovery_wait);
	if (!ok) {
		set_bit(MD_RECOVERY_ERR, &mddev->recovery_flags);
		md_wakeup_thread(mddev->main_thread);
	}
}

// Takes resync traffic out of each disk's sector counts and looks at how far the rest has grown.
// The baseline moves only when the growth passes 4096 sectors, so slow I/O adds up over calls:
// 3000 sectors count as idle, 2000 more make 5000 and count as busy. The loop does not stop at the
// first busy disk, so that the others get their baselines updated too.
int is_mddev_idle(mddev_t *mddev)
{
	int idle = 1;
	mdk_rdev_t *rdev, *tmp;
	rdev_for_each(rdev, tmp, mddev) {
		struct gendisk *disk = rdev->bdev->bd_contains->bd_disk;
		long curr_events = (long)(disk_stat_read(disk, sectors[0]) + disk_stat_read(disk, sectors[1]) -
					  atomic_read(&disk->sync_io));
		if (curr_events - (long)rdev->last_events > 4096) {
			rdev->last_events = (unsigned long)curr_events;
			idle = 0;
		}
	}
	return idle;
}

static const char *sync_kind(mddev_t *mddev)
{
	// One copy of the flags, so all the tests below see the same state.
	const unsigned long f = mddev->recovery_flags;
	if (test_bit(MD_RECOVERY_SYNC, &f)) {
		if (test_bit(MD_RECOVERY_CHECK, &f))
			return "data-check";
		if (test_bit(MD_RECOVERY_REQUESTED, &f))
			return "requested-resync";
		return "resync";
	}
	return test_bit(MD_RECOVERY_RESHAPE, &f) ? "reshape" : "recovery";
}

// Compares whole disks rather than partitions, so arrays on two partitions of one disk do share
// it.
static bool share_disk(mddev_t *a, mddev_t *b)
{
	mdk_rdev_t *r1, *t1, *r2, *t2;
	rdev_for_each(r1, t1, a) rdev_for_each(r2, t2, b) if (r1->bdev->bd_contains == r2->bdev->bd_contains) return true;
	return false;
}

// Waits out other arrays resyncing on the same disks; false when a stop
// was asked for meanwhile.
static bool wait_for_peers(mddev_t *mddev, const char *desc)
{
	// A resync_position of 0 means no run, 2 means wanting to start, 1 means having given way, and
	// higher values are real progress. Between two arrays at 2 the one at the lower address drops
	// to 1 and waits, while the other sees 1 and goes on, so they cannot both wait for each other.
	for (;;) {
		mddev->resync_position = 2;
	again:
		if (kthread_should_stop())
			return false;
		for (mddev_t *m = mddev_next(nullptr); m; m = mddev_next(m)) {
			if (m == mddev || !m->resync_position || !share_disk(mddev, m))
				continue;
			if (mddev < m && mddev->resync_position == 2) {
				mddev->resync_position = 1;
				wake_up(&resync_wait);
			}
			// Having given way to one array, this one does not wait here for arrays at lower
			// addresses.
			if (mddev > m && mddev->resync_position == 1)
				continue;
			if (m->resync_position >= mddev->resync_position) {
				DEFINE_WAIT(wq);
				// Joins the queue before testing again, so a wakeup between the test and the sleep
				// is not lost.
				prepare_to_wait(&resync_wait, &wq, TASK_INTERRUPTIBLE);
				const bool wait = !kthread_should_stop() && m->resync_position >= mddev->resync_position;
				if (wait)
					printk(KERN_INFO "md: delaying %s of %s until %s has finished (they share one or "
							 "more physical units)\n",
					       desc, md_name(mddev), md_name(m));
				// Not held across the sleep: the array waited for must
				// stay free to stop, and the walk starts over anyway.
				mddev_put(m);
				if (wait)
					schedule();
				finish_wait(&resync_wait, &wq);
				goto again;
			}
		}
		// A walk finished at 1 does not allow a start; the position goes back to 2 and the arrays
		// are checked once more.
		if (mddev->resync_position >= 2)
			return true;
	}
}

// Ten marks three seconds apart, so the speed is averaged over roughly the last 30 seconds.
enum { SYNC_MARKS = 10, SYNC_MARK_STEP = 3 * HZ };

// Body of the resync thread. Chooses the range, sends requests at a controlled pace, waits for
// those in flight, then records how far it got. Returns at once when an earlier run has not been
// collected yet or the array is read-only.
KAPI void md_do_sync(mddev_t *mddev)
{
	if (test_bit(MD_RECOVERY_DONE, &mddev->recovery_flags) || mddev->readonly_mode)
		return;
	const char *desc = sync_kind(mddev);
	unsigned long mark[SYNC_MARKS];
	sector_t mark_cnt[SYNC_MARKS];
	sector_t j = 0, max_sectors, io_sectors = 0, last_check = 0;
	int last_mark = 0, skipped = 0;
	bool first_check = true;

	if (!wait_for_peers(mddev, desc)) {
		set_bit(MD_RECOVERY_INTR, &mddev->recovery_flags);
		goto skip;
	}
	if (test_bit(MD_RECOVERY_SYNC, &mddev->recovery_flags)) {
		max_sectors = mddev->resync_max_sectors;
		mddev->mismatch_cnt = 0;
		// Resumes from the checkpoint only for a plain resync. A requested pass covers the whole
		// array, and with a bitmap the walk also starts at 0.
		if (!mddev->bitmap && !test_bit(MD_RECOVERY_REQUESTED, &mddev->recovery_flags))
			j = mddev->resync_start;
	} else if (test_bit(MD_RECOVERY_RESHAPE, &mddev->recovery_flags))
		max_sectors = mddev->component_size << 1;
	else {
		max_sectors = mddev->component_size << 1;
		// Recovery starts at the lowest offset among the members being rebuilt: with offsets 0 and
		// 5000 it starts at 0, so neither misses a part.
		j = MaxSector;
		mdk_rdev_t *rdev, *tmp;
		rdev_for_each(rdev, tmp, mddev) if (rdev->raid_disk >= 0 && !test_bit(Faulty, &rdev->state_flags) &&
						  !test_bit(In_sync, &rdev->state_flags) && rdev->recovery_offset < j)
			j = rdev->recovery_offset;
		if (j == MaxSector)
			j = 0;
	}
	printk(KERN_INFO "md: %s of RAID array %s\n", desc, md_name(mddev));
	printk(KERN_INFO "md: minimum _guaranteed_  speed: %d KB/sec/disk.\n", md_speed_min(mddev));
	printk(KERN_INFO "md: using maximum available idle IO bandwidth (but not more than %d KB/sec) for %s.\n",
	       md_speed_max(mddev), desc);
	// Called for its side effect of refreshing the baselines, so that I/O from before this run
	// does not make the disks look busy.
	is_mddev_idle(mddev);
	for (int m = 0; m < SYNC_MARKS; m++) {
		mark[m] = jiffies;
		mark_cnt[m] = 0;
	}
	mddev->resync_mark = mark[0];
	mddev->resync_mark_count = mark_cnt[0];
	printk(KERN_INFO "md: using %dk window, over a total of %llu blocks.\n", 128,
	       (unsigned long long)(max_sectors / 2));
	atomic_set(&mddev->recovery_active, 0);
	// Positions up to 2 are the waiting states of wait_for_peers and must not be shown as
	// progress.
	if (j > 2) {
		printk(KERN_INFO "md: resuming %s of %s from checkpoint.\n", desc, md_name(mddev));
		mddev->resync_position = j;
	}

	while (j < max_sectors) {
		skipped = 0;
		// The last argument is true when nothing is in flight and the speed is under the minimum,
		// which tells the personality that resync should not hold back.
		sector_t sectors = mddev->personality->sync_request(
			mddev, j, &skipped, (unsigned long)atomic_read(&mddev->recovery_active) == 0 &&
						    md_sync_speed(io_sectors - mddev->resync_mark_count,
								  (jiffies - mddev->resync_mark) * 1000 / HZ) <
							    (unsigned long)md_speed_min(mddev));
		// Zero sectors means no progress is possible, so it is handled as an error instead of
		// looping forever.
		if (sectors == 0) {
			set_bit(MD_RECOVERY_ERR, &mddev->recovery_flags);
			goto out;
		}
		// Skipped ranges move the position but are not counted as I/O, so they neither raise the
		// measured speed nor wait for a completion.
		if (!skipped) {
			io_sectors += sectors;
			atomic_add((int)sectors, &mddev->recovery_active);
		}
		j += sectors;
		if (j > 1)
			mddev->resync_position = j;
		mddev->current_mark_count = io_sectors;
		if (first_check)
			md_new_event(mddev);
		// Stop requests and pacing are looked at after each 256 sectors of real I/O, which is the
		// 128k window reported above. The last request needs no pause.
		if (last_check + 256 > io_sectors || j == max_sectors)
			continue;
		last_check = io_sectors;
		first_check = false;
		if (test_bit(MD_RECOVERY_INTR, &mddev->recovery_flags) || test_bit(MD_RECOVERY_ERR, &mddev->recovery_flags))
			break;
	repeat:
		if (time_after_eq(jiffies, mark[last_mark] + SYNC_MARK_STEP)) {
			int next = (last_mark + 1) % SYNC_MARKS;
			// The slot about to be overwritten holds the oldest mark, so it becomes the start of
			// the measured interval first.
			mddev->resync_mark = mark[next];
			mddev->resync_mark_count = mark_cnt[next];
			mark[next] = jiffies;
			// Requests still in flight are left out, so the mark counts finished sectors.
			mark_cnt[next] = io_sectors - atomic_read(&mddev->recovery_active);
			last_mark = next;
		}
		if (kthread_should_stop()) {
			printk(KERN_INFO "md: md_do_sync() got signal ... exiting\n");
			set_bit(MD_RECOVERY_INTR, &mddev->recovery_flags);
			goto out;
		}
		// Pushes out queued requests before any pause, so they do not sit idle while this thread
		// sleeps.
		blk_unplug(mddev->queue);
		cond_resched();
		{
			unsigned long speed = md_sync_speed(io_sectors - mddev->resync_mark_count,
							    (jiffies - mddev->resync_mark) * 1000 / HZ);
			// Below the minimum speed there is no throttling, whatever else the disks are doing.
			if (speed > (unsigned long)md_speed_min(mddev) &&
			    md_sync_throttle(speed, md_speed_min(mddev), md_speed_max(mddev), is_mddev_idle(mddev))) {
				msleep(500);
				// Goes back above the mark and stop tests, so a long throttled stretch still moves
				// the window and notices a stop.
				goto repeat;
			}
		}
	}
	if (!test_bit(MD_RECOVERY_INTR, &mddev->recovery_flags) && !test_bit(MD_RECOVERY_ERR, &mddev->recovery_flags))
		printk(KERN_INFO "md: %s: %s done.\n", md_name(mddev), desc);
out:
	blk_unplug(mddev->queue);
	// The position saved below stands for finished work, so it may be used only after every
	// request has completed.
	wait_event(mddev->recovery_wait, !atomic_read(&mddev->recovery_active));
	mddev->personality->sync_request(mddev, max_sectors, &skipped, 1);
	// Errors and checks leave the stored positions alone, as does a run that never got past the
	// waiting states.
	if (!test_bit(MD_RECOVERY_ERR, &mddev->recovery_flags) && !test_bit(MD_RECOVERY_CHECK, &mddev->recovery_flags) &&
	    mddev->resync_position > 2) {
		if (test_bit(MD_RECOVERY_SYNC, &mddev->recovery_flags)) {
			if (test_bit(MD_RECOVERY_INTR, &mddev->recovery_flags)) {
				// A checkpoint only moves forward: a resync from 1000 stopped at 5000 stores 5000,
				// while a repair stopped at 5000 on an array already at MaxSector changes nothing.
				if (mddev->resync_position >= mddev->resync_start) {
					printk(KERN_INFO "md: checkpointing %s of %s.\n", desc, md_name(mddev));
					mddev->resync_start = mddev->resync_position;
				}
			} else
				mddev->resync_start = MaxSector;
		} else {
			// A completed recovery is stored as MaxSector, an interrupted one as the position
			// reached, for each member still being rebuilt.
			if (!test_bit(MD_RECOVERY_INTR, &mddev->recovery_flags))
				mddev->resync_position = MaxSector;
			mdk_rdev_t *rdev, *tmp;
			rdev_for_each(rdev, tmp, mddev) if (rdev->raid_disk >= 0 && !test_bit(Faulty, &rdev->state_flags) &&
							  !test_bit(In_sync, &rdev->state_flags) &&
							  rdev->recovery_offset < mddev->resync_position)
				rdev->recovery_offset = mddev->resync_position;
		}
	}
	// Makes md_check_recovery write the new positions to the superblocks.
	set_bit(MD_CHANGE_DEVS, &mddev->change_flags);
skip:
	// Cleared before the wakeup, since waiting arrays test this value to decide whether they may
	// start.
	mddev->resync_position = 0;
	wake_up(&resync_wait);
	// Set after all results are in place, because md_check_recovery takes it as leave to stop the
	// thread and reset the flags.
	set_bit(MD_RECOVERY_DONE, &mddev->recovery_flags);
	md_wakeup_thread(mddev->main_thread);
}

// First frees slots held by members that are faulty or not in sync, then offers slots to the
// spares. Returns the number added, and anything above zero makes the caller start a recovery.
int remove_and_add_spares(mddev_t *mddev)
{
	int spares = 0;
	mdk_rdev_t *rdev, *tmp;
	rdev_for_each(rdev, tmp, mddev) {
		if (rdev->raid_disk >= 0 &&
		    (test_bit(Faulty, &rdev->state_flags) || !test_bit(In_sync, &rdev->state_flags)) &&
		    atomic_read(&rdev->nr_pending) == 0 && mddev->personality->hot_remove_disk &&
		    mddev->personality->hot_remove_disk(mddev, rdev->raid_disk) == 0) {
			md_unlink_slot(mddev, rdev);
			rdev->raid_disk = -1;
		}
	}
	if (mddev->degraded && mddev->personality->hot_add_disk) {
		rdev_for_each(rdev, tmp, mddev) {
			if (rdev->raid_disk >= 0 || test_bit(Faulty, &rdev->state_flags))
				continue;
			// A newly placed member is rebuilt from its first sector.
			rdev->recovery_offset = 0;
			// One refusal ends the pass, and the spares after it are not tried.
			if (mddev->personality->hot_add_disk(mddev, rdev) != 0)
				break;
			md_link_slot(mddev, rdev);
			spares++;
			md_new_event(mddev);
		}
	}
	return spares;
}

// One pass of the service thread, which does at most one step: leave a running worker alone,
// collect a finished one, or start a new one.
KAPI void md_check_recovery(mddev_t *mddev)
{
	bitmap_daemon_work(mddev->bitmap);
	if (mddev->readonly_mode)
		return;
	if (signal_pending(current)) {
		if (mddev->personality->sync_request) {
			printk(KERN_INFO "md: %s in immediate safe mode\n", md_name(mddev));
			// Mode 2 stays set and marks the array clean whenever no writes are pending, while
			// mode 1 is used up by a single pass.
			mddev->safe_mode = 2;
		}
		flush_signals(current);
	}
	// A cheap test without the lock, so an idle array costs little.
	const unsigned long rf = mddev->recovery_flags;
	if (!(mddev->change_flags || test_bit(MD_RECOVERY_NEEDED, &rf) || test_bit(MD_RECOVERY_DONE, &rf) ||
	      mddev->safe_mode == 1 ||
	      (mddev->safe_mode == 2 && !atomic_read(&mddev->writes_pending) && !mddev->in_sync &&
	       mddev->resync_start == MaxSector)))
		return;
	// Does not wait for the lock. The flags that asked for work stay set, so a later pass can pick
	// it up.
	if (!mutex_trylock(&mddev->reconfig_mutex))
		return;
	{
		unsigned long flags;
		// The test for pending writes and the change to clean must be one step, or a write could
		// start in between on an array marked clean.
		spin_lock_irqsave(&mddev->write_lock, flags);
		if (mddev->safe_mode && !atomic_read(&mddev->writes_pending) && !mddev->in_sync &&
		    mddev->resync_start == MaxSector) {
			mddev->in_sync = 1;
			set_bit(MD_CHANGE_CLEAN, &mddev->change_flags);
		}
		if (mddev->safe_mode == 1)
			mddev->safe_mode = 0;
		spin_unlock_irqrestore(&mddev->write_lock, flags);
	}
	if (mddev->change_flags)
		md_update_sb(mddev, 0);

	if (mddev->sync_thread && test_bit(MD_RECOVERY_RUNNING, &mddev->recovery_flags) &&
	    !test_bit(MD_RECOVERY_DONE, &mddev->recovery_flags)) {
		clear_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
		goto unlock;
	}
	if (mddev->sync_thread) {
		md_unregister_thread(mddev->sync_thread);
		mddev->sync_thread = nullptr;
		// Spares become active only after a run without error or interruption.
		if (!test_bit(MD_RECOVERY_ERR, &mddev->recovery_flags) &&
		    !test_bit(MD_RECOVERY_INTR, &mddev->recovery_flags) && mddev->personality->spare_active)
			mddev->personality->spare_active(mddev);
		// Comes after spare_active so that the superblocks show the members' new state.
		md_update_sb(mddev, 1);
		if (!mddev->degraded) {
			mdk_rdev_t *rdev, *tmp;
			rdev_for_each(rdev, tmp, mddev) rdev->saved_raid_disk = -1;
		}
		// Drops the kind of the finished run, then asks for another pass, which finds any work
		// left over.
		mddev->recovery_flags = 0;
		set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
		md_new_event(mddev);
		goto unlock;
	}
	// A run whose thread a switch to read-only stopped is over, done or
	// not: left marked as running it would hold off every later run.
	clear_bit(MD_RECOVERY_RUNNING, &mddev->recovery_flags);
	clear_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
	clear_bit(MD_RECOVERY_ERR, &mddev->recovery_flags);
	clear_bit(MD_RECOVERY_INTR, &mddev->recovery_flags);
	clear_bit(MD_RECOVERY_DONE, &mddev->recovery_flags);
	if (test_bit(MD_RECOVERY_FROZEN, &mddev->recovery_flags))
		goto unlock;
	{
		int spares = 0;
		// The order sets the priority: a reshape, then rebuilding onto spares, then an unfinished
		// resync, and last a requested check or repair.
		if (mddev->reshape_position != MaxSector) {
			if (!mddev->personality->check_reshape || mddev->personality->check_reshape(mddev) != 0)
				goto unlock;
			set_bit(MD_RECOVERY_RESHAPE, &mddev->recovery_flags);
		} else if ((spares = remove_and_add_spares(mddev))) {
			// Recovery displaces a waiting sync or check; otherwise md_do_sync would take the run
			// for a resync.
			clear_bit(MD_RECOVERY_SYNC, &mddev->recovery_flags);
			clear_bit(MD_RECOVERY_CHECK, &mddev->recovery_flags);
		} else if (mddev->resync_start < MaxSector)
			set_bit(MD_RECOVERY_SYNC, &mddev->recovery_flags);
		else if (!test_bit(MD_RECOVERY_SYNC, &mddev->recovery_flags))
			goto unlock;
		if (mddev->personality->sync_request) {
			// Set before the thread exists, so the run already counts as active when the worker
			// starts.
			set_bit(MD_RECOVERY_RUNNING, &mddev->recovery_flags);
			// New members do not hold the internal bitmap yet, so all of it is written out.
			if (spares && mddev->bitmap && !mddev->bitmap_file)
				bitmap_write_all(mddev->bitmap);
			mddev->sync_thread = md_register_thread(md_do_sync, mddev, "%s_resync");
			if (!mddev->sync_thread) {
				printk(KERN_ERR "%s: could not start resync thread...\n", md_name(mddev));
				// Without a thread nothing would ever set the done flag, so the array must not
				// stay marked as running.
				mddev->recovery_flags = 0;
			} else
				md_wakeup_thread(mddev->sync_thread);
			md_new_event(mddev);
		}
	}
unlock:
	mddev_unlock(mddev);
}

// A word written to "sync_action": exactly the word, or the word and one
// newline.
static bool word_is(const char *buf, size_t len, const char *word)
{
	size_t n = strlen(word);
	// The length is tested first, so buf[n] is read only when it lies inside the input. "check"
	// and "check\n" match, "checks" does not.
	return (len == n || (len == n + 1 && buf[n] == '\n')) && strncmp(buf, word, n) == 0;
}

// Only "idle" acts directly; the other words set flags and leave the start to md_check_recovery.
// "resync" and "recover" name no kind, so that function decides from the array state.
int md_sync_action_store(mddev_t *mddev, const char *buf, size_t len)
{
	if (!mddev->personality || !mddev->personality->sync_request)
		return -EINVAL;
	if (word_is(buf, len, "idle")) {
		// A run already over is the service thread's to collect, which
		// waits for this lock: stopping it now would throw its result
		// away, and a finished recovery would start over from sector 0.
		if (mddev->sync_thread && !test_bit(MD_RECOVERY_DONE, &mddev->recovery_flags)) {
			// Set before stopping the thread so that md_do_sync ends as interrupted and saves a
			// checkpoint. The flags are cleared afterwards, as its last steps still read them.
			set_bit(MD_RECOVERY_INTR, &mddev->recovery_flags);
			md_unregister_thread(mddev->sync_thread);
			mddev->sync_thread = nullptr;
			mddev->recovery_flags = 0;
		}
		return 0;
	}
	const bool known = word_is(buf, len, "resync") || word_is(buf, len, "recover") ||
			   word_is(buf, len, "reshape") || word_is(buf, len, "check") || word_is(buf, len, "repair");
	if (!known)
		return -EINVAL;
	// A request waiting to be handled also counts as busy, so two requests cannot mix their flags.
	if (test_bit(MD_RECOVERY_RUNNING, &mddev->recovery_flags) || test_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags))
		return -EBUSY;
	if (word_is(buf, len, "reshape")) {
		if (!mddev->personality->start_reshape)
			return -EINVAL;
		int err = mddev->personality->start_reshape(mddev);
		if (err)
			return err;
	} else if (word_is(buf, len, "check") || word_is(buf, len, "repair")) {
		// Check and repair differ in this one flag; with it set, md_do_sync leaves the stored
		// resync position unchanged.
		if (word_is(buf, len, "check"))
			set_bit(MD_RECOVERY_CHECK, &mddev->recovery_flags);
		set_bit(MD_RECOVERY_REQUESTED, &mddev->recovery_flags);
		set_bit(MD_RECOVERY_SYNC, &mddev->recovery_flags);
	}
	set_bit(MD_RECOVERY_NEEDED, &mddev->recovery_flags);
	md_wakeup_thread(mddev->main_thread);
	return 0;
}

// Maps the flags back to the words the store side accepts. A run that is wanted but not yet
// started is already shown by its kind, except on a read-only array, where it would not start.
const char *md_sync_action_show(mddev_t *mddev)
{
	const unsigned long f = mddev->recovery_flags;
	if (!test_bit(MD_RECOVERY_RUNNING, &f) && (mddev->readonly_mode || !test_bit(MD_RECOVERY_NEEDED, &f)))
		return "idle";
	if (test_bit(MD_RECOVERY_RESHAPE, &f))
		return "reshape";
	if (test_bit(MD_RECOVERY_SYNC, &f)) {
		if (!test_bit(MD_RECOVERY_REQUESTED, &f))
			return "resync";
		return test_bit(MD_RECOVERY_CHECK, &f) ? "check" : "repair";
	}
	return "recover";
}
