// Firmware loading answered by a user-mode agent: the uevent helper, a
// busybox script of the initramfs, is run for the request's "add" event and
// writes the image of that name from /lib/firmware through the request's
// files, or aborts the request for a name it does not have.
#include <kavix/selftest.h>
#include "kfile.h"
#include <kavix/syscalls.h>
#include <kavix/firmware.h>
#include <kavix/platform_device.h>
#include <kavix/kobject.h>
#include <kavix/jiffies.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/uaccess.h>

namespace {

// The image the boot test puts in /lib/firmware: this line 300 times.
constexpr char image_line[] = "orvane firmware image line\n";
constexpr size_t image_lines = 300;

bool is_test_image(const struct firmware *fw)
{
	constexpr size_t line = sizeof(image_line) - 1;
	if (fw->size != line * image_lines)
		return false;
	for (size_t i = 0; i < image_lines; i++)
		if (memcmp(fw->data + i * line, image_line, line))
			return false;
	return true;
}

} // namespace

KSELFTEST_THREADS(fwagent)
{
	if (!kt_exists("/bin/fwagent"))
		return KT_SKIP("no firmware agent in the initramfs");
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	// The agent finds the request under /sys, where programs expect it.
	long made = sys_mkdir("/sys", 0755);
	KT_EXPECT(made == 0 || made == -EEXIST);
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/sys", (char *)"sysfs", 0, nullptr), 0);
	char saved[UEVENT_HELPER_PATH_LEN];
	memcpy(saved, uevent_helper, sizeof(saved));
	strcpy(uevent_helper, "/bin/fwagent");
	struct platform_device *pd = platform_device_register_simple("fwagent", -1, nullptr, 0);
	KT_EXPECT(!IS_ERR(pd));
	if (!IS_ERR(pd)) {
		// A name the agent has: the image arrives whole, across pages.
		const struct firmware *fw = nullptr;
		KT_EXPECT_EQ(request_firmware(&fw, "fwagent-test.bin", &pd->dev), 0);
		KT_EXPECT(fw != nullptr && is_test_image(fw));
		release_firmware(fw);
		// A name it lacks: its abort ends the request, well before the
		// minute a request without an answer waits.
		fw = nullptr;
		unsigned long start = jiffies;
		KT_EXPECT_EQ(request_firmware(&fw, "absent.bin", &pd->dev), -ENOENT);
		KT_EXPECT(fw == nullptr);
		KT_EXPECT(time_before(jiffies, start + 30 * HZ));
		KT_EXPECT(!kt_exists("/sys/class/firmware/fwagent"));
		platform_device_unregister(pd);
	}
	memcpy(uevent_helper, saved, sizeof(saved));
	KT_EXPECT_EQ(sys_umount((char *)"/sys", 0), 0);
	set_fs(old_fs);
}
