// Kernel and module parameters: the word splitter and dispatcher behind the
// boot command line and module options, and the standard typed setters and
// getters that parameter declarations point at.
#include <kavix/moduleparam.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <asm/irqflags.h>

static constexpr size_t CHARP_MAX = 1024;

static char dash2underscore(char c)
{
	return c == '-' ? '_' : c;
}

// Words may spell "_" as "-": foo-bar=1 sets foo_bar.
static bool parameq(const char *input, const char *name)
{
	for (size_t i = 0; dash2underscore(input[i]) == name[i]; i++)
		if (input[i] == '\0')
			return true;
	return false;
}

static int parse_one(char *param, char *val, struct kernel_param *params, unsigned num,
		     int (*unknown)(char *param, char *val))
{
	for (unsigned i = 0; i < num; i++) {
		if (parameq(param, params[i].name)) {
			// A record without setter is read-only, not a reason to jump
			// through a null pointer.
			if (!params[i].set)
				return -EPERM;
			return params[i].set(val, &params[i]);
		}
	}
	if (unknown)
		return unknown(param, val);
	return -ENOENT;
}

KAPI char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;
	char *next;

	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}

	for (i = 0; args[i]; i++) {
		if (args[i] == ' ' && !in_quote)
			break;
		// Position 0 doubles as "none seen": a word never starts with its "=".
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		// The quotes belong to the command line, not to the value.
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
		if (quoted && args[i - 1] == '"')
			args[i - 1] = '\0';
	}

	if (args[i]) {
		args[i] = '\0';
		next = args + i + 1;
	} else {
		next = args + i;
	}

	while (*next == ' ')
		next++;
	return next;
}

KAPI int parse_args(const char *name, char *args, struct kernel_param *params, unsigned num,
		    int (*unknown)(char *param, char *val))
{
	char *param, *val;

	while (*args == ' ')
		args++;

	while (*args) {
		args = next_arg(args, &param, &val);
		bool irq_was_disabled = irqs_disabled();
		int ret = parse_one(param, val, params, num, unknown);
		if (irq_was_disabled && !irqs_disabled())
			printk(KERN_WARNING "parse_args(): option '%s' enabled irq's!\n", param);

		switch (ret) {
		case 0:
			break;
		case -ENOENT:
			printk(KERN_ERR "%s: Unknown parameter `%s'\n", name, param);
			return ret;
		case -ENOSPC:
			printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", name, val ? val : "", param);
			return ret;
		default:
			printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", name, val ? val : "", param);
			return ret;
		}
	}
	return 0;
}

// Numbers: no value or no digits is -EINVAL, trailing text is ignored, and a
// value the target type cannot hold is refused rather than cut.
template <typename T, typename Wide, Wide (*conv)(const char *, char **, unsigned int)>
static int set_number(const char *val, const struct kernel_param *kp)
{
	char *end;

	if (!val)
		return -EINVAL;
	Wide l = conv(val, &end, 0);
	if (end == val || (Wide)(T)l != l)
		return -EINVAL;
	*(T *)kp->arg = (T)l;
	return 0;
}

KAPI int param_set_byte(const char *val, const struct kernel_param *kp)
{
	return set_number<unsigned char, unsigned long, simple_strtoul>(val, kp);
}

// Printed as a number: the setter reads one, and a raw byte would not read
// back (0 would even end the text).
KAPI int param_get_byte(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%u", (unsigned int)*(unsigned char *)kp->arg);
}

KAPI int param_set_short(const char *val, const struct kernel_param *kp)
{
	return set_number<short, long, simple_strtol>(val, kp);
}

KAPI int param_get_short(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%hi", *(short *)kp->arg);
}

KAPI int param_set_ushort(const char *val, const struct kernel_param *kp)
{
	return set_number<unsigned short, unsigned long, simple_strtoul>(val, kp);
}

KAPI int param_get_ushort(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%hu", *(unsigned short *)kp->arg);
}

KAPI int param_set_int(const char *val, const struct kernel_param *kp)
{
	return set_number<int, long, simple_strtol>(val, kp);
}

KAPI int param_get_int(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%i", *(int *)kp->arg);
}

KAPI int param_set_uint(const char *val, const struct kernel_param *kp)
{
	return set_number<unsigned int, unsigned long, simple_strtoul>(val, kp);
}

KAPI int param_get_uint(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%u", *(unsigned int *)kp->arg);
}

KAPI int param_set_long(const char *val, const struct kernel_param *kp)
{
	return set_number<long, long, simple_strtol>(val, kp);
}

KAPI int param_get_long(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%li", *(long *)kp->arg);
}

KAPI int param_set_ulong(const char *val, const struct kernel_param *kp)
{
	return set_number<unsigned long, unsigned long, simple_strtoul>(val, kp);
}

KAPI int param_get_ulong(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%lu", *(unsigned long *)kp->arg);
}

KAPI int param_set_charp(const char *val, const struct kernel_param *kp)
{
	if (!val) {
		printk(KERN_ERR "%s: string parameter expected\n", kp->name);
		return -EINVAL;
	}
	if (strnlen(val, CHARP_MAX + 1) > CHARP_MAX) {
		printk(KERN_ERR "%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}
	// The text lives in the command line or the module's option copy.
	*(char **)kp->arg = const_cast<char *>(val);
	return 0;
}

KAPI int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%s", *(char **)kp->arg);
}

KAPI int param_set_bool(const char *val, const struct kernel_param *kp)
{
	// A bare word switches the option on.
	if (!val)
		val = "1";

	switch (val[0]) {
	case 'y':
	case 'Y':
	case '1':
		*(int *)kp->arg = 1;
		return 0;
	case 'n':
	case 'N':
	case '0':
		*(int *)kp->arg = 0;
		return 0;
	}
	return -EINVAL;
}

KAPI int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c", *(int *)kp->arg ? 'Y' : 'N');
}

KAPI int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	int boolval;
	struct kernel_param dummy = *kp;

	dummy.arg = &boolval;
	int ret = param_set_bool(val, &dummy);
	if (ret == 0)
		*(int *)kp->arg = !boolval;
	return ret;
}

KAPI int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c", *(int *)kp->arg ? 'N' : 'Y');
}

KAPI int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct param_string_spec *kps = kp->str;

	if (!val) {
		printk(KERN_ERR "%s: missing param set value\n", kp->name);
		return -EINVAL;
	}
	if (strnlen(val, kps->maxlen) + 1 > kps->maxlen) {
		printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

// Returns what was copied, not the source length: a getter's result is the
// length of the text it wrote.
KAPI int param_get_string(char *buffer, const struct kernel_param *kp)
{
	const struct param_string_spec *kps = kp->str;

	size_t len = strlcpy(buffer, kps->string, kps->maxlen);
	return len < kps->maxlen ? (int)len : (int)kps->maxlen - 1;
}

KAPI int param_array(const char *name, const char *val, unsigned int min, unsigned int max, void *elem,
		     unsigned int size, param_set_fn set, unsigned int *num)
{
	struct kernel_param kp = {};

	// Element setters print under the array's name.
	kp.name = name;
	kp.arg = elem;

	if (!val) {
		printk(KERN_ERR "%s: expects arguments\n", name);
		return -EINVAL;
	}

	*num = 0;
	char *cur = const_cast<char *>(val);
	char save;
	do {
		if (*num == max) {
			printk(KERN_ERR "%s: can only take %i arguments\n", name, (int)max);
			return -EINVAL;
		}
		size_t len = strcspn(cur, ",");
		// Cut for good: charp elements keep pointing at their piece.
		save = cur[len];
		cur[len] = '\0';
		int ret = set(cur, &kp);
		if (ret != 0)
			return ret;
		kp.arg = (char *)kp.arg + size;
		cur += len + 1;
		(*num)++;
	} while (save == ',');

	if (*num < min) {
		printk(KERN_ERR "%s: needs at least %i arguments\n", name, (int)min);
		return -EINVAL;
	}
	return 0;
}

KAPI int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct param_array_spec *arr = kp->arr;
	unsigned int scratch;

	return param_array(kp->name, val, 1, arr->max, arr->elem, arr->elemsize, arr->set,
			   arr->num ? arr->num : &scratch);
}

KAPI int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const struct param_array_spec *arr = kp->arr;
	struct kernel_param p = *kp;
	unsigned int count = arr->num ? *arr->num : arr->max;
	int off = 0;

	for (unsigned int i = 0; i < count; i++) {
		if (i)
			buffer[off++] = ',';
		p.arg = (char *)arr->elem + arr->elemsize * i;
		int ret = arr->get(buffer + off, &p);
		if (ret < 0)
			return ret;
		off += ret;
	}
	buffer[off] = '\0';
	return off;
}
