// The basic and extended fields of task statistics (times, ids, faults,
// memory integrals, I/O counters) and the integrals behind them.
#pragma once
#include <kavix/compiler.h>

struct taskstats;
struct task_struct;
KAPI void bacct_add_tsk(struct taskstats *stats, struct task_struct *tsk);
KAPI void xacct_add_tsk(struct taskstats *stats, struct task_struct *tsk);
// Brings the memory integrals up to the task's system time: when system
// time is charged and at exec. Exit needs no call: with its memory the
// task's system time grows only where it is charged.
KAPI void acct_update_integrals(struct task_struct *tsk);
// Process creation clears them with the rest of the new task's counters.
KAPI void acct_clear_integrals(struct task_struct *tsk);
