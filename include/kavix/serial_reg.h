// The registers of the 8250 UART family and their bits.
#pragma once

// Names the register offsets, counted in registers from the port's base, and the bits and field
// values inside them. Several names share an offset, because the chip picks the register by read
// or write, by UART_LCR_DLAB or by a chip-specific mode.
#define UART_RX 0
#define UART_TX 0
// The divisor's low and high bytes replace the data and interrupt enable registers while
// UART_LCR_DLAB is set. Clear that bit again before normal traffic.
#define UART_DLL 0
#define UART_TRG 0
#define UART_DLM 1
#define UART_IER 1
#define UART_FCTR 1
#define UART_IIR 2
#define UART_FCR 2
#define UART_EFR 2
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_MSR 6
#define UART_SCR 7
#define UART_ICR UART_LSR // the 16C950 indexed-register window

#define UART_IER_RDI 0x01
#define UART_IER_THRI 0x02
#define UART_IER_RLSI 0x04
#define UART_IER_MSI 0x08
#define UART_IERX_SLEEP 0x10
// The same bit as UART_IERX_SLEEP; the chip type decides its meaning.
#define UART_IER_RTOIE 0x10
#define UART_IER_UUE 0x40

#define UART_IIR_NO_INT 0x01
#define UART_IIR_ID 0x06
#define UART_IIR_THRI 0x02
// Includes the UART_IIR_NO_INT bit, so a test for that bit alone also matches the busy value.
// Compare for this one first.
#define UART_IIR_BUSY 0x07

#define UART_FCR_ENABLE_FIFO 0x01
#define UART_FCR_CLEAR_RCVR 0x02
#define UART_FCR_CLEAR_XMIT 0x04
#define UART_FCR_TRIGGER_1 0x00
#define UART_FCR_R_TRIG_00 0x00
#define UART_FCR_R_TRIG_01 0x40
#define UART_FCR_R_TRIG_10 0x80
// The trigger levels are values of a two-bit field: this one is 0x40 | 0x80.
#define UART_FCR_R_TRIG_11 0xc0
#define UART_FCR7_64BYTE 0x20

#define UART_LCR_DLAB 0x80
#define UART_LCR_SBC 0x40
#define UART_LCR_SPAR 0x20
#define UART_LCR_EPAR 0x10
#define UART_LCR_PARITY 0x08
#define UART_LCR_STOP 0x04
// Word length is a two-bit field, and five bits is its zero value, so mask with 0x03 and compare.
#define UART_LCR_WLEN5 0x00
#define UART_LCR_WLEN6 0x01
#define UART_LCR_WLEN7 0x02
#define UART_LCR_WLEN8 0x03

#define UART_MCR_AFE 0x20
#define UART_MCR_LOOP 0x10
#define UART_MCR_OUT2 0x08
#define UART_MCR_OUT1 0x04
#define UART_MCR_RTS 0x02
#define UART_MCR_DTR 0x01

#define UART_LSR_TEMT 0x40
#define UART_LSR_THRE 0x20
#define UART_LSR_BI 0x10
#define UART_LSR_FE 0x08
#define UART_LSR_PE 0x04
#define UART_LSR_OE 0x02
#define UART_LSR_DR 0x01
// The sum of BI, FE, PE and OE. Reading the line status register clears these, so a reader that
// does not handle them must save them.
#define UART_LSR_BRK_ERROR_BITS 0x1E
// Compare the masked status with the whole value, 0x60; a nonzero test would pass with only one
// bit set.
#define BOTH_EMPTY (UART_LSR_TEMT | UART_LSR_THRE)
#define LSR_SAVE_FLAGS UART_LSR_BRK_ERROR_BITS

#define UART_MSR_DCD 0x80
#define UART_MSR_RI 0x40
#define UART_MSR_DSR 0x20
#define UART_MSR_CTS 0x10
#define UART_MSR_DDCD 0x08
#define UART_MSR_TERI 0x04
#define UART_MSR_DDSR 0x02
#define UART_MSR_DCTS 0x01
#define UART_MSR_ANY_DELTA 0x0F
#define MSR_SAVE_FLAGS UART_MSR_ANY_DELTA

#define UART_EFR_CTS 0x80
#define UART_EFR_ECB 0x10

#define UART_FCTR_RX 0x00
#define UART_FCTR_TX 0x80
#define UART_FCTR_TRGD 0x30
#define UART_TRG_96 0x60

// 16C950 indexed registers.
#define UART_ACR 0x00
// An index to select through the UART_ICR window, not an offset from the port's base.
#define UART_CPR 0x01
#define UART_ID1 0x08
#define UART_ID2 0x09
#define UART_ID3 0x0A
#define UART_REV 0x0B
#define UART_CSR 0x0C
#define UART_ACR_TXDIS 0x02
#define UART_ACR_ICRRD 0x40

// RSA boards.
#define UART_RSA_BASE (-8)
// Works out to -8, below the UART's own registers, so the offset must be kept signed.
#define UART_RSA_MSR ((UART_RSA_BASE) + 0)
#define UART_RSA_FRR ((UART_RSA_BASE) + 2)
#define UART_RSA_MSR_FIFO 0x04
