// SCSI-style command blocks from user space on any queue whose driver
// speaks them: the header interface (SG_IO), the older send-command
// record, packet commands, eject and close, and the informational calls.
// Commands pass a filter of opcodes that ordinary openers may send; the
// rest need the raw-I/O capability.
#include <kavix/blkdev.h>
#include <kavix/elevator.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>
#include <kavix/fs.h>
#include <kavix/bio.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

KAPI const unsigned char scsi_command_size[8] = {6, 10, 10, 12, 16, 12, 10, 10};

struct sg_io_hdr {
	int interface_id;
	int dxfer_direction;
	unsigned char cmd_len;
	unsigned char mx_sb_len;
	unsigned short iovec_count;
	unsigned int dxfer_len;
	void *dxferp;
	unsigned char *cmdp;
	void *sbp;
	unsigned int timeout;
	unsigned int flags;
	int pack_id;
	void *usr_ptr;
	unsigned char status;
	unsigned char masked_status;
	unsigned char msg_status;
	unsigned char sb_len_wr;
	unsigned short host_status;
	unsigned short driver_status;
	int resid;
	unsigned int duration;
	unsigned int info;
};
static_assert(sizeof(struct sg_io_hdr) == 64 && __builtin_offsetof(sg_io_hdr, status) == 44 &&
	      __builtin_offsetof(sg_io_hdr, resid) == 52);

struct cdrom_generic_command {
	unsigned char cmd[12];
	unsigned char *buffer;
	unsigned int buflen;
	int stat;
	void *sense;
	unsigned char data_direction;
	int quiet;
	int timeout;
	void *reserved;
};
static_assert(sizeof(struct cdrom_generic_command) == 44 &&
	      __builtin_offsetof(cdrom_generic_command, data_direction) == 28 &&
	      __builtin_offsetof(cdrom_generic_command, timeout) == 36);

enum { SG_DXFER_NONE = -1, SG_DXFER_TO_DEV = -2, SG_DXFER_FROM_DEV = -3, SG_DXFER_TO_FROM_DEV = -4,
       SG_DXFER_UNKNOWN = -5 };
enum : unsigned {
	SCSI_IOCTL_SEND_COMMAND = 1,
	SG_SET_TIMEOUT = 0x2201,
	SG_GET_TIMEOUT = 0x2202,
	SG_EMULATED_HOST = 0x2203,
	SG_GET_RESERVED_SIZE = 0x2272,
	SG_SET_RESERVED_SIZE = 0x2275,
	SG_GET_VERSION_NUM = 0x2282,
	SG_IO = 0x2285,
	CDROMEJECT = 0x5309,
	CDROMCLOSETRAY = 0x5319,
	SCSI_IOCTL_GET_IDLUN = 0x5382,
	SCSI_IOCTL_GET_BUS_NUMBER = 0x5386,
	CDROM_SEND_PACKET = 0x5393,
};

// ---- the opcode filter ----------------------------------------------------------------

enum { CMD_READ_SAFE = 1, CMD_WRITE_SAFE = 2, CMD_WARNED = 4 };

static constexpr unsigned char read_safe[] = {0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x23, 0x25, 0x28, 0x2b,
					      0x2f, 0x37, 0x3c, 0x3e, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
					      0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c, 0x88,
					      0x8f, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe};
static constexpr unsigned char write_safe[] = {0x04, 0x0a, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f,
					       0x4c, 0x53, 0x54, 0x55, 0x58, 0x5b, 0x5d, 0x8a, 0xa1,
					       0xa2, 0xa3, 0xa6, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea};
static_assert(sizeof(read_safe) == 39 && sizeof(write_safe) == 27);

struct cmd_filter {
	unsigned char type[256];
	constexpr cmd_filter() : type{}
	{
		for (unsigned char op : read_safe)
			type[op] |= CMD_READ_SAFE;
		for (unsigned char op : write_safe)
			type[op] |= CMD_WRITE_SAFE;
	}
};
static cmd_filter filter;

KAPI int blk_verify_command(unsigned char *cmd, int has_write_perm)
{
	unsigned char &type = filter.type[cmd[0]];
	if (type & CMD_READ_SAFE)
		return 0;
	if ((type & CMD_WRITE_SAFE) && has_write_perm)
		return 0;
	if (capable(CAP_SYS_RAWIO))
		return 0;
	if (!type) {
		type = CMD_WARNED;
		printk(KERN_WARNING "scsi: unknown opcode 0x%02x\n", cmd[0]);
	}
	return -EPERM;
}

// ---- the header interface -------------------------------------------------------------

static int blk_fill_sghdr_rq(struct request_queue *q, struct request *rq, struct sg_io_hdr *hdr, int has_write_perm)
{
	memset(rq->cmd, 0, BLK_MAX_CDB);
	if (copy_from_user(rq->cmd, hdr->cmdp, hdr->cmd_len))
		return -EFAULT;
	if (blk_verify_command(rq->cmd, has_write_perm))
		return -EPERM;
	rq->cmd_len = hdr->cmd_len;
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->timeout = msecs_to_jiffies(hdr->timeout);
	if (!rq->timeout)
		rq->timeout = q->sg_timeout;
	if (!rq->timeout)
		rq->timeout = 60 * HZ;
	return 0;
}

static int blk_complete_sghdr_rq(struct request *rq, struct sg_io_hdr *hdr, struct bio *bio)
{
	int r, ret = 0;
	hdr->status = (unsigned char)(rq->errors & 0xff);
	hdr->masked_status = (unsigned char)((hdr->status >> 1) & 0x7f);
	hdr->msg_status = (unsigned char)((rq->errors >> 8) & 0xff);
	hdr->host_status = (unsigned short)((rq->errors >> 16) & 0xff);
	hdr->driver_status = (unsigned short)((rq->errors >> 24) & 0xff);
	hdr->info = 0;
	if (hdr->masked_status || hdr->host_status || hdr->driver_status)
		hdr->info |= 1;
	hdr->resid = (int)rq->data_len;
	hdr->sb_len_wr = 0;
	if (rq->sense_len && hdr->sbp) {
		const unsigned len = hdr->mx_sb_len < rq->sense_len ? hdr->mx_sb_len : rq->sense_len;
		if (!copy_to_user(hdr->sbp, rq->sense, len))
			hdr->sb_len_wr = (unsigned char)len;
		else
			ret = -EFAULT;
	}
	blk_put_request(rq);
	r = blk_rq_unmap_user(bio);
	return ret ?: r;
}

static int sg_io(struct file *file, struct request_queue *q, struct gendisk *bd_disk, struct sg_io_hdr *hdr)
{
	if (hdr->interface_id != 'S' || hdr->cmd_len > BLK_MAX_CDB)
		return -EINVAL;
	if (hdr->dxfer_len > (q->max_hw_sectors << 9))
		return -EIO;
	int writing = 0;
	if (hdr->dxfer_len) {
		switch (hdr->dxfer_direction) {
		default:
			return -EINVAL;
		case SG_DXFER_TO_DEV:
			writing = 1;
			break;
		case SG_DXFER_TO_FROM_DEV:
		case SG_DXFER_FROM_DEV:
			break;
		}
	}
	struct request *rq = blk_get_request(q, writing ? WRITE : READ, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	int ret = blk_fill_sghdr_rq(q, rq, hdr, file && (file->f_mode & FMODE_WRITE));
	if (ret) {
		blk_put_request(rq);
		return ret;
	}
	if (hdr->iovec_count) {
		const size_t size = sizeof(struct sg_iovec) * hdr->iovec_count;
		auto *iov = (struct sg_iovec *)kmalloc(size, GFP_KERNEL);
		if (!iov) {
			blk_put_request(rq);
			return -ENOMEM;
		}
		if (copy_from_user(iov, hdr->dxferp, size)) {
			kfree(iov);
			blk_put_request(rq);
			return -EFAULT;
		}
		ret = blk_rq_map_user_iov(q, rq, iov, hdr->iovec_count, hdr->dxfer_len);
		kfree(iov);
	} else if (hdr->dxfer_len) {
		ret = blk_rq_map_user(q, rq, hdr->dxferp, hdr->dxfer_len);
	}
	if (ret) {
		blk_put_request(rq);
		return ret;
	}
	struct bio *bio = rq->bio;
	unsigned char sense[SCSI_SENSE_BUFFERSIZE] = {};
	rq->sense = sense;
	rq->sense_len = 0;
	rq->retries = 0;
	const unsigned long start = jiffies;
	(void)blk_execute_rq(q, bd_disk, rq, 0);
	hdr->duration = jiffies_to_msecs(jiffies - start);
	return blk_complete_sghdr_rq(rq, hdr, bio);
}

// ---- the send-command record ----------------------------------------------------------

#define OMAX_SB_LEN 16

static int sg_scsi_ioctl(struct file *file, struct request_queue *q, struct gendisk *disk, char *sic)
{
	unsigned int in_len, out_len;
	unsigned char opcode;
	char *sic_cmd = sic + 8;
	if (get_user(in_len, (unsigned int *)sic) || get_user(out_len, (unsigned int *)(sic + 4)))
		return -EFAULT;
	if (in_len > PAGE_SIZE || out_len > PAGE_SIZE)
		return -EINVAL;
	if (get_user(opcode, (unsigned char *)sic_cmd))
		return -EFAULT;
	const unsigned bytes = in_len > out_len ? in_len : out_len;
	char *buffer = nullptr;
	if (bytes) {
		buffer = (char *)kzalloc(bytes, q->bounce_gfp | GFP_USER | __GFP_NOWARN);
		if (!buffer)
			return -ENOMEM;
	}
	struct request *rq = blk_get_request(q, in_len ? WRITE : READ, GFP_KERNEL);
	if (!rq) {
		kfree(buffer);
		return -ENOMEM;
	}
	unsigned char sense[SCSI_SENSE_BUFFERSIZE] = {};
	const unsigned cmdlen = scsi_command_size[opcode >> 5];
	int err;
	rq->cmd_len = cmdlen;
	err = -EFAULT;
	if (copy_from_user(rq->cmd, sic_cmd, cmdlen))
		goto out;
	if (in_len && copy_from_user(buffer, sic_cmd + cmdlen, in_len))
		goto out;
	err = blk_verify_command(rq->cmd, file && (file->f_mode & FMODE_WRITE));
	if (err)
		goto out;
	rq->retries = 5;
	switch (opcode) {
	case 0x04: // format unit
	case 0x1d: // send diagnostic
		rq->timeout = 2 * 60 * 60 * HZ;
		rq->retries = 1;
		break;
	case 0x37: // read defect data
		rq->timeout = 60 * HZ;
		rq->retries = 1;
		break;
	case 0xa5:
	case 0xb8:
		rq->timeout = 300 * HZ;
		break;
	default:
		rq->timeout = 60 * HZ;
		break;
	}
	// A buffer that cannot be mapped leaves the command unsent: its
	// status would say nothing, so the error is what the caller gets.
	if (bytes) {
		err = blk_rq_map_kern(q, rq, buffer, bytes, GFP_NOIO);
		if (err)
			goto out;
	}
	rq->sense = sense;
	rq->sense_len = 0;
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	(void)blk_execute_rq(q, disk, rq, 0);
	err = rq->errors & 0xff;
	if (err) {
		if (rq->sense_len && rq->sense) {
			const unsigned n = rq->sense_len < OMAX_SB_LEN ? rq->sense_len : OMAX_SB_LEN;
			if (copy_to_user(sic_cmd, rq->sense, n))
				err = -EFAULT;
		}
	} else if (out_len && copy_to_user(sic_cmd, buffer, out_len)) {
		err = -EFAULT;
	}
out:
	blk_put_request(rq);
	kfree(buffer);
	return err;
}

// ---- the rest -------------------------------------------------------------------------

static int __blk_send_generic(struct request_queue *q, struct gendisk *bd_disk, unsigned char cmd, unsigned char data)
{
	struct request *rq = blk_get_request(q, WRITE, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->data = nullptr;
	rq->data_len = 0;
	rq->timeout = 60 * HZ;
	memset(rq->cmd, 0, sizeof(rq->cmd));
	rq->cmd[0] = cmd;
	rq->cmd[4] = data;
	rq->cmd_len = 6;
	const int err = blk_execute_rq(q, bd_disk, rq, 0);
	blk_put_request(rq);
	return err;
}

static int put_int(void *arg, int v) { return put_user(v, (int *)arg); }

static int sg_send_packet(struct file *file, struct request_queue *q, struct gendisk *bd_disk, void *arg)
{
	struct cdrom_generic_command cgc;
	if (copy_from_user(&cgc, arg, sizeof(cgc)))
		return -EFAULT;
	cgc.timeout = (int)clock_t_to_jiffies((unsigned long)cgc.timeout);
	struct sg_io_hdr hdr = {};
	hdr.interface_id = 'S';
	hdr.cmd_len = 12;
	hdr.dxfer_len = cgc.buflen;
	switch (cgc.data_direction) {
	case 0:
		hdr.dxfer_direction = SG_DXFER_UNKNOWN;
		break;
	case 1:
		hdr.dxfer_direction = SG_DXFER_TO_DEV;
		break;
	case 2:
		hdr.dxfer_direction = SG_DXFER_FROM_DEV;
		break;
	case 3:
		hdr.dxfer_direction = SG_DXFER_NONE;
		break;
	default:
		return -EINVAL;
	}
	hdr.dxferp = cgc.buffer;
	hdr.sbp = cgc.sense;
	if (hdr.sbp)
		hdr.mx_sb_len = 64;
	hdr.timeout = jiffies_to_msecs((unsigned long)cgc.timeout);
	hdr.cmdp = ((struct cdrom_generic_command *)arg)->cmd;
	int err = sg_io(file, q, bd_disk, &hdr);
	if (err == -EFAULT)
		return err;
	if (hdr.status)
		err = -EIO;
	cgc.stat = err;
	cgc.buflen = (unsigned)hdr.resid;
	if (copy_to_user(arg, &cgc, sizeof(cgc)))
		err = -EFAULT;
	return err;
}

KAPI int scsi_cmd_ioctl(struct file *file, struct request_queue *q, struct gendisk *bd_disk, unsigned int cmd,
			void *arg)
{
	if (!q || blk_get_queue(q))
		return -ENXIO;
	int err;
	switch (cmd) {
	case SG_GET_VERSION_NUM:
		err = put_int(arg, 30527);
		break;
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
		err = put_int(arg, 0);
		break;
	case SG_SET_TIMEOUT: {
		int v;
		err = get_user(v, (int *)arg);
		if (!err)
			q->sg_timeout = (unsigned)clock_t_to_jiffies((unsigned long)v);
		break;
	}
	case SG_GET_TIMEOUT:
		err = (int)jiffies_to_clock_t(q->sg_timeout);
		break;
	case SG_GET_RESERVED_SIZE: {
		const unsigned max = q->max_sectors << 9;
		err = put_int(arg, (int)(q->sg_reserved_size < max ? q->sg_reserved_size : max));
		break;
	}
	case SG_SET_RESERVED_SIZE: {
		int v;
		err = get_user(v, (int *)arg);
		if (err)
			break;
		if (v < 0) {
			err = -EINVAL;
			break;
		}
		const unsigned max = q->max_sectors << 9;
		q->sg_reserved_size = (unsigned)v < max ? (unsigned)v : max;
		break;
	}
	case SG_EMULATED_HOST:
		err = put_int(arg, 1);
		break;
	case SG_IO: {
		struct sg_io_hdr hdr;
		err = -EFAULT;
		if (copy_from_user(&hdr, arg, sizeof(hdr)))
			break;
		err = sg_io(file, q, bd_disk, &hdr);
		if (err == -EFAULT)
			break;
		if (copy_to_user(arg, &hdr, sizeof(hdr)))
			err = -EFAULT;
		break;
	}
	case CDROM_SEND_PACKET:
		err = sg_send_packet(file, q, bd_disk, arg);
		break;
	case SCSI_IOCTL_SEND_COMMAND:
		printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
		       current->comm);
		err = arg ? sg_scsi_ioctl(file, q, bd_disk, (char *)arg) : -EINVAL;
		break;
	case CDROMEJECT:
		err = __blk_send_generic(q, bd_disk, 0x1b, 2);
		break;
	case CDROMCLOSETRAY:
		err = __blk_send_generic(q, bd_disk, 0x1b, 3);
		break;
	default:
		err = -ENOTTY;
	}
	blk_put_queue(q);
	return err;
}
