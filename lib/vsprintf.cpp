// The kernel's printf engine (vsnprintf and the wrappers over it) and its
// inverse (simple_strto*, vsscanf). Nothing here allocates except kvasprintf,
// and nothing takes a lock, so every logging path may format from any context.
#include <kavix/ctype.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <asm/bug.h>
#include <asm/div64.h>

namespace {

// Pointers this low are never valid kernel data: "%s" prints them as "<NULL>".
constexpr uintptr_t kNullPageEnd = 4096;

enum : unsigned {
	ZEROPAD = 1,  // pad with zeros
	SIGN = 2,     // signed conversion
	PLUS = 4,     // show plus
	SPACE = 8,    // space if plus
	LEFT = 16,    // left justified
	SPECIAL = 32, // 0 or 0x prefix
	LARGE = 64,   // upper-case hex digits and prefix
};

// Every character the engine emits goes through put(): it is stored only
// below the end, but always counted, so the caller learns the full length.
struct Sink {
	uintptr_t pos;
	uintptr_t end;

	void put(char c)
	{
		if (pos < end)
			*reinterpret_cast<char *>(pos) = c;
		pos++;
	}
	void repeat(char c, int count)
	{
		while (count-- > 0)
			put(c);
	}
};

int skip_atoi(const char **s)
{
	int i = 0;

	while (isdigit(**s))
		i = i * 10 + *((*s)++) - '0';
	return i;
}

// The decimal converters split q (< 100000) into nibbles d0..d3 and
// propagate carries with multiply-and-shift: (a * 205) >> 11 is a / 10 for
// every a below 1029, (a * 13) >> 7 for every a below 69; the carry chain
// keeps each step inside those ranges. Digits come out least significant first.

char *put_dec_full(char *buf, u32 q)
{
	u32 d0 = q & 0xf, d1 = (q >> 4) & 0xf, d2 = (q >> 8) & 0xf, d3 = q >> 12;
	u32 a, quot;

	a = 6 * (d3 + d2 + d1) + d0;
	quot = (a * 205) >> 11;
	*buf++ = (char)('0' + a - 10 * quot);
	a = quot + 9 * d3 + 5 * d2 + d1;
	quot = (a * 205) >> 11;
	*buf++ = (char)('0' + a - 10 * quot);
	a = quot + 2 * d2;
	quot = (a * 13) >> 7;
	*buf++ = (char)('0' + a - 10 * quot);
	a = quot + 4 * d3;
	quot = (a * 205) >> 11;
	*buf++ = (char)('0' + a - 10 * quot);
	*buf++ = (char)('0' + quot);
	return buf;
}

// As put_dec_full, but stops after the most significant non-zero digit.
char *put_dec_trunc(char *buf, u32 q)
{
	u32 d0 = q & 0xf, d1 = (q >> 4) & 0xf, d2 = (q >> 8) & 0xf, d3 = q >> 12;
	u32 a, quot;

	a = 6 * (d3 + d2 + d1) + d0;
	quot = (a * 205) >> 11;
	*buf++ = (char)('0' + a - 10 * quot);
	a = quot + 9 * d3 + 5 * d2 + d1;
	if (a == 0)
		return buf;
	quot = (a * 205) >> 11;
	*buf++ = (char)('0' + a - 10 * quot);
	a = quot + 2 * d2;
	if (a == 0 && d3 == 0)
		return buf;
	quot = (a * 13) >> 7;
	*buf++ = (char)('0' + a - 10 * quot);
	a = quot + 4 * d3;
	if (a == 0)
		return buf;
	quot = (a * 205) >> 11;
	*buf++ = (char)('0' + a - 10 * quot);
	if (quot != 0)
		*buf++ = (char)('0' + quot);
	return buf;
}

char *put_dec(char *buf, u64 num)
{
	while (num > 99999)
		buf = put_dec_full(buf, do_div(num, 100000));
	return put_dec_trunc(buf, (u32)num);
}

// Formats one integer; base is 8, 10 or 16.
void number(Sink &out, u64 num, int base, int size, int precision, unsigned flags)
{
	const char *digits = (flags & LARGE) ? "0123456789ABCDEFX" : "0123456789abcdefx";
	char tmp[66];
	char sign = 0;
	int i = 0;

	if (flags & LEFT)
		flags &= ~ZEROPAD;
	if (flags & SIGN) {
		if ((s64)num < 0) {
			sign = '-';
			num = 0 - num;
			size--;
		} else if (flags & PLUS) {
			sign = '+';
			size--;
		} else if (flags & SPACE) {
			sign = ' ';
			size--;
		}
	}
	bool prefix = (flags & SPECIAL) && base != 10;
	if (prefix)
		size -= base == 16 ? 2 : 1;

	if (num == 0) {
		tmp[i++] = '0';
	} else if (base != 10) {
		unsigned shift = base == 16 ? 4 : 3;
		unsigned mask = base - 1;
		do {
			tmp[i++] = digits[(unsigned)num & mask];
			num >>= shift;
		} while (num);
	} else {
		i = (int)(put_dec(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	size -= precision;
	// The remaining width is padded once: before the sign, after the
	// prefix, or after the digits when left-justified.
	if (!(flags & (ZEROPAD | LEFT))) {
		out.repeat(' ', size);
		size = 0;
	}
	if (sign)
		out.put(sign);
	if (prefix) {
		out.put('0');
		if (base == 16)
			out.put(digits[16]);
	}
	if (!(flags & LEFT)) {
		out.repeat((flags & ZEROPAD) ? '0' : ' ', size);
		size = 0;
	}
	out.repeat('0', precision - i);
	while (--i >= 0)
		out.put(tmp[i]);
	out.repeat(' ', size);
}

// A negative size is a caller's arithmetic gone wrong. The report is the
// standard warning, given once in the system's life; later calls stay silent.
void warn_negative_size(const char *file, int line, const char *func)
{
	static bool warned;

	if (__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
		return;
	printk("WARNING: at %s:%d %s()\n", file, line, func);
	dump_stack();
}

} // namespace

KAPI int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (unlikely((int)size < 0)) {
		warn_negative_size(__FILE__, __LINE__, __func__);
		return 0;
	}

	uintptr_t start = (uintptr_t)buf;
	uintptr_t end = start + size;
	if (end < start) {
		// The buffer runs to the top of the address space: clamp, don't refuse.
		end = UINTPTR_MAX;
		size = end - start;
	}
	Sink out{start, end};

	for (; *fmt; ++fmt) {
		if (*fmt != '%') {
			out.put(*fmt);
			continue;
		}

		unsigned flags = 0;
		for (;;) {
			++fmt;
			if (*fmt == '-')
				flags |= LEFT;
			else if (*fmt == '+')
				flags |= PLUS;
			else if (*fmt == ' ')
				flags |= SPACE;
			else if (*fmt == '#')
				flags |= SPECIAL;
			else if (*fmt == '0')
				flags |= ZEROPAD;
			else
				break;
		}

		int field_width = -1;
		if (isdigit(*fmt)) {
			field_width = skip_atoi(&fmt);
		} else if (*fmt == '*') {
			++fmt;
			field_width = va_arg(args, int);
			if (field_width < 0) {
				flags |= LEFT;
				field_width = field_width == INT32_MIN ? INT32_MAX : -field_width;
			}
		}

		int precision = -1;
		if (*fmt == '.') {
			++fmt;
			if (isdigit(*fmt)) {
				precision = skip_atoi(&fmt);
			} else if (*fmt == '*') {
				++fmt;
				precision = va_arg(args, int);
			}
			if (precision < 0)
				precision = 0;
		}

		int qualifier = 0;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
			qualifier = *fmt++;
			if (qualifier == 'l' && *fmt == 'l') {
				qualifier = 'L';
				++fmt;
			}
		}

		if (*fmt == '\0') {
			// A directive cut off by the end of the format: a lone '%'.
			out.put('%');
			break;
		}

		int base = 10;
		switch (*fmt) {
		case 'c': {
			int pad = field_width - 1;
			if (!(flags & LEFT)) {
				out.repeat(' ', pad);
				pad = 0;
			}
			out.put((char)(unsigned char)va_arg(args, int));
			out.repeat(' ', pad);
			continue;
		}

		case 's': {
			const char *s = va_arg(args, const char *);
			if ((uintptr_t)s < kNullPageEnd)
				s = "<NULL>";
			int len = (int)strnlen(s, (size_t)precision);
			int pad = field_width - len;
			if (!(flags & LEFT)) {
				out.repeat(' ', pad);
				pad = 0;
			}
			for (int i = 0; i < len; i++)
				out.put(s[i]);
			out.repeat(' ', pad);
			continue;
		}

		case 'p':
			if (field_width == -1) {
				field_width = 2 * sizeof(void *);
				flags |= ZEROPAD;
			}
			number(out, (uintptr_t)va_arg(args, void *), 16, field_width, precision, flags);
			continue;

		case 'n':
			*va_arg(args, int *) = (int)(out.pos - start);
			continue;

		case '%':
			out.put('%');
			continue;

		case 'o':
			base = 8;
			break;
		case 'X':
			flags |= LARGE;
			[[fallthrough]];
		case 'x':
			base = 16;
			break;
		case 'd':
		case 'i':
			flags |= SIGN;
			break;
		case 'u':
			break;

		default:
			out.put('%');
			out.put(*fmt);
			continue;
		}

		u64 num;
		switch (qualifier) {
		case 'L':
			num = va_arg(args, unsigned long long);
			break;
		case 'l':
			num = va_arg(args, unsigned long);
			if (flags & SIGN)
				num = (s64)(long)num;
			break;
		case 'z':
		case 'Z':
			num = va_arg(args, size_t);
			break;
		case 't':
			num = (s64)va_arg(args, ptrdiff_t);
			break;
		case 'h':
			num = (u16)va_arg(args, int);
			if (flags & SIGN)
				num = (s64)(s16)num;
			break;
		default:
			num = va_arg(args, unsigned int);
			if (flags & SIGN)
				num = (s64)(int)num;
			break;
		}
		number(out, num, base, field_width, precision, flags);
	}

	if (size != 0) {
		char *nul = reinterpret_cast<char *>(out.pos < end ? out.pos : end - 1);
		*nul = '\0';
	}
	return (int)(out.pos - start);
}

KAPI int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i = vsnprintf(buf, size, fmt, args);

	// Size 0 stores nothing, so nothing is reported stored (not size - 1).
	if (size == 0)
		return 0;
	return (size_t)i < size ? i : (int)(size - 1);
}

KAPI int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

KAPI int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

KAPI int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, 0x7fffffff, fmt, args);
}

KAPI int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int i = vsnprintf(buf, 0x7fffffff, fmt, args);
	va_end(args);
	return i;
}

KAPI char *kvasprintf(gfp_t gfp, const char *fmt, va_list args)
{
	va_list measure;

	va_copy(measure, args);
	int len = vsnprintf(nullptr, 0, fmt, measure);
	va_end(measure);

	char *p = (char *)__kmalloc(len + 1, gfp);
	if (!p)
		return nullptr;
	vsnprintf(p, len + 1, fmt, args);
	return p;
}

KAPI char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	char *p = kvasprintf(gfp, fmt, args);
	va_end(args);
	return p;
}

namespace {

// Value of a hexadecimal digit, or 16 for anything else.
unsigned digit_value(char c)
{
	if (isdigit(c))
		return c - '0';
	if (isxdigit(c))
		return tolower(c) - 'a' + 10;
	return 16;
}

// Applies the base-0 prefix detection and the optional "0x" of base 16.
const char *parse_prefix(const char *cp, unsigned *base)
{
	if (*base == 0) {
		*base = 10;
		if (*cp == '0') {
			*base = 8;
			cp++;
			if (tolower(*cp) == 'x' && isxdigit(cp[1])) {
				cp++;
				*base = 16;
			}
		}
	} else if (*base == 16) {
		if (cp[0] == '0' && tolower(cp[1]) == 'x')
			cp += 2;
	}
	return cp;
}

} // namespace

KAPI unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	unsigned long result = 0;
	unsigned value;

	cp = parse_prefix(cp, &base);
	for (; (value = digit_value(*cp)) < base; cp++)
		result = result * base + value;
	if (endp)
		*endp = (char *)cp;
	return result;
}

KAPI long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -(long)simple_strtoul(cp + 1, endp, base);
	return (long)simple_strtoul(cp, endp, base);
}

KAPI unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long result = 0;
	unsigned value;

	cp = parse_prefix(cp, &base);
	for (; (value = digit_value(*cp)) < base; cp++)
		result = result * base + value;
	if (endp)
		*endp = (char *)cp;
	return result;
}

KAPI long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -(long long)simple_strtoull(cp + 1, endp, base);
	return (long long)simple_strtoull(cp, endp, base);
}

KAPI int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt && *str) {
		// Format white space matches any amount of input white space, also none.
		if (isspace(*fmt)) {
			while (isspace(*fmt))
				++fmt;
			while (isspace(*str))
				++str;
		}

		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*fmt)
			break;
		++fmt;

		// "%*": skip a field in both texts, assigning nothing.
		if (*fmt == '*') {
			while (*fmt && !isspace(*fmt))
				fmt++;
			while (*str && !isspace(*str))
				str++;
			continue;
		}

		int field_width = -1;
		if (isdigit(*fmt))
			field_width = skip_atoi(&fmt);

		int qualifier = 0;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z') {
			qualifier = *fmt++;
			if (qualifier == *fmt) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt || !*str)
			break;

		unsigned base = 10;
		bool is_sign = false;
		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = INT32_MAX;
			while (isspace(*str))
				str++;
			while (*str && !isspace(*str) && field_width-- > 0)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case 'n':
			*va_arg(args, int *) = (int)(str - buf);
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		while (isspace(*str))
			str++;
		char digit = *str;
		if (is_sign && digit == '-')
			digit = str[1];
		if (!digit || (base == 16 && !isxdigit(digit)) || ((base == 10 || base == 0) && !isdigit(digit)) ||
		    (base == 8 && (!isdigit(digit) || digit > '7')))
			break;

		char *next;
		switch (qualifier) {
		case 'H':
			if (is_sign)
				*va_arg(args, signed char *) = (signed char)simple_strtol(str, &next, base);
			else
				*va_arg(args, unsigned char *) = (unsigned char)simple_strtoul(str, &next, base);
			break;
		case 'h':
			if (is_sign)
				*va_arg(args, short *) = (short)simple_strtol(str, &next, base);
			else
				*va_arg(args, unsigned short *) = (unsigned short)simple_strtoul(str, &next, base);
			break;
		case 'l':
			if (is_sign)
				*va_arg(args, long *) = simple_strtol(str, &next, base);
			else
				*va_arg(args, unsigned long *) = simple_strtoul(str, &next, base);
			break;
		case 'L':
			if (is_sign)
				*va_arg(args, long long *) = simple_strtoll(str, &next, base);
			else
				*va_arg(args, unsigned long long *) = simple_strtoull(str, &next, base);
			break;
		case 'z':
		case 'Z':
			*va_arg(args, size_t *) = simple_strtoul(str, &next, base);
			break;
		default:
			if (is_sign)
				*va_arg(args, int *) = (int)simple_strtol(str, &next, base);
			else
				*va_arg(args, unsigned int *) = (unsigned int)simple_strtoul(str, &next, base);
			break;
		}
		num++;
		str = next;
	}

	// A trailing "%n" still reports how far the input was consumed.
	if (fmt[0] == '%' && fmt[1] == 'n')
		*va_arg(args, int *) = (int)(str - buf);
	return num;
}

KAPI int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}
