// The configuration the image was built with, stored gzip-compressed
// between two markers (kernel/ikconfig_data.S) and served as
// /proc/config.gz (kernel/ikconfig.cpp).
#pragma once

#include <kavix/compiler.h>

// The whole record: "IKCFG_ST", the stream, "IKCFG_ED" and a zero byte.
KAPI const char kernel_config_data[];
// The compressed stream alone.
KAPI const char kernel_config_gz[], kernel_config_gz_end[];

KAPI int ikconfig_init(void);
// Removes /proc/config.gz.
KAPI void ikconfig_cleanup(void);
