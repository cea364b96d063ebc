/* The build configuration, gzip-compressed at build time by
 * scripts/mkikconfig.py. The markers around it let tools find it in an image
 * file; /proc/config.gz serves only the bytes between them. */
	.section .rodata, "a"
	.globl kernel_config_data, kernel_config_gz, kernel_config_gz_end
kernel_config_data:
	.ascii "IKCFG_ST"
kernel_config_gz:
	.incbin "kernel_config.gz"
kernel_config_gz_end:
	.ascii "IKCFG_ED"
	.byte 0
	.section .note.GNU-stack, "", @progbits
