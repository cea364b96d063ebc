// I/O vectors of the socket calls: checking a sender's or receiver's
// vector and name, and moving bytes between vectors and kernel memory,
// consuming the vector or (the "end" forms) reading it from an offset.
#include <kavix/socket.h>
#include <kavix/errno.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>

// The name is copied in for a send (mode 0) and only pointed at the
// buffer for a receive (mode 1); the total length or an error.
KAPI int verify_iovec(struct msghdr *m, struct iovec *iov, char *address, int mode)
{
	if (m->msg_namelen) {
		if (mode == 0) {
			int err = move_addr_to_kernel(m->msg_name, m->msg_namelen, address);
			if (err < 0)
				return err;
		} else if (m->msg_namelen < 0) {
			// Refused before the receive: the copy-out after it would
			// fail with the message taken and its passed descriptors
			// installed where the caller never learns their numbers.
			return -EINVAL;
		}
		m->msg_name = address;
	} else {
		m->msg_name = nullptr;
	}
	if (copy_from_user(iov, m->msg_iov, m->msg_iovlen * sizeof(struct iovec)))
		return -EFAULT;
	m->msg_iov = iov;
	int total = 0;
	for (size_t ct = 0; ct < m->msg_iovlen; ct++) {
		total = (int)((unsigned)total + iov[ct].iov_len);
		if (total < 0)
			return -EMSGSIZE;
	}
	return total;
}

KAPI int memcpy_toiovec(struct iovec *iov, const unsigned char *kdata, int len)
{
	for (; len > 0; iov++) {
		if (!iov->iov_len)
			continue;
		size_t copy = iov->iov_len < (size_t)len ? iov->iov_len : (size_t)len;
		if (copy_to_user(iov->iov_base, kdata, copy))
			return -EFAULT;
		kdata += copy;
		len -= (int)copy;
		iov->iov_len -= copy;
		iov->iov_base = (char *)iov->iov_base + copy;
	}
	return 0;
}

KAPI int memcpy_fromiovec(unsigned char *kdata, struct iovec *iov, int len)
{
	for (; len > 0; iov++) {
		if (!iov->iov_len)
			continue;
		size_t copy = iov->iov_len < (size_t)len ? iov->iov_len : (size_t)len;
		if (copy_from_user(kdata, iov->iov_base, copy))
			return -EFAULT;
		len -= (int)copy;
		kdata += copy;
		iov->iov_base = (char *)iov->iov_base + copy;
		iov->iov_len -= copy;
	}
	return 0;
}

KAPI int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int len)
{
	while ((size_t)offset >= iov->iov_len) {
		offset -= (int)iov->iov_len;
		iov++;
	}
	for (; len > 0; iov++, offset = 0) {
		const char *base = (const char *)iov->iov_base + offset;
		size_t avail = iov->iov_len - (size_t)offset;
		size_t copy = avail < (size_t)len ? avail : (size_t)len;
		if (copy_from_user(kdata, base, copy))
			return -EFAULT;
		len -= (int)copy;
		kdata += copy;
	}
	return 0;
}

// Copies and sums; an element that ends inside a 4-byte word leaves its
// last bytes to be summed with the next element's first ones, so the sum
// is that of the contiguous data.
KAPI int csum_partial_copy_fromiovecend(unsigned char *kdata, struct iovec *iov, int offset, unsigned int len,
					u32 *csump)
{
	__wsum csum = *csump;
	int partial_cnt = 0, err = 0;
	while ((size_t)offset >= iov->iov_len) {
		offset -= (int)iov->iov_len;
		iov++;
	}
	while (len > 0) {
		const u8 *base = (const u8 *)iov->iov_base + offset;
		size_t avail = iov->iov_len - (size_t)offset;
		int copy = (int)(len < avail ? len : avail);
		offset = 0;
		if (partial_cnt) {
			int par_len = 4 - partial_cnt;
			if (par_len > copy) {
				// Too short to complete the word: take it all.
				if (copy_from_user(kdata, base, (unsigned long)copy))
					return -EFAULT;
				kdata += copy;
				partial_cnt += copy;
				len -= (unsigned)copy;
				iov++;
				if (len)
					continue;
				*csump = csum_partial(kdata - partial_cnt, partial_cnt, csum);
				return 0;
			}
			if (copy_from_user(kdata, base, (unsigned long)par_len))
				return -EFAULT;
			csum = csum_partial(kdata - partial_cnt, 4, csum);
			kdata += par_len;
			base += par_len;
			copy -= par_len;
			len -= (unsigned)par_len;
			partial_cnt = 0;
		}
		if (len > (unsigned)copy) {
			partial_cnt = copy % 4;
			if (partial_cnt) {
				copy -= partial_cnt;
				if (copy_from_user(kdata + copy, base + copy, (unsigned long)partial_cnt))
					return -EFAULT;
			}
		}
		if (copy) {
			csum = csum_partial_copy_generic(base, kdata, copy, csum, &err, nullptr);
			if (err)
				return err;
		}
		len -= (unsigned)(copy + partial_cnt);
		kdata += copy + partial_cnt;
		iov++;
	}
	*csump = csum;
	return 0;
}
