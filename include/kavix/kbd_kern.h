// The console keyboard's per-console state: the input mode each console's
// keyboard is in, its lock and LED flags, and the modifiers held down.
#pragma once

#include <kavix/compiler.h>
#include <kavix/console_struct.h>

struct kbd_struct {
	unsigned char lockstate;
	unsigned char slockstate;
	unsigned char ledmode : 2;
	unsigned char ledflagstate : 4; // VC_SCROLLOCK ...
	unsigned char default_ledflagstate : 4;
	unsigned char kbdmode : 2; // VC_XLATE ...
	unsigned char modeflags : 5;
};

// kbdmode
#define VC_XLATE 0
#define VC_MEDIUMRAW 1
#define VC_RAW 2
#define VC_UNICODE 3

// ledflagstate bits
#define VC_SCROLLOCK 0
#define VC_NUMLOCK 1
#define VC_CAPSLOCK 2
#define VC_KANALOCK 3

// modeflags bits
#define VC_REPEAT 2
#define VC_META 4

KAPI struct kbd_struct kbd_table[MAX_NR_CONSOLES];
KAPI int shift_state; // the modifiers held down
KAPI int kbd_init(void);

static inline void set_vc_kbd_led(struct kbd_struct *kbd, int flag) { kbd->ledflagstate |= 1 << flag; }
static inline void clr_vc_kbd_led(struct kbd_struct *kbd, int flag) { kbd->ledflagstate &= ~(1 << flag); }
