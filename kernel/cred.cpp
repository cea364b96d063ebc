// The identity calls: a task's real, effective, saved and file-system user
// and group ids. Every check is made before anything changes, so a refused
// call leaves all ids as they were; a change of the real uid moves the task
// to that user's accounting structure, and a change of an effective id makes
// the address space follow the set-id dump policy.
#include <kavix/cn_proc.h>
#include <kavix/cred.h>
#include <kavix/user_namespace.h>
#include <kavix/nsproxy.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/security.h>
#include <kavix/key.h>
#include <kavix/mm_types.h>
#include <kavix/binfmts.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>

// Changes and reports the ids of the calling task. The set calls take a copy of the old ids, test
// what was asked against that copy or a capability, then store the result in current. Where an
// effective or file-system id changes, id_change_dump_policy runs before that id is stored.
// set_user is the one step after the permission tests that can fail, so it comes before any other
// id is written. Outside the two setfs calls, the file-system id is set equal to the effective
// one. The key code and the process-event connector are told last, once the new ids are in place.
#define NO_CHANGE ((unsigned)-1)

// The address space of a task that changed ids follows the set-id policy.
static void id_change_dump_policy(void)
{
	// A kernel thread has no address space, so there is no dump setting to change.
	if (current->mm)
		set_dumpable(current->mm, suid_dumpable);
	// Orders the dump setting before the id stores that follow in the callers: another CPU using
	// the matching read barrier cannot see the new ids with the old setting.
	smp_wmb();
}

// Looks up the accounting structure of the new user, tests the process limit and only then
// switches to it and stores the real uid. A failure returns -EAGAIN with the task untouched.
// Permission is the caller's business, and so is dumpclear, which says that the effective uid is
// about to change as well.
KAPI int set_user(uid_t new_ruid, int dumpclear)
{
	struct user_namespace *ns = current->nsproxy ? current->nsproxy->user_ns : &init_user_ns;
	struct user_struct *new_user = alloc_uid(ns, new_ruid);
	if (!new_user)
		return -EAGAIN;
	// The limit is the caller's own, compared with the processes the target user already has: with
	// a limit of 100, a user at 99 passes and one at 100 is refused. The namespace's root user is
	// exempt.
	if ((unsigned long)atomic_read(&new_user->processes) >= current->signal->rlim[RLIMIT_NPROC].rlim_cur &&
	    new_user != ns->root_user) {
		// Gives back the reference alloc_uid took; on success switch_uid hands it to the task
		// instead.
		free_uid(new_user);
		return -EAGAIN;
	}
	switch_uid(new_user);
	if (dumpclear)
		id_change_dump_policy();
	current->uid = new_ruid;
	return 0;
}

// ---- user ids -------------------------------------------------------------------

KAPI long sys_setuid(uid_t uid)
{
	uid_t old_ruid = current->uid, old_euid = current->euid, old_suid = current->suid;
	uid_t new_suid = old_suid;
	if (capable(CAP_SETUID)) {
		if (uid != old_ruid && set_user(uid, old_euid != uid) < 0)
			return -EAGAIN;
		// With the capability all ids become uid, so no old id is left to return to. Without it
		// the saved uid stays: real 1000 and saved 0 may switch the effective uid between the two.
		new_suid = uid;
	} else if (uid != current->uid && uid != new_suid) {
		return -EPERM;
	}
	// Needed besides the set_user argument, because set_user is skipped when the real uid already
	// matches or the caller lacks the capability.
	if (old_euid != uid)
		id_change_dump_policy();
	current->fsuid = current->euid = uid;
	current->suid = new_suid;
	key_fsuid_changed(current);
	proc_id_connector(current, PROC_EVENT_UID);
	return cap_task_post_setuid(old_ruid, old_euid, old_suid, LSM_SETID_ID);
}

// Either argument may be NO_CHANGE. Both are tested before set_user runs, so a refused euid cannot
// leave a changed real uid behind.
KAPI long sys_setreuid(uid_t ruid, uid_t euid)
{
	uid_t old_ruid = current->uid, old_euid = current->euid, old_suid = current->suid;
	uid_t new_ruid = old_ruid, new_euid = old_euid;
	if (ruid != NO_CHANGE) {
		new_ruid = ruid;
		// The saved uid is not accepted as a new real uid without the capability, though the test
		// for euid below does accept it.
		if (old_ruid != ruid && old_euid != ruid && !capable(CAP_SETUID))
			return -EPERM;
	}
	if (euid != NO_CHANGE) {
		new_euid = euid;
		if (old_ruid != euid && old_euid != euid && old_suid != euid && !capable(CAP_SETUID))
			return -EPERM;
	}
	if (new_ruid != old_ruid && set_user(new_ruid, new_euid != old_euid) < 0)
		return -EAGAIN;
	if (new_euid != old_euid)
		id_change_dump_policy();
	current->fsuid = current->euid = new_euid;
	// With real 1000, effective 0 and saved 0, setting only euid to 1000 keeps saved 0, so a later
	// call may go back to 0. Passing 1000 for both makes the saved uid 1000 too.
	if (ruid != NO_CHANGE || (euid != NO_CHANGE && euid != old_ruid))
		current->suid = current->euid;
	key_fsuid_changed(current);
	proc_id_connector(current, PROC_EVENT_UID);
	return cap_task_post_setuid(old_ruid, old_euid, old_suid, LSM_SETID_RE);
}

// Also serves the group call below.
static bool one_of(uid_t id, uid_t a, uid_t b, uid_t c) { return id == a || id == b || id == c; }

// Sets the three ids independently; without the capability each must equal one of the three old
// ones, so they can be swapped but no new id gained.
KAPI long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
	uid_t old_ruid = current->uid, old_euid = current->euid, old_suid = current->suid;
	if (!capable(CAP_SETUID)) {
		if (ruid != NO_CHANGE && !one_of(ruid, old_ruid, old_euid, old_suid))
			return -EPERM;
		if (euid != NO_CHANGE && !one_of(euid, old_ruid, old_euid, old_suid))
			return -EPERM;
		if (suid != NO_CHANGE && !one_of(suid, old_ruid, old_euid, old_suid))
			return -EPERM;
	}
	// NO_CHANGE is ruled out before the comparison, since it would otherwise differ from the old
	// euid and count as a change.
	if (ruid != NO_CHANGE && ruid != old_ruid && set_user(ruid, euid != NO_CHANGE && euid != old_euid) < 0)
		return -EAGAIN;
	if (euid != NO_CHANGE) {
		if (euid != old_euid)
			id_change_dump_policy();
		current->euid = euid;
	}
	// Runs even when euid is NO_CHANGE, so an fsuid set apart by sys_setfsuid is pulled back to
	// the effective uid.
	current->fsuid = current->euid;
	if (suid != NO_CHANGE)
		current->suid = suid;
	key_fsuid_changed(current);
	proc_id_connector(current, PROC_EVENT_UID);
	return cap_task_post_setuid(old_ruid, old_euid, old_suid, LSM_SETID_RES);
}

// Stops at the first copy that fails and returns its error; values already copied out stay
// written.
KAPI long sys_getresuid(uid_t *ruid, uid_t *euid, uid_t *suid)
{
	int retval = put_user(current->uid, ruid);
	if (!retval)
		retval = put_user(current->euid, euid);
	if (!retval)
		retval = put_user(current->suid, suid);
	return retval;
}

// Returns the old fsuid whether or not it changed.
KAPI long sys_setfsuid(uid_t uid)
{
	uid_t old_fsuid = current->fsuid;
	// A refusal is not reported as an error: the caller can only tell by calling again and
	// comparing the returned fsuid.
	if (uid == current->uid || uid == current->euid || uid == current->suid || uid == current->fsuid ||
	    capable(CAP_SETUID)) {
		if (uid != old_fsuid) {
			id_change_dump_policy();
			current->fsuid = uid;
		}
	}
	key_fsuid_changed(current);
	proc_id_connector(current, PROC_EVENT_UID);
	(void)cap_task_post_setuid(old_fsuid, NO_CHANGE, NO_CHANGE, LSM_SETID_FS);
	return old_fsuid;
}

// ---- group ids ------------------------------------------------------------------

KAPI long sys_setgid(gid_t gid)
{
	gid_t old_egid = current->egid;
	if (capable(CAP_SETGID)) {
		if (old_egid != gid)
			id_change_dump_policy();
		// Group ids have no per-user accounting to switch, so nothing can fail once the permission
		// test has passed.
		current->gid = current->egid = current->sgid = current->fsgid = gid;
	} else if (gid == current->gid || gid == current->sgid) {
		if (old_egid != gid)
			id_change_dump_policy();
		// The real and saved gid stay as they are, which lets the task switch back later.
		current->egid = current->fsgid = gid;
	} else {
		return -EPERM;
	}
	key_fsgid_changed(current);
	proc_id_connector(current, PROC_EVENT_GID);
	return 0;
}

KAPI long sys_setregid(gid_t rgid, gid_t egid)
{
	gid_t old_rgid = current->gid, old_egid = current->egid;
	gid_t new_rgid = old_rgid, new_egid = old_egid;
	if (rgid != NO_CHANGE) {
		if (old_rgid != rgid && old_egid != rgid && !capable(CAP_SETGID))
			return -EPERM;
		new_rgid = rgid;
	}
	if (egid != NO_CHANGE) {
		if (old_rgid != egid && old_egid != egid && current->sgid != egid && !capable(CAP_SETGID))
			return -EPERM;
		new_egid = egid;
	}
	if (new_egid != old_egid)
		id_change_dump_policy();
	// The same rule as for the saved uid in sys_setreuid, measured against the real gid from
	// before the call.
	if (rgid != NO_CHANGE || (egid != NO_CHANGE && egid != old_rgid))
		current->sgid = new_egid;
	current->fsgid = new_egid;
	current->egid = new_egid;
	current->gid = new_rgid;
	key_fsgid_changed(current);
	proc_id_connector(current, PROC_EVENT_GID);
	return 0;
}

KAPI long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
	gid_t old_rgid = current->gid, old_egid = current->egid, old_sgid = current->sgid;
	if (!capable(CAP_SETGID)) {
		if (rgid != NO_CHANGE && !one_of(rgid, old_rgid, old_egid, old_sgid))
			return -EPERM;
		if (egid != NO_CHANGE && !one_of(egid, old_rgid, old_egid, old_sgid))
			return -EPERM;
		if (sgid != NO_CHANGE && !one_of(sgid, old_rgid, old_egid, old_sgid))
			return -EPERM;
	}
	if (egid != NO_CHANGE) {
		if (egid != old_egid)
			id_change_dump_policy();
		current->egid = egid;
	}
	// As in sys_setresuid, this happens even if no effective gid was given.
	current->fsgid = current->egid;
	if (rgid != NO_CHANGE)
		current->gid = rgid;
	if (sgid != NO_CHANGE)
		current->sgid = sgid;
	key_fsgid_changed(current);
	proc_id_connector(current, PROC_EVENT_GID);
	return 0;
}

KAPI long sys_getresgid(gid_t *rgid, gid_t *egid, gid_t *sgid)
{
	int retval = put_user(current->gid, rgid);
	if (!retval)
		retval = put_user(current->egid, egid);
	if (!retval)
		retval = put_user(current->sgid, sgid);
	return retval;
}

KAPI long sys_setfsgid(gid_t gid)
{
	gid_t old_fsgid = current->fsgid;
	// The capability is consulted only when gid matches none of the four current ids.
	if (gid == current->gid || gid == current->egid || gid == current->sgid || gid == current->fsgid ||
	    capable(CAP_SETGID)) {
		if (gid != old_fsgid) {
			id_change_dump_policy();
			current->fsgid = gid;
		}
	}
	key_fsgid_changed(current);
	proc_id_connector(current, PROC_EVENT_GID);
	return old_fsgid;
}

KAPI long sys_getuid(void) { return current->uid; }
KAPI long sys_geteuid(void) { return current->euid; }
KAPI long sys_getgid(void) { return current->gid; }
KAPI long sys_getegid(void) { return current->egid; }
