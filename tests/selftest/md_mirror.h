// The test image's level 1 personality and the switches its tests use.
#pragma once

#include <kavix/raid/md_k.h>

// Spares offered to the mirror are refused while set.
extern bool mirror_refuse_spares;
// Makes the mirror a personality without hot removal (spares then go in
// at ADD_NEW_DISK time), or gives the removal back.
void mirror_without_remove(bool on);
// While on, writes stop at the mirror's entry, past the array's read-only
// test and before md_write_start, so that a test can switch the array
// under them; off lets them go on.
void mirror_hold_writes(bool on);
// Likewise for reads, before the mirror picks the member to read.
void mirror_hold_reads(bool on);
// Whether `n` bios are held within `ms`.
bool mirror_bios_held(int n, int ms);
