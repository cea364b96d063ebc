// How often a text appears in the newest 16 KB of the host's kernel log,
// for self-tests that check what was logged. The buffer is taken for the
// read only: the image keeps no room for it.
#pragma once

#include <kavix/printk.h>
#include <kavix/vmalloc.h>
#include <kavix/string.h>
#include <asm/uaccess.h>

// Calls fn with the newest 16 KB of the log as a string; -1 when the log
// cannot be read, else what fn returns.
template <typename F> static inline int kt_log_with(F fn)
{
	constexpr int WINDOW = 16384;
	char *buf = (char *)vmalloc(WINDOW);
	if (!buf)
		return -1;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	int n = do_syslog(SYSLOG_ACTION_READ_ALL, buf, WINDOW - 1);
	set_fs(old_fs);
	int count = -1;
	if (n >= 0) {
		buf[n] = 0;
		count = fn(buf);
	}
	vfree(buf);
	return count;
}

static inline int kt_count_in(const char *from, const char *text)
{
	int count = 0;
	for (const char *p = strstr(from, text); p; p = strstr(p + 1, text))
		count++;
	return count;
}

// The count, or -1 when the log cannot be read.
static inline int kt_log_count(const char *text)
{
	return kt_log_with([&](const char *log) { return kt_count_in(log, text); });
}

// The count after the last appearance of `marker`, which a test prints
// first: older lines leaving the window then change nothing. -1 when the
// log cannot be read or holds no marker.
static inline int kt_log_count_after(const char *marker, const char *text)
{
	return kt_log_with([&](const char *log) {
		const char *last = nullptr;
		for (const char *p = strstr(log, marker); p; p = strstr(p + 1, marker))
			last = p;
		return last ? kt_count_in(last + strlen(marker), text) : -1;
	});
}
