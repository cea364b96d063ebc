// Named parameters of built-in units and modules: the record each declaration
// places in the "__param" section, the typed setters and getters, and the
// command-line dispatcher that routes name=value words to them.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

struct kernel_param;

// A setter gets the text after "=" (null when the word had none) and returns 0
// or a negated error; a getter writes the value's text and returns its length.
typedef int (*param_set_fn)(const char *val, const struct kernel_param *kp);
typedef int (*param_get_fn)(char *buffer, const struct kernel_param *kp);

struct param_string_spec {
	unsigned int maxlen; // capacity of string, terminator included
	char *string;
};

struct param_array_spec {
	unsigned int max;  // capacity in elements
	unsigned int *num; // count of elements set, or null
	param_set_fn set;
	param_get_fn get;
	unsigned int elemsize;
	void *elem;
};

struct kernel_param {
	const char *name; // built-in units: "unit.param"; modules: "param"
	u16 perm;         // mode of the sysfs file; 0: no file
	param_set_fn set;
	param_get_fn get;
	union {
		void *arg;
		const struct param_string_spec *str;
		const struct param_array_spec *arr;
	};
};

// The link packs the records of every built-in unit back to back; any change
// of size or alignment breaks the walk from __start___param to __stop___param.
static_assert(sizeof(struct kernel_param) == 20, "kernel_param layout");
static_assert(alignof(struct kernel_param) == sizeof(void *), "kernel_param alignment");

extern "C" const struct kernel_param __start___param[], __stop___param[];

// Cuts text (in place) into words and hands each to the matching record's
// setter, or to unknown for words no record claims. Stops at the first error
// and returns it; name only prefixes the messages.
KAPI int parse_args(const char *name, char *args, struct kernel_param *params, unsigned num,
		    int (*unknown)(char *param, char *val));

// Cuts the next word off args; *val is null when the word has no "=". Returns
// the start of the following word.
KAPI char *next_arg(char *args, char **param, char **val);

KAPI int param_set_byte(const char *val, const struct kernel_param *kp);
KAPI int param_get_byte(char *buffer, const struct kernel_param *kp);
KAPI int param_set_short(const char *val, const struct kernel_param *kp);
KAPI int param_get_short(char *buffer, const struct kernel_param *kp);
KAPI int param_set_ushort(const char *val, const struct kernel_param *kp);
KAPI int param_get_ushort(char *buffer, const struct kernel_param *kp);
KAPI int param_set_int(const char *val, const struct kernel_param *kp);
KAPI int param_get_int(char *buffer, const struct kernel_param *kp);
KAPI int param_set_uint(const char *val, const struct kernel_param *kp);
KAPI int param_get_uint(char *buffer, const struct kernel_param *kp);
KAPI int param_set_long(const char *val, const struct kernel_param *kp);
KAPI int param_get_long(char *buffer, const struct kernel_param *kp);
KAPI int param_set_ulong(const char *val, const struct kernel_param *kp);
KAPI int param_get_ulong(char *buffer, const struct kernel_param *kp);
// The target keeps pointing into the parsed text, which must outlive it.
KAPI int param_set_charp(const char *val, const struct kernel_param *kp);
KAPI int param_get_charp(char *buffer, const struct kernel_param *kp);
// bool and invbool targets are int.
KAPI int param_set_bool(const char *val, const struct kernel_param *kp);
KAPI int param_get_bool(char *buffer, const struct kernel_param *kp);
KAPI int param_set_invbool(const char *val, const struct kernel_param *kp);
KAPI int param_get_invbool(char *buffer, const struct kernel_param *kp);
KAPI int param_set_copystring(const char *val, const struct kernel_param *kp);
KAPI int param_get_string(char *buffer, const struct kernel_param *kp);
KAPI int param_array_set(const char *val, const struct kernel_param *kp);
KAPI int param_array_get(char *buffer, const struct kernel_param *kp);

// Comma-separated elements of size bytes from elem on, each through set; at
// least min and at most max of them. val is cut at the commas in place.
KAPI int param_array(const char *name, const char *val, unsigned int min, unsigned int max, void *elem,
		     unsigned int size, param_set_fn set, unsigned int *num);

// Declarations. A built-in unit defines MODULE_PARAM_PREFIX (its name and a
// dot, e.g. "printk.") before using them; KBUILD_MODNAME supplies it otherwise.
// A module's parameters are named without prefix: the loader hands each its
// own records.
#ifdef MODULE
#define MODULE_PARAM_PREFIX ""
#elif !defined(MODULE_PARAM_PREFIX) && defined(KBUILD_MODNAME)
#define MODULE_PARAM_PREFIX KBUILD_MODNAME "."
#endif

// A "tag=value" string of the module's .modinfo section (nothing in the
// image, whose units carry no such section).
#define ___MODULE_INFO_ID(a, b) a##b
#define __MODULE_INFO_ID(a, b) ___MODULE_INFO_ID(a, b)
#ifdef MODULE
#define __MODULE_INFO(tag, name, info)                                                    \
	static const char __MODULE_INFO_ID(__mod_##name, __COUNTER__)[] __used             \
		__section(".modinfo") __aligned(1) = #tag "=" info
#else
#define __MODULE_INFO(tag, name, info) static_assert(true, "")
#endif
#define __MODULE_PARM_TYPE(name, _type) __MODULE_INFO(parmtype, name##type, #name ":" _type)

namespace kparam_detail {
template <typename A, typename B> inline constexpr bool same = false;
template <typename A> inline constexpr bool same<A, A> = true;
} // namespace kparam_detail

// The C type each parameter type name stores into.
#define __param_ctype_byte unsigned char
#define __param_ctype_short short
#define __param_ctype_ushort unsigned short
#define __param_ctype_int int
#define __param_ctype_uint unsigned int
#define __param_ctype_long long
#define __param_ctype_ulong unsigned long
#define __param_ctype_charp char *
#define __param_ctype_bool int
#define __param_ctype_invbool int

#define param_check_type(name, var, type)                                                    \
	static_assert(kparam_detail::same<__typeof__(var), __param_ctype_##type>,            \
		      "parameter " #name ": variable is not of type " #type)

// No parameter file may be writable by everyone.
#define param_check_perm(name, perm)                                                          \
	static_assert(((perm) & ~0777) == 0 && ((perm) & 2) == 0,                               \
		      "parameter " #name ": bad permission")

#define __module_param_call(prefix, name, setfn, getfn, argval, perm)                         \
	param_check_perm(name, perm);                                                         \
	static const char __param_str_##name[] = prefix #name;                                \
	static const struct kernel_param __param_##name                                       \
		__table_entry __section("__param") __aligned(sizeof(void *)) = {              \
			__param_str_##name, (perm), (setfn), (getfn), { argval } }

#define module_param_call(name, setfn, getfn, arg, perm)                                      \
	__module_param_call(MODULE_PARAM_PREFIX, name, setfn, getfn, (void *)(arg), perm)

#define module_param_named(name, value, type, perm)                                           \
	param_check_type(name, value, type);                                                  \
	module_param_call(name, param_set_##type, param_get_##type, &(value), perm);          \
	__MODULE_PARM_TYPE(name, #type)

#define module_param(name, type, perm) module_param_named(name, name, type, perm)

#define module_param_string(name, buffer, len, perm)                                          \
	static_assert((len) <= sizeof(buffer), "parameter " #name ": buffer too small");     \
	static const struct param_string_spec __param_string_##name = { (len), (buffer) };    \
	module_param_call(name, param_set_copystring, param_get_string,                       \
			  &__param_string_##name, perm);                                      \
	__MODULE_PARM_TYPE(name, "string")

#define module_param_array_named(name, array, type, nump, perm)                               \
	param_check_type(name, (array)[0], type);                                             \
	static const struct param_array_spec __param_arr_##name = {                          \
		ARRAY_SIZE(array), (nump), param_set_##type, param_get_##type,                 \
		sizeof((array)[0]), (array) };                                                 \
	module_param_call(name, param_array_set, param_array_get, &__param_arr_##name, perm);  \
	__MODULE_PARM_TYPE(name, "array of " #type)

#define module_param_array(name, type, nump, perm) module_param_array_named(name, name, type, nump, perm)
