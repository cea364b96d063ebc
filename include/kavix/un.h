// Local socket addresses (user ABI): the family, then a path, or a zero
// byte and an abstract name.
#pragma once

#include <kavix/socket.h>

#define UNIX_PATH_MAX 108

struct sockaddr_un {
	sa_family_t sun_family;
	char sun_path[UNIX_PATH_MAX];
};
static_assert(sizeof(struct sockaddr_un) == 110);
