// I/O priorities: a 16-bit value with the class in the top three bits and
// the level below, carried by tasks, bios and requests.
#pragma once

#include <kavix/compiler.h>

struct task_struct;

#define IOPRIO_BITS 16
#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_PRIO_MASK ((1UL << IOPRIO_CLASS_SHIFT) - 1)
#define IOPRIO_PRIO_CLASS(mask) ((mask) >> IOPRIO_CLASS_SHIFT)
#define IOPRIO_PRIO_DATA(mask) ((mask) & IOPRIO_PRIO_MASK)
#define IOPRIO_PRIO_VALUE(cls, data) (((cls) << IOPRIO_CLASS_SHIFT) | (data))

enum { IOPRIO_CLASS_NONE, IOPRIO_CLASS_RT, IOPRIO_CLASS_BE, IOPRIO_CLASS_IDLE };

// Levels 0 (highest) to 7 within the real-time and best-effort classes.
#define IOPRIO_BE_NR 8
#define IOPRIO_NORM 4

// Which tasks a call names; the last one is a beancounter by id.
enum { IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP, IOPRIO_WHO_USER };
#define IOPRIO_WHO_UBC 1000

// Best-effort level of a task of class none: nice -20..19 maps to 0..7.
static inline int task_nice_ioprio_value(int nice) { return (nice + 20) / 5; }

KAPI [[nodiscard]] int set_task_ioprio(struct task_struct *task, int ioprio);
KAPI int get_task_ioprio(struct task_struct *task);
KAPI int ioprio_best(unsigned short aprio, unsigned short bprio);
