/* Loader test: a module with a common symbol, which nothing places. */
	.comm commonsym_thing, 4, 4
	.section .note.GNU-stack, "", @progbits
