// The ACPI bus. Scaffolding: the start-up entry point and the interpreter's
// method evaluation below are empty until ACPI is built; the start-up
// sequence calls the first in order already, and until then the firmware
// has no objects to evaluate.
#include <kavix/start_kernel.h>
#include <kavix/acpi.h>

KAPI void acpi_early_init(void) {}

KAPI acpi_status acpi_evaluate_object(acpi_handle, const char *, struct acpi_object_list *, struct acpi_buffer *)
{
	return AE_NOT_FOUND;
}
