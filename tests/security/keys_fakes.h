// The fake machine the key service's unit tests run on: tasks with their
// signal records and environments, a scripted random source, a clock,
// queued work and RCU callbacks run when the test drains them, user
// memory with an unreadable range, and a user-mode launcher whose program
// is a function of the test run as a helper task.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct task_struct;
struct ve_struct;

namespace kf {

struct Task;
// A task of its own thread group in env, with ids all uid / gid.
Task *make_task(ve_struct *env, unsigned uid, unsigned gid, int pid);
task_struct *ts(Task *t);
void run_as(Task *t);
Task *current_task();
void destroy_all_tasks();

extern ve_struct env_a, env_b; // two containers besides the host

// get_random_bytes hands these out first (then a counter).
extern std::vector<unsigned> random_script;
extern long now_seconds;
// Queued key collection and RCU callbacks, run until nothing is left.
void drain();

// Capabilities the caller holds (a capability test answers from this).
extern unsigned caps;

// User memory: [bad_user, bad_user + 4096) faults.
extern char *bad_user;

// The user-mode launcher: each exec is recorded; the program is the
// function below, run as a helper task in the host with the session
// keyring it was given, its result the exit status.
struct Helper {
	std::vector<std::string> argv, envp;
};
extern std::vector<Helper> helpers;
extern std::function<int(const Helper &)> helper_program;
} // namespace kf
