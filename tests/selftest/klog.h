// How often a text appears in the newest 16 KB of the host's kernel log,
// for self-tests that check what was logged. The buffer is taken for the
// read only: the image keeps no room for it.
#pragma once

#include <kavix/printk.h>
#include <kavix/vmalloc.h>
#include <kavix/string.h>
#include <asm/uaccess.h>

// The count, or -1 when the log cannot be read.
static inline int kt_log_count(const char *text)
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
		count = 0;
		for (const char *p = strstr(buf, text); p; p = strstr(p + 1, text))
			count++;
	}
	vfree(buf);
	return count;
}
