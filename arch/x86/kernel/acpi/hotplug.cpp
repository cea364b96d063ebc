// Processors added and removed while the system runs, as the ACPI
// processor driver reports them: an added one is described by the local-APIC
// entry its _MAT method returns.
#include <kavix/acpi.h>
#include <kavix/cpumask.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <asm/apic.h>
#include <asm/mptable.h>
#include <asm/smp.h>

KAPI int acpi_map_lsapic(acpi_handle handle, int *pcpu)
{
	// Without an interpreter in the image there is no _MAT to read.
	struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
	if (!acpi_evaluate_object || acpi_evaluate_object(handle, "_MAT", nullptr, &buffer) != AE_OK ||
	    !buffer.pointer)
		return -EINVAL;
	const auto *obj = (const union acpi_object *)buffer.pointer;
	const auto *lapic = (const struct acpi_madt_local_apic *)obj->buffer.pointer;
	if (obj->type != ACPI_TYPE_BUFFER || obj->buffer.length < sizeof(*lapic) ||
	    lapic->header.type != ACPI_MADT_TYPE_LOCAL_APIC || !(lapic->lapic_flags & ACPI_MADT_ENABLED)) {
		kfree(buffer.pointer);
		return -EINVAL;
	}
	// Registration numbers the processor after the ones it knows; that
	// number is the new logical CPU, which becomes present here.
	unsigned int before = num_processors;
	mp_register_lapic(lapic->id, 1);
	kfree(buffer.pointer);
	int cpu = (int)num_processors - 1;
	if (num_processors == before || cpu_isset(cpu, cpu_present_map)) {
		printk(KERN_ERR "Unable to map lapic to logical cpu number\n");
		return -EINVAL;
	}
	cpu_set(cpu, cpu_present_map);
	*pcpu = cpu;
	return 0;
}

KAPI int acpi_unmap_lsapic(int cpu)
{
	x86_cpu_to_apicid[cpu] = BAD_APICID;
	cpu_clear(cpu, cpu_present_map);
	num_processors--;
	return 0;
}
