// The user-mode test programs linked into the image (tests/user, built with
// the image): name and ELF file of each, ended by an entry without a name.
#pragma once

#include <kavix/compiler.h>

struct user_image {
	const char *name;
	const char *start;
	const char *end;
};

KAPI const struct user_image user_images[];
