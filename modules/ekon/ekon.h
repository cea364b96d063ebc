// The VEvezi chip core's record and entry points, for the card drivers
// that build on the ekon module: a driver allocates its device with
// __alloc_ei_netdev, fills the four card operations, the page numbers,
// the base address and the interrupt, and registers the device; ekon
// does the rest.
#pragma once

#include <kavix/netdevice.h>
#include <kavix/interrupt.h>
#include <kavix/spinlock.h>
#include <kavix/types.h>

// A received frame's header at the start of its ring page.
struct ekon_pkt_hdr {
	u8 status;
	u8 next;
	u16 count; // with this header, little-endian
};
static_assert(sizeof(struct ekon_pkt_hdr) == 4);

struct ei_device {
	const char *name;
	void (*reset_ekon)(struct net_device *dev);
	void (*get_ekon_hdr)(struct net_device *dev, struct ekon_pkt_hdr *hdr, int ring_page);
	void (*block_output)(struct net_device *dev, int count, const unsigned char *buf, int start_page);
	void (*block_input)(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset);
	unsigned long rmem_start;
	unsigned long rmem_end;
	void *mem;
	unsigned char mcfilter[8];
	unsigned open : 1;
	unsigned word16 : 1;
	unsigned bigendian : 1;
	unsigned txing : 1;
	unsigned irqlock : 1;
	unsigned dmaing : 1;
	unsigned char tx_start_page, rx_start_page, stop_page;
	unsigned char current_page;
	unsigned char interface_num;
	unsigned char txqueue;
	short tx1, tx2;
	short lasttx;
	unsigned char reg0;
	unsigned char reg5;
	unsigned char saved_irq;
	struct net_device_stats stat;
	u32 *reg_offset;
	spinlock_t page_lock;
	unsigned long priv;
};

static inline struct ei_device *ei_dev(const struct net_device *dev) { return (struct ei_device *)netdev_priv(dev); }

// Pages of the on-board buffer.
#define TX_PAGES 12

KAPI struct net_device *__alloc_ei_netdev(int size);
KAPI int ei_open(struct net_device *dev);
KAPI int ei_close(struct net_device *dev);
KAPI irqreturn_t ei_interrupt(int irq, void *dev_id);
KAPI void ei_poll(struct net_device *dev);
KAPI void VEvezi_init(struct net_device *dev, int startp);

// Registers, from the base address.
#define E_CMD 0x00
#define EN0_STARTPG 0x01
#define EN0_STOPPG 0x02
#define EN0_BOUNDARY 0x03
#define EN0_TSR 0x04
#define EN0_TPSR 0x04
#define EN0_TCNTLO 0x05
#define EN0_TCNTHI 0x06
#define EN0_ISR 0x07
#define EN0_RSARLO 0x08
#define EN0_RSARHI 0x09
#define EN0_RCNTLO 0x0a
#define EN0_RCNTHI 0x0b
#define EN0_RXCR 0x0c
#define EN0_TXCR 0x0d
#define EN0_COUNTER0 0x0d
#define EN0_DCFG 0x0e
#define EN0_COUNTER1 0x0e
#define EN0_IMR 0x0f
#define EN0_COUNTER2 0x0f
#define EN1_PHYS 0x01
#define EN1_CURPAG 0x07
#define EN1_MULT 0x08

#define E_STOP 0x01
#define E_START 0x02
#define E_TRANS 0x04
#define E_RREAD 0x08
#define E_RWRITE 0x10
#define E_NODMA 0x20
#define E_PAGE0 0x00
#define E_PAGE1 0x40

#define ENISR_RX 0x01
#define ENISR_TX 0x02
#define ENISR_RX_ERR 0x04
#define ENISR_TX_ERR 0x08
#define ENISR_OVER 0x10
#define ENISR_COUNTERS 0x20
#define ENISR_RDC 0x40
#define ENISR_RESET 0x80
#define ENISR_ALL 0x3f
