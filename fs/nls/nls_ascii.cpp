// Plain ASCII: bytes from 0x80 up stand for nothing, and have no case.
#include <kavix/init.h>
#include "charmap.h"

namespace {

// Entries from 0x80 up stay 0, which table_char2uni answers with -EINVAL. Byte 0 maps to 0 too, so
// it is refused in the same way.
constexpr nls::forward_map ascii_map = nls::identity_map(0x80);
constexpr unsigned char ascii_highs[] = {0x00};
static_assert(nls::pages_cover(ascii_map, ascii_highs));
constexpr auto ascii_pages = nls::make_reverse(ascii_map, ascii_highs);
constexpr nls::page_index ascii_index = nls::make_index(ascii_pages);
constexpr nls::byte_table ascii_lower = nls::make_case(nullptr, 0, true, 0x80);
constexpr nls::byte_table ascii_upper = nls::make_case(nullptr, 0, false, 0x80);

// next must start out null, or register_nls refuses the table with -EBUSY; with a null owner,
// unload_nls has no reference to drop.
struct nls_table table = {
	.charset = "ascii",
	.alias = nullptr,
	.uni2char = nls::table_uni2char<ascii_index>,
	.char2uni = nls::table_char2uni<ascii_map>,
	.charset2lower = ascii_lower.b,
	.charset2upper = ascii_upper.b,
	.owner = nullptr,
	.next = nullptr,
};

} // namespace

KAPI int __init init_nls_ascii(void) { return register_nls(&table); }
device_initcall(init_nls_ascii);

KAPI void exit_nls_ascii(void) { (void)unregister_nls(&table); }
