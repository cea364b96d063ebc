// Terminal attributes as i386 programs see them: the termios records, their
// flag bits and control-character slots, the speed codes, the window size and
// the terminal ioctl numbers.
#pragma once

#include <kavix/types.h>

// Fixes the binary layout and numeric values that terminal programs and the kernel must agree on.
// The records grow from termio through termios to ktermios, and the flag bits, speed codes and
// slot numbers below are the values stored in their fields. The ioctl numbers then select the
// request, some of them carrying the size of the record they copy. Because compiled programs embed
// these values, the static asserts pin the record sizes.
typedef unsigned char cc_t;
typedef unsigned int speed_t;
typedef unsigned int tcflag_t;

#define NCC 8
#define NCCS 19

// The 18-byte record of the oldest calls.
struct termio {
	// The flag words are 16 bits wide, so bits above 0xffff, such as CMSPAR and CRTSCTS, cannot be
	// carried here. The members add up to 17 bytes, and alignment to 2 makes that 18.
	unsigned short c_iflag, c_oflag, c_cflag, c_lflag;
	unsigned char c_line;
	unsigned char c_cc[NCC];
};
static_assert(sizeof(struct termio) == 18);

// The 36-byte record of TCGETS/TCSETS.
struct termios {
	tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
	cc_t c_line;
	// 16 bytes of flags, 1 of line and 19 of slots make 36, with no padding.
	cc_t c_cc[NCCS];
};
static_assert(sizeof(struct termios) == 36);

// The 44-byte record with exact speeds: the kernel's own form, and what
// TCGETS2/TCSETS2 copy.
struct ktermios {
	tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
	cc_t c_line;
	cc_t c_cc[NCCS];
	// The speeds start at 36, right where termios ends, so the first 36 bytes of both records have
	// the same layout.
	speed_t c_ispeed, c_ospeed;
};
typedef struct ktermios termios2;
static_assert(sizeof(struct ktermios) == 44);
static_assert(__builtin_offsetof(struct ktermios, c_line) == 16 && __builtin_offsetof(struct ktermios, c_ispeed) == 36);

struct winsize {
	unsigned short ws_row, ws_col, ws_xpixel, ws_ypixel;
};
static_assert(sizeof(struct winsize) == 8);

// Control-character slots.
#define VINTR 0
// These index c_cc. Slots 0 to 7 fit the NCC entries of termio; VSTART and later ones exist only
// in the longer arrays.
#define VQUIT 1
#define VERASE 2
#define VKILL 3
#define VEOF 4
#define VTIME 5
#define VMIN 6
#define VSWTC 7
#define VSTART 8
#define VSTOP 9
#define VSUSP 10
#define VEOL 11
#define VREPRINT 12
#define VDISCARD 13
#define VWERASE 14
#define VLNEXT 15
#define VEOL2 16

// c_iflag
#define IGNBRK 0x1
#define BRKINT 0x2
#define IGNPAR 0x4
#define PARMRK 0x8
#define INPCK 0x10
#define ISTRIP 0x20
#define INLCR 0x40
#define IGNCR 0x80
#define ICRNL 0x100
#define IUCLC 0x200
#define IXON 0x400
#define IXANY 0x800
#define IXOFF 0x1000
#define IMAXBEL 0x2000
#define IUTF8 0x4000

// c_oflag
#define OPOST 0x1
#define OLCUC 0x2
#define ONLCR 0x4
#define OCRNL 0x8
#define ONOCR 0x10
#define ONLRET 0x20
#define TABDLY 0x1800
// Equal to the whole TABDLY mask, so both bits must be set for a match.
#define XTABS 0x1800

// c_cflag
#define CBAUD 0x100f
// Speed codes are numbers within CBAUD, not separate flags: mask first, then compare. B0 is zero
// and cannot be found by testing a bit.
#define B0 0x0
#define B50 0x1
#define B75 0x2
#define B110 0x3
#define B134 0x4
#define B150 0x5
#define B200 0x6
#define B300 0x7
#define B600 0x8
#define B1200 0x9
#define B1800 0xa
#define B2400 0xb
#define B4800 0xc
#define B9600 0xd
#define B19200 0xe
#define B38400 0xf
#define CSIZE 0x30
// Also zero, so a character size is recognised only by comparing the field masked with CSIZE. CS8
// fills the mask; testing its bits alone would also match CS6 and CS7.
#define CS5 0x0
#define CS6 0x10
#define CS7 0x20
#define CS8 0x30
#define CSTOPB 0x40
#define CREAD 0x80
#define PARENB 0x100
#define PARODD 0x200
#define HUPCL 0x400
#define CLOCAL 0x800
#define CBAUDEX 0x1000
// Same value as CBAUDEX, with the low four bits clear. The extended codes add a number to it:
// B57600 is 0x1000 + 1.
#define BOTHER 0x1000
#define B57600 0x1001
#define B115200 0x1002
#define B230400 0x1003
#define B460800 0x1004
#define B921600 0x1007
#define CIBAUD 0x100f0000
// Input speed uses the same codes shifted up: CBAUD 0x100f << 16 gives CIBAUD 0x100f0000.
#define IBSHIFT 16
#define CMSPAR 0x40000000
#define CRTSCTS 0x80000000

// c_lflag
#define ISIG 0x1
#define ICANON 0x2
#define XCASE 0x4
#define ECHO 0x8
#define ECHOE 0x10
#define ECHOK 0x20
#define ECHONL 0x40
#define NOFLSH 0x80
#define TOSTOP 0x100
#define ECHOCTL 0x200
#define ECHOPRT 0x400
#define ECHOKE 0x800
#define FLUSHO 0x1000
#define PENDIN 0x4000
#define IEXTEN 0x8000

// tcflow, tcflush
#define TCOOFF 0
#define TCOON 1
#define TCIOFF 2
#define TCION 3
// A numbering separate from the tcflow one above: 0 is TCOOFF there and TCIFLUSH here, so the two
// sets must not be mixed.
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2

// Terminal ioctls.
#define TCI_GETS 0x5401
#define TCI_SETS 0x5402
#define TCI_SETSW 0x5403
#define TCI_SETSF 0x5404
#define TCI_GETA 0x5405
#define TCI_SETA 0x5406
#define TCI_SETAW 0x5407
#define TCI_SETAF 0x5408
#define TCI_SBRK 0x5409
#define TCI_XONC 0x540A
#define TCI_FLSH 0x540B
#define TIOCI_EXCL 0x540C
#define TIOCI_NXCL 0x540D
#define TIOCI_SCTTY 0x540E
#define TIOCI_GPGRP 0x540F
#define TIOCI_SPGRP 0x5410
#define TIOCI_OUTQ 0x5411
#define TIOCI_STI 0x5412
#define TIOCI_GWINSZ 0x5413
#define TIOCI_SWINSZ 0x5414
#define TIOCI_MGET 0x5415
#define TIOCI_MBIS 0x5416
#define TIOCI_MBIC 0x5417
#define TIOCI_MSET 0x5418
#define TIOCI_GSOFTCAR 0x5419
#define TIOCI_SSOFTCAR 0x541A
#define TIOCI_INQ 0x541B
#define TIOCKAVIX 0x541C
#define TIOCI_CONS 0x541D
#define TIOCI_GSERIAL 0x541E
#define TIOCI_SSERIAL 0x541F
#define TIOCI_PKT 0x5420
#define FIOI_NBIO 0x5421
#define TIOCI_NOTTY 0x5422
#define TIOCI_SETD 0x5423
#define TIOCI_GETD 0x5424
#define TCI_SBRKP 0x5425
#define TIOCI_SBRK 0x5427
#define TIOCI_CBRK 0x5428
#define TIOCI_GSID 0x5429
// The second byte is the record size: 0x2C is 44, sizeof(struct ktermios). Changing that record
// would therefore change these four numbers.
#define TCI_GETS2 0x802C542A
#define TCI_SETS2 0x402C542B
#define TCI_SETSW2 0x402C542C
#define TCI_SETSF2 0x402C542D
// Here the size field is 0x0004, a four-byte argument.
#define TIOCI_GPTN 0x80045430
#define TIOCI_SPTLCK 0x40045431
#define TIOCI_SERCONFIG 0x5453
#define TIOCI_SERGWILD 0x5454
#define TIOCI_SERSWILD 0x5455
#define TIOCI_GLCKTRMIOS 0x5456
#define TIOCI_SLCKTRMIOS 0x5457
#define TIOCI_SERGETLSR 0x5459
#define TIOCI_MIWAIT 0x545C
#define TIOCI_GICOUNT 0x545D

// Packet-mode control status bytes.
#define TIOCPKT_DATA 0
// Zero means no status bit is set; the others are distinct bits and can be combined in one byte.
#define TIOCPKT_FLUSHREAD 1
#define TIOCPKT_FLUSHWRITE 2
#define TIOCPKT_STOP 4
#define TIOCPKT_START 8
#define TIOCPKT_NOSTOP 16
#define TIOCPKT_DOSTOP 32

// Modem lines.
#define TIOCI_M_LE 0x001
#define TIOCI_M_DTR 0x002
#define TIOCI_M_RTS 0x004
#define TIOCI_M_CTS 0x020
#define TIOCI_M_CAR 0x040
#define TIOCI_M_CD TIOCI_M_CAR
#define TIOCI_M_RNG 0x080
#define TIOCI_M_DSR 0x100
#define TIOCI_M_OUT1 0x2000
#define TIOCI_M_OUT2 0x4000
#define TIOCI_M_LOOP 0x8000

// Line disciplines.
#define N_TTY 0
#define NR_LDISCS 17
