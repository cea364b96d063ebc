// Environments: the host environment ve0 and the per-environment state that
// other subsystems reach through the current task's execution environment.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/wait.h>

typedef unsigned int envid_t;

struct ve_struct {
	envid_t veid; // 0 for ve0

	// The environment's kernel log: for ve0 these point at the host ring's
	// own objects, for a container at its one-page log (filled at first use).
	wait_queue_head_t *_log_wait;
	unsigned long *_log_start;
	unsigned long *_log_end;
	unsigned long *_logged_chars;
	char *log_buf;
};

KAPI struct ve_struct ve0;

struct task_struct;
KAPI void prepare_ve0_process(struct task_struct *tsk);
KAPI void init_ve0(void);
KAPI void prepare_ve0_proc_root(void);
KAPI void prepare_ve0_sysctl(void);
KAPI void init_ve_system(void);

#define get_ve0() (&ve0)
#define ve_is_super(env) ((env) == get_ve0())
