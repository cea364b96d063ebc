// Static instrumentation markers: named points with a printf-style format,
// compiled into the image and into modules, costing one test of a byte
// until a probe registered under their name is armed.
#pragma once
#include <kavix/compiler.h>
#include <kavix/types.h>

struct module;
struct marker;

typedef void marker_probe_func(const struct marker *mdata, void *private_data, const char *fmt, ...);

struct marker {
	const char *name;
	const char *format;
	char state; // 1: a probe is connected
	marker_probe_func *call;
	void *private_;
} __attribute__((aligned(8)));

KAPI void __mark_empty_function(const struct marker *mdata, void *private_data, const char *fmt, ...);

// trace_mark(name, format, args...): the marker record lives in __markers,
// its name and format in __markers_strings.
#define __trace_mark(name, call_data, format, ...)                                                        \
	do {                                                                                               \
		static const char __mstrtab_##name[] __section("__markers_strings") = #name "\0" format;  \
		static struct marker __mark_##name __used __section("__markers") = {                      \
			__mstrtab_##name, &__mstrtab_##name[sizeof(#name)], 0, __mark_empty_function, nullptr}; \
		if (__builtin_expect(__atomic_load_n(&__mark_##name.state, __ATOMIC_ACQUIRE), 0))          \
			(*__mark_##name.call)(&__mark_##name, call_data, format, ##__VA_ARGS__);           \
	} while (0)
#define trace_mark(name, format, ...) __trace_mark(name, nullptr, format, ##__VA_ARGS__)

KAPI struct marker __start___markers[], __stop___markers[];

KAPI [[nodiscard]] int marker_probe_register(const char *name, const char *format, marker_probe_func *probe,
					     void *private_data);
// The probe's private data, or the error pointer -ENOENT.
KAPI void *marker_probe_unregister(const char *name);
KAPI void *marker_probe_unregister_private_data(void *private_data);
KAPI [[nodiscard]] int marker_arm(const char *name);
KAPI [[nodiscard]] int marker_disarm(const char *name);
KAPI void *marker_get_private_data(const char *name);

// For the module loader.
KAPI void marker_update_probe_range(struct marker *begin, struct marker *end, struct module *probe_module,
				    int *refcount);
KAPI void marker_update_probes(struct module *probe_module);
KAPI void module_update_markers(struct module *probe_module, int *refcount);
