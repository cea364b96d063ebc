// The console keyboard: the per-console keyboard state (input mode, locks,
// LED flags) and the modifiers held down.
//
// Scaffolding for the keyboard handler's issue: only the state that the
// console terminal driver and SysRq read or set is here. There is no input
// handler yet, so no key reaches a console, the LEDs are never written and
// the state changes only through the calls that set it.
#include <kavix/kbd_kern.h>
#include <kavix/init.h>

struct kbd_struct kbd_table[MAX_NR_CONSOLES];
int shift_state;

KAPI int __init kbd_init(void)
{
	for (struct kbd_struct &kbd : kbd_table) {
		kbd.lockstate = 0;
		kbd.slockstate = 0;
		kbd.ledmode = 0;
		kbd.ledflagstate = 0;
		kbd.default_ledflagstate = 0;
		kbd.kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
		kbd.modeflags = (1 << VC_REPEAT) | (1 << VC_META);
	}
	return 0;
}
