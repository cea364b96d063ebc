// Netlink attributes: validation against a policy, parsing into a table by
// type, searching and copying payloads, and appending attributes to a reply
// buffer; the older routing attributes' routines share the walk.
#include <net/netlink.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/bug.h>

const u16 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
	[NLA_UNSPEC] = 0, [NLA_U8] = 1,	       [NLA_U16] = 2,	       [NLA_U32] = 4,	      [NLA_U64] = 8,
	[NLA_STRING] = 0, [NLA_FLAG] = 0,      [NLA_MSECS] = 0,	       [NLA_NESTED] = 4,      [NLA_NESTED_COMPAT] = 0,
	[NLA_NUL_STRING] = 0, [NLA_BINARY] = 0,
};

static int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy)
{
	int attrlen = nla_len(nla), type = nla_type(nla);
	if (type <= 0 || type > maxtype)
		return 0;
	const struct nla_policy *pt = &policy[type];
	BUG_ON(pt->type > NLA_TYPE_MAX);
	switch (pt->type) {
	case NLA_FLAG:
		if (attrlen > 0)
			return -ERANGE;
		break;
	case NLA_NUL_STRING:
	case NLA_STRING: {
		const char *buf = (const char *)nla_data(nla);
		if (pt->type == NLA_NUL_STRING) {
			int minlen = pt->len ? (attrlen < pt->len + 1 ? attrlen : pt->len + 1) : attrlen;
			if (minlen <= 0 || !memchr(buf, '\0', (size_t)minlen))
				return -EINVAL;
		}
		if (attrlen < 1)
			return -ERANGE;
		if (pt->len) {
			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				return -ERANGE;
		}
		break;
	}
	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			return -ERANGE;
		break;
	case NLA_NESTED_COMPAT: {
		int prefix = NLA_ALIGN(pt->len);
		if (attrlen < pt->len)
			return -ERANGE;
		if (attrlen < prefix)
			break;
		if (attrlen < prefix + NLA_HDRLEN)
			return -ERANGE;
		const struct nlattr *inner = (const struct nlattr *)((const char *)nla_data(nla) + prefix);
		if (attrlen < prefix + inner->nla_len)
			return -ERANGE;
		break;
	}
	default: {
		int minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
		if (attrlen < minlen)
			return -ERANGE;
	}
	}
	return 0;
}

KAPI int nla_validate(struct nlattr *head, int len, int maxtype, const struct nla_policy *policy)
{
	int rem = len;
	for (struct nlattr *nla = head; nla_ok(nla, rem); nla = nla_next(nla, &rem))
		if (int err = validate_nla(nla, maxtype, policy))
			return err;
	return 0;
}

KAPI int nla_parse(struct nlattr *tb[], int maxtype, struct nlattr *head, int len, const struct nla_policy *policy)
{
	memset(tb, 0, sizeof(struct nlattr *) * (size_t)(maxtype + 1));
	int rem = len;
	for (struct nlattr *nla = head; nla_ok(nla, rem); nla = nla_next(nla, &rem)) {
		int type = nla_type(nla);
		if (type <= 0 || type > maxtype)
			continue;
		if (policy)
			if (int err = validate_nla(nla, maxtype, policy))
				return err;
		tb[type] = nla;
	}
	if (unlikely(rem > 0))
		ve_printk(VE_LOG, KERN_WARNING "netlink: %d bytes leftover after parsing attributes.\n", rem);
	return 0;
}

KAPI struct nlattr *nla_find(struct nlattr *head, int len, int attrtype)
{
	int rem = len;
	for (struct nlattr *nla = head; nla_ok(nla, rem); nla = nla_next(nla, &rem))
		if (nla_type(nla) == attrtype)
			return nla;
	return nullptr;
}

// Copies a payload's string (less a terminating NUL) into dst, cut to fit
// with its NUL and the rest of dst cleared; the string's whole length.
static size_t payload_strlcpy(char *dst, const void *data, int len, size_t dstsize)
{
	if (len > 0 && ((const char *)data)[len - 1] == '\0')
		len--;
	size_t srclen = (size_t)len;
	if (dstsize > 0) {
		size_t n = srclen >= dstsize ? dstsize - 1 : srclen;
		memset(dst, 0, dstsize);
		memcpy(dst, data, n);
	}
	return srclen;
}

KAPI size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
	return payload_strlcpy(dst, nla_data(nla), nla_len(nla), dstsize);
}

KAPI int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
	int minlen = count < nla_len(src) ? count : nla_len(src);
	memcpy(dest, nla_data(src), (size_t)minlen);
	return minlen;
}

KAPI int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - (int)size;
	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

KAPI int nla_strcmp(const struct nlattr *nla, const char *str)
{
	int len = (int)strlen(str) + 1;
	int d = nla_len(nla) - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, (size_t)len);
	return d;
}

KAPI struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	struct nlattr *nla = (struct nlattr *)skb_put(skb, (unsigned)nla_total_size(attrlen));
	nla->nla_type = (u16)attrtype;
	nla->nla_len = (u16)nla_attr_size(attrlen);
	memset((unsigned char *)nla + nla->nla_len, 0, (size_t)nla_padlen(attrlen));
	return nla;
}

KAPI void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	void *start = skb_put(skb, (unsigned)NLA_ALIGN(attrlen));
	memset(start, 0, (size_t)NLA_ALIGN(attrlen));
	return start;
}

KAPI struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

KAPI void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

KAPI void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
	memcpy(nla_data(nla), data, (size_t)attrlen);
}

KAPI void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	memcpy(__nla_reserve_nohdr(skb, attrlen), data, (size_t)attrlen);
}

KAPI int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
		return -1;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

KAPI int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
	if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
		return -1;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

KAPI void nlmsg_trim(struct sk_buff *skb, const void *mark)
{
	if (!mark)
		return;
	if (WARN_ON(skb_is_nonlinear(skb)))
		return;
	__skb_trim(skb, (unsigned)((const unsigned char *)mark - skb->data));
}

// ---- the older routing attributes ----

static bool rta_ok(const struct rtattr *rta, int len)
{
	return len >= (int)sizeof(*rta) && rta->rta_len >= sizeof(*rta) && rta->rta_len <= len;
}

static struct rtattr *rta_next(struct rtattr *rta, int *len)
{
	int totlen = RTA_ALIGN(rta->rta_len);
	*len -= totlen;
	return (struct rtattr *)((char *)rta + totlen);
}

KAPI int rtattr_parse(struct rtattr *tb[], int maxattr, struct rtattr *rta, int len)
{
	memset(tb, 0, sizeof(struct rtattr *) * (size_t)maxattr);
	for (; rta_ok(rta, len); rta = rta_next(rta, &len)) {
		unsigned short flavor = rta->rta_type;
		if (flavor && flavor <= maxattr)
			tb[flavor - 1] = rta;
	}
	return 0;
}

KAPI int __rtattr_parse_nested_compat(struct rtattr *tb[], int maxattr, struct rtattr *rta, int len)
{
	if (RTA_PAYLOAD(rta) < len)
		return -1;
	if (RTA_PAYLOAD(rta) >= (int)RTA_ALIGN(len) + (int)sizeof(struct rtattr)) {
		rta = (struct rtattr *)((char *)RTA_DATA(rta) + RTA_ALIGN(len));
		return rtattr_parse(tb, maxattr, rta, rta->rta_len);
	}
	memset(tb, 0, sizeof(struct rtattr *) * (size_t)maxattr);
	return 0;
}

KAPI void __rta_fill(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	int size = (int)RTA_LENGTH(attrlen);
	struct rtattr *rta = (struct rtattr *)skb_put(skb, RTA_ALIGN((unsigned)size));
	rta->rta_type = (unsigned short)attrtype;
	rta->rta_len = (unsigned short)size;
	memcpy(RTA_DATA(rta), data, (size_t)attrlen);
	memset((char *)RTA_DATA(rta) + attrlen, 0, RTA_ALIGN((unsigned)size) - (unsigned)size);
}

KAPI size_t rtattr_strlcpy(char *dest, const struct rtattr *rta, size_t size)
{
	return payload_strlcpy(dest, RTA_DATA(rta), RTA_PAYLOAD(rta), size);
}
