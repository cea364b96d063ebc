// Sequential files for units tested without a file system: their /proc
// listings are never opened, so every operation refuses or prints nothing.
#include "hosted.h"
#include <kavix/seq_file.h>
#include <kavix/errno.h>

int seq_open(struct file *, const struct seq_operations *) { return -ENOSYS; }
ssize_t seq_read(struct file *, char *, size_t, loff_t *) { return -ENOSYS; }
loff_t seq_lseek(struct file *, loff_t, int) { return -ENOSYS; }
int seq_release(struct inode *, struct file *) { return 0; }
int seq_puts(struct seq_file *, const char *) { return 0; }
int seq_putc(struct seq_file *, char) { return 0; }
int seq_printf(struct seq_file *, const char *, ...) { return 0; }
struct list_head *seq_list_start(struct list_head *, loff_t) { return nullptr; }
struct list_head *seq_list_next(void *, struct list_head *, loff_t *) { return nullptr; }
