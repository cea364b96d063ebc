// User and group ids as the old 16-bit calls and layouts see them: an id
// above 0xffff shows as the overflow id (kernel.overflowuid/gid, and the
// fs.* pair for file systems that store 16-bit owners), and a 16-bit -1
// stays -1 ("no change") on the way in.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

typedef u16 old_uid_t;
typedef u16 old_gid_t;

KAPI int overflowuid, overflowgid;
KAPI int fs_overflowuid, fs_overflowgid;

static inline old_uid_t high2lowuid(uid_t uid) { return uid > 0xffff ? (old_uid_t)overflowuid : (old_uid_t)uid; }
static inline old_gid_t high2lowgid(gid_t gid) { return gid > 0xffff ? (old_gid_t)overflowgid : (old_gid_t)gid; }
static inline uid_t low2highuid(old_uid_t uid) { return uid == (old_uid_t)-1 ? (uid_t)-1 : (uid_t)uid; }
static inline gid_t low2highgid(old_gid_t gid) { return gid == (old_gid_t)-1 ? (gid_t)-1 : (gid_t)gid; }
