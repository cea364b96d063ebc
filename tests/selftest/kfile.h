// Small files by path for the self-tests, through the calls a program would
// make (the caller has switched to KERNEL_DS): whole reads ended with a null,
// whole writes, and whether a name exists without following a last link.
#pragma once

#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/stat.h>
#include <kavix/string.h>

// At most size - 1 bytes: the count read, or the error of the open or read.
static inline long kt_read_file(const char *path, char *out, size_t size)
{
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys_read(fd, out, size - 1);
	sys_close(fd);
	out[n > 0 ? n : 0] = 0;
	return n;
}

static inline long kt_write_file(const char *path, const char *text)
{
	long fd = sys_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys_write(fd, text, strlen(text));
	sys_close(fd);
	return n;
}

static inline bool kt_exists(const char *path)
{
	struct kernel_stat64 st;
	return sys_lstat64(path, &st) == 0;
}

#include <kavix/vmalloc.h>

// A test's large buffer, taken for the test alone: kept static, such
// buffers would sit in the image's memory for the whole run (the smallest
// machines' later tests feel each page).
struct kt_scratch {
	char *p;
	explicit kt_scratch(size_t size) : p((char *)vmalloc(size)) {}
	~kt_scratch() { vfree(p); }
	kt_scratch(const kt_scratch &) = delete;
	kt_scratch &operator=(const kt_scratch &) = delete;
};
