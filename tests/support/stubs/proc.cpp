// /proc stand-ins for units that register entries at start-up: nothing is
#include "hosted.h"
// registered, every creation gives no entry.
#include <kavix/proc_fs.h>

struct proc_dir_entry ve0_proc_root;
struct proc_dir_entry *proc_root_fs;

KAPI void proc_move_to_global(const char *const *, int) {}
KAPI struct proc_dir_entry *proc_mkdir(const char *, struct proc_dir_entry *) { return nullptr; }
KAPI struct proc_dir_entry *create_proc_glob_entry(const char *, umode_t, struct proc_dir_entry *) { return nullptr; }
KAPI struct proc_dir_entry *create_proc_entry(const char *, umode_t, struct proc_dir_entry *) { return nullptr; }
KAPI void remove_proc_entry(const char *, struct proc_dir_entry *) {}
