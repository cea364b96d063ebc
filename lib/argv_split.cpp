// Splitting a command text into the argument vector of a user-mode program:
// words are runs of non-space characters, each in its own allocation.
#include <kavix/argv_split.h>
#include <kavix/ctype.h>
#include <kavix/slab.h>
#include <kavix/string.h>

static const char *skip_sep(const char *cp)
{
	while (*cp && isspace(*cp))
		cp++;
	return cp;
}

static const char *skip_arg(const char *cp)
{
	while (*cp && !isspace(*cp))
		cp++;
	return cp;
}

static int count_argc(const char *str)
{
	int count = 0;

	for (str = skip_sep(str); *str; str = skip_sep(skip_arg(str)))
		count++;
	return count;
}

KAPI void argv_free(char **argv)
{
	for (char **p = argv; *p; p++)
		kfree(*p);
	kfree(argv);
}

KAPI char **argv_split(gfp_t gfp, const char *text, int *argc)
{
	int count = count_argc(text);
	// Zero-filled: argv_free stops at the first empty slot, also when it
	// cleans up a half-built vector.
	char **argv = (char **)kzalloc(sizeof(*argv) * (count + 1), gfp);
	if (!argv)
		return nullptr;
	if (argc)
		*argc = count;

	char **slot = argv;
	for (const char *p = skip_sep(text); *p; p = skip_sep(p)) {
		const char *start = p;
		p = skip_arg(p);
		size_t len = p - start;
		char *word = (char *)kmalloc(len + 1, gfp);
		if (!word) {
			argv_free(argv);
			return nullptr;
		}
		memcpy(word, start, len);
		word[len] = '\0';
		*slot++ = word;
	}
	return argv;
}
