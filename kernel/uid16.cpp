// The system calls that take or give user and group ids as 16-bit values,
// for programs built against the old ABI: each converts its ids and calls
// the 32-bit call. Also the overflow ids those conversions show.
#include <kavix/highuid.h>
#include <kavix/syscalls.h>
#include <kavix/cred.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

// Bridges callers with 16-bit ids to the full-width calls: ids passed in are widened with
// low2highuid or low2highgid before the matching call runs, and ids read from the current task are
// narrowed with high2lowuid or high2lowgid on the way out. The setters return the wide call's
// result unchanged. Group lists are converted entry by entry, since the user's array holds 16-bit
// entries.
int overflowuid = 65534, overflowgid = 65534;
int fs_overflowuid = 65534, fs_overflowgid = 65534;

KAPI long sys_chown16(const char *filename, old_uid_t user, old_gid_t group)
{
	return sys_chown(filename, low2highuid(user), low2highgid(group));
}

KAPI long sys_lchown16(const char *filename, old_uid_t user, old_gid_t group)
{
	return sys_lchown(filename, low2highuid(user), low2highgid(group));
}

KAPI long sys_fchown16(unsigned int fd, old_uid_t user, old_gid_t group)
{
	return sys_fchown(fd, low2highuid(user), low2highgid(group));
}

KAPI long sys_setregid16(old_gid_t rgid, old_gid_t egid) { return sys_setregid(low2highgid(rgid), low2highgid(egid)); }
KAPI long sys_setgid16(old_gid_t gid) { return sys_setgid(low2highgid(gid)); }
KAPI long sys_setreuid16(old_uid_t ruid, old_uid_t euid) { return sys_setreuid(low2highuid(ruid), low2highuid(euid)); }
KAPI long sys_setuid16(old_uid_t uid) { return sys_setuid(low2highuid(uid)); }

KAPI long sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid)
{
	return sys_setresuid(low2highuid(ruid), low2highuid(euid), low2highuid(suid));
}

KAPI long sys_getresuid16(old_uid_t *ruid, old_uid_t *euid, old_uid_t *suid)
{
	// The three copies run in order and stop at the first that faults, so on an error the caller
	// may already hold the real id, or the real and effective ids.
	int retval = put_user(high2lowuid(current->uid), ruid);
	if (!retval)
		retval = put_user(high2lowuid(current->euid), euid);
	if (!retval)
		retval = put_user(high2lowuid(current->suid), suid);
	return retval;
}

KAPI long sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid)
{
	return sys_setresgid(low2highgid(rgid), low2highgid(egid), low2highgid(sgid));
}

KAPI long sys_getresgid16(old_gid_t *rgid, old_gid_t *egid, old_gid_t *sgid)
{
	int retval = put_user(high2lowgid(current->gid), rgid);
	if (!retval)
		retval = put_user(high2lowgid(current->egid), egid);
	if (!retval)
		retval = put_user(high2lowgid(current->sgid), sgid);
	return retval;
}

KAPI long sys_setfsuid16(old_uid_t uid) { return sys_setfsuid(low2highuid(uid)); }
KAPI long sys_setfsgid16(old_gid_t gid) { return sys_setfsgid(low2highgid(gid)); }

KAPI long sys_getgroups16(int gidsetsize, old_gid_t *grouplist)
{
	if (gidsetsize < 0)
		return -EINVAL;
	// The reference keeps the list alive while its ids are copied out. Errors below set i instead
	// of returning, so that control still reaches put_group_info.
	struct group_info *gi = get_group_info(current->group_info);
	long i = gi->ngroups;
	// Size 0 only asks for the count. With 3 groups, a size of 2 gives -EINVAL before anything is
	// written, and a size of 5 writes 3 entries and returns 3.
	if (gidsetsize) {
		if (i > gidsetsize) {
			i = -EINVAL;
		} else {
			for (long n = 0; n < (long)gi->ngroups; n++)
				if (put_user(high2lowgid(GROUP_AT(gi, n)), grouplist + n)) {
					i = -EFAULT;
					break;
				}
		}
	}
	put_group_info(gi);
	return i;
}

// The 16-bit list, each id widened.
static int groups16_from_user(struct group_info *gi, const void *list)
{
	const old_gid_t *grouplist = (const old_gid_t *)list;
	// The length comes from gi, so ngroups must be set before this runs. A fault at entry n leaves
	// the entries before it already filled in.
	for (int n = 0; n < gi->ngroups; n++) {
		old_gid_t g;
		if (get_user(g, grouplist + n))
			return -EFAULT;
		GROUP_AT(gi, n) = low2highgid(g);
	}
	return 0;
}

KAPI long sys_setgroups16(int gidsetsize, old_gid_t *grouplist)
{
	return set_user_groups(gidsetsize, groups16_from_user, grouplist);
}

KAPI long sys_getuid16(void) { return high2lowuid(current->uid); }
KAPI long sys_geteuid16(void) { return high2lowuid(current->euid); }
KAPI long sys_getgid16(void) { return high2lowgid(current->gid); }
KAPI long sys_getegid16(void) { return high2lowgid(current->egid); }
