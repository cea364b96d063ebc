/* The note every vDSO image carries: owner "Kavix", type 0, the release code. */
	.section .note.kavix, "a"
	.balign 4
	.long 6			/* name size */
	.long 4			/* descriptor size */
	.long 0			/* type */
	.asciz "Kavix"
	.balign 4
	.long 0x00020618	/* 2.6.24 */
	.balign 4
