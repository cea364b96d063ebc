// Anonymous-inode files: epoll instances, signal files and event counters
// are files with no place in the name space, all sharing one inode of the
// internal "anon_inodefs" file system.
#pragma once

#include <kavix/compiler.h>

struct file;
struct inode;
struct file_operations;

#define ANON_INODE_FS_MAGIC 0x09041934

// Makes a file named `name` with the given operations and private data and
// installs it in a free descriptor; 0 and the three results, or an error.
KAPI int anon_inode_getfd(int *pfd, struct inode **pinode, struct file **pfile, const char *name,
			  const struct file_operations *fops, void *priv);
KAPI int anon_inode_init(void);
