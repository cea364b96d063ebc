// The SHA-1 compression function and the reduced MD4 transforms used for
// keyed hashing of network identifiers; padding and finishing are the callers'.
#pragma once
#include <kavix/types.h>
#include <kavix/compiler.h>

#define SHA_DIGEST_WORDS 5
#define SHA_WORKSPACE_WORDS 80

KAPI void sha_init(u32 *buf);
KAPI void sha_transform(u32 *digest, const char *data, u32 *W);
KAPI u32 half_md4_transform(u32 buf[4], const u32 in[8]);
// Leaves buf as it is: the result is buf[1] plus the final second word.
KAPI u32 twothirdsMD4Transform(const u32 buf[4], const u32 in[12]);
