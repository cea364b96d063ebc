// Dentry cookies: a profiler's compact, stable number for a file's path,
// valid while at least one user is registered (the record pins the dentry
// and its mount); lookup_dcookie turns it back into the path.
#pragma once
#include <kavix/compiler.h>
#include <kavix/types.h>

struct dentry;
struct vfsmount;

struct dcookie_user;

KAPI struct dcookie_user *dcookie_register(void);
KAPI void dcookie_unregister(struct dcookie_user *user);
// The cookie is the dentry's address; the same dentry always gives the same.
KAPI [[nodiscard]] int get_dcookie(struct dentry *dentry, struct vfsmount *vfsmnt, unsigned long *cookie);
