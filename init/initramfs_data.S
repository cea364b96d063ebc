/* The archive linked into the image: /dev, /dev/console and /root, made at
 * build time by scripts/gen_initramfs.py. Boot-only, like the unpacker. */
	.section .init.ramfs, "a"
	.incbin "initramfs_data.cpio.gz"
