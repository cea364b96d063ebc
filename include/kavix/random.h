// Random bytes: the entropy pools behind get_random_bytes, /dev/random and
// /dev/urandom, and the timing samples that feed them.
#pragma once
#include <kavix/compiler.h>
#include <kavix/types.h>

struct file_operations;

KAPI void get_random_bytes(void *buf, int nbytes);
// A version-4 UUID.
KAPI void generate_random_uuid(unsigned char uuid_out[16]);
// The input pool's entropy estimate in bits.
KAPI int random_entropy_count(void);
// kernel.random/ of the sysctl tree.
struct ctl_table;
KAPI struct ctl_table random_table[];

// Timing samples of interrupts, input events.
KAPI void rand_initialize_irq(int irq);
KAPI void add_interrupt_randomness(int irq);
struct gendisk;
// A disk given an entropy state feeds its completion timings to the pool.
KAPI void rand_initialize_disk(struct gendisk *disk);
KAPI void add_disk_randomness(struct gendisk *disk);
KAPI void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);

KAPI const struct file_operations random_fops;
KAPI const struct file_operations urandom_fops;

// Keyed hashes of network identifiers under a secret renewed every five
// minutes. Addresses and ports are the network-order values callers hold.
struct work_struct;
KAPI void rekey_seq_generator(struct work_struct *work);
KAPI u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
KAPI u32 secure_tcpv6_sequence_number(const u32 saddr[4], const u32 daddr[4], u16 sport, u16 dport);
KAPI u64 secure_dccp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
KAPI u32 secure_ip_id(u32 daddr);
KAPI u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport);
KAPI u32 secure_ipv6_port_ephemeral(const u32 saddr[4], const u32 daddr[4], u16 dport);
// Cheap unpredictable values for address-space randomisation.
KAPI unsigned int get_random_int(void);
// Sixteen such bytes, different at every call.
KAPI void get_random_words(u32 out[4]);
// A page-aligned start for len bytes inside [start, end), or 0 when none fits.
KAPI unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len);
