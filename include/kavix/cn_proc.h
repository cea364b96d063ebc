// Process events over the connector: the record listeners receive, and
// the calls the core kernel makes at fork, exec, id changes and exit
// (drivers/connector/cn_proc.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

enum proc_cn_mcast_op {
	PROC_CN_MCAST_LISTEN = 1,
	PROC_CN_MCAST_IGNORE = 2,
};

#define PROC_EVENT_NONE 0x00000000u
#define PROC_EVENT_FORK 0x00000001u
#define PROC_EVENT_EXEC 0x00000002u
#define PROC_EVENT_UID 0x00000004u
#define PROC_EVENT_GID 0x00000040u
#define PROC_EVENT_EXIT 0x80000000u

// User ABI: the data of a process-event message; the time is only 4-byte
// aligned after the connector header.
struct proc_event {
	u32 what;
	u32 cpu;
	u64 timestamp_ns __attribute__((aligned(4)));
	union {
		struct {
			u32 err;
		} ack;
		struct {
			s32 parent_pid, parent_tgid, child_pid, child_tgid;
		} fork;
		struct {
			s32 process_pid, process_tgid;
		} exec;
		struct {
			s32 process_pid, process_tgid;
			u32 r, e; // the real and effective uid or gid
		} id;
		struct {
			s32 process_pid, process_tgid;
			u32 exit_code, exit_signal;
		} exit;
	} event_data;
};
static_assert(sizeof(struct proc_event) == 32 && __builtin_offsetof(struct proc_event, event_data) == 16);

#ifndef __KAVIX_USER
struct task_struct;
KAPI void proc_fork_connector(struct task_struct *task);
KAPI void proc_exec_connector(struct task_struct *task);
KAPI void proc_id_connector(struct task_struct *task, int which_id);
KAPI void proc_exit_connector(struct task_struct *task);
#endif
