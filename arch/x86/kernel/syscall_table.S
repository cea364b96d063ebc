/*
 * The system-call table: 518 handlers by call number, read-only. Slots
 * 0-324 are the standard i386 calls, 500-517 the container and file calls;
 * a slot whose handler does not exist yet, and every unassigned slot, holds
 * sys_ni_syscall (-ENOSYS). The comment names the handler a slot takes.
 */
	.section .rodata, "a"
	.balign 4
	.globl sys_call_table
	.type sys_call_table, @object
sys_call_table:
	.long sys_restart_syscall            /* 0 */
	.long sys_exit                       /* 1 */
	.long sys_fork                       /* 2 */
	.long sys_read                     /* 3 */
	.long sys_write                      /* 4 */
	.long sys_open                       /* 5 */
	.long sys_close                    /* 6 */
	.long sys_waitpid                    /* 7 */
	.long sys_creat                    /* 8 */
	.long sys_link                     /* 9 */
	.long sys_unlink                   /* 10 */
	.long sys_execve                     /* 11 */
	.long sys_chdir                    /* 12 */
	.long sys_time                       /* 13 */
	.long sys_mknod                    /* 14 */
	.long sys_chmod                    /* 15 */
	.long sys_ni_syscall                 /* 16 sys_lchown16 */
	.long sys_ni_syscall                 /* 17 */
	.long sys_stat                     /* 18 */
	.long sys_lseek                    /* 19 */
	.long sys_getpid                     /* 20 */
	.long sys_mount                    /* 21 */
	.long sys_oldumount                /* 22 */
	.long sys_ni_syscall                 /* 23 sys_setuid16 */
	.long sys_ni_syscall                 /* 24 sys_getuid16 */
	.long sys_stime                      /* 25 */
	.long sys_ptrace                     /* 26 */
	.long sys_alarm                      /* 27 */
	.long sys_fstat                    /* 28 */
	.long sys_pause                      /* 29 */
	.long sys_utime                      /* 30 */
	.long sys_ni_syscall                 /* 31 */
	.long sys_ni_syscall                 /* 32 */
	.long sys_access                     /* 33 */
	.long sys_nice                       /* 34 */
	.long sys_ni_syscall                 /* 35 */
	.long sys_sync                       /* 36 */
	.long sys_kill                       /* 37 */
	.long sys_rename                   /* 38 */
	.long sys_mkdir                    /* 39 */
	.long sys_rmdir                    /* 40 */
	.long sys_dup                        /* 41 */
	.long sys_pipe                       /* 42 */
	.long sys_times                      /* 43 */
	.long sys_ni_syscall                 /* 44 */
	.long sys_brk                        /* 45 */
	.long sys_ni_syscall                 /* 46 sys_setgid16 */
	.long sys_ni_syscall                 /* 47 sys_getgid16 */
	.long sys_signal                     /* 48 */
	.long sys_ni_syscall                 /* 49 sys_geteuid16 */
	.long sys_ni_syscall                 /* 50 sys_getegid16 */
	.long sys_ni_syscall                 /* 51 sys_acct */
	.long sys_umount                   /* 52 */
	.long sys_ni_syscall                 /* 53 */
	.long sys_ioctl                      /* 54 */
	.long sys_fcntl                      /* 55 */
	.long sys_ni_syscall                 /* 56 */
	.long sys_setpgid                    /* 57 */
	.long sys_ni_syscall                 /* 58 */
	.long sys_olduname                   /* 59 */
	.long sys_umask                      /* 60 */
	.long sys_chroot                   /* 61 */
	.long sys_ustat                    /* 62 */
	.long sys_dup2                     /* 63 */
	.long sys_getppid                    /* 64 */
	.long sys_getpgrp                    /* 65 */
	.long sys_setsid                     /* 66 */
	.long sys_sigaction                  /* 67 */
	.long sys_sgetmask                   /* 68 */
	.long sys_ssetmask                   /* 69 */
	.long sys_ni_syscall                 /* 70 sys_setreuid16 */
	.long sys_ni_syscall                 /* 71 sys_setregid16 */
	.long sys_sigsuspend                 /* 72 */
	.long sys_sigpending                 /* 73 */
	.long sys_sethostname                /* 74 */
	.long sys_setrlimit                  /* 75 */
	.long sys_old_getrlimit              /* 76 */
	.long sys_getrusage                  /* 77 */
	.long sys_gettimeofday               /* 78 */
	.long sys_settimeofday               /* 79 */
	.long sys_ni_syscall                 /* 80 sys_getgroups16 */
	.long sys_ni_syscall                 /* 81 sys_setgroups16 */
	.long old_select                     /* 82 */
	.long sys_symlink                  /* 83 */
	.long sys_lstat                    /* 84 */
	.long sys_readlink                 /* 85 */
	.long sys_uselib                   /* 86 */
	.long sys_ni_syscall                 /* 87 sys_swapon */
	.long sys_reboot                     /* 88 */
	.long old_readdir                    /* 89 */
	.long old_mmap                       /* 90 */
	.long sys_munmap                     /* 91 */
	.long sys_truncate                   /* 92 */
	.long sys_ftruncate                  /* 93 */
	.long sys_fchmod                   /* 94 */
	.long sys_ni_syscall                 /* 95 sys_fchown16 */
	.long sys_getpriority                /* 96 */
	.long sys_setpriority                /* 97 */
	.long sys_ni_syscall                 /* 98 */
	.long sys_statfs                   /* 99 */
	.long sys_fstatfs                  /* 100 */
	.long sys_ioperm                     /* 101 */
	.long sys_ni_syscall                 /* 102 sys_socketcall */
	.long sys_syslog                     /* 103 */
	.long sys_setitimer                  /* 104 */
	.long sys_getitimer                  /* 105 */
	.long sys_newstat                  /* 106 */
	.long sys_newlstat                 /* 107 */
	.long sys_newfstat                 /* 108 */
	.long sys_uname                      /* 109 */
	.long sys_iopl                       /* 110 */
	.long sys_vhangup                  /* 111 */
	.long sys_ni_syscall                 /* 112 */
	.long sys_vm86old                    /* 113 */
	.long sys_wait4                      /* 114 */
	.long sys_ni_syscall                 /* 115 sys_swapoff */
	.long sys_sysinfo                    /* 116 */
	.long sys_ipc                        /* 117 */
	.long sys_fsync                      /* 118 */
	.long sys_sigreturn                  /* 119 */
	.long sys_clone                      /* 120 */
	.long sys_setdomainname              /* 121 */
	.long sys_newuname                   /* 122 */
	.long sys_modify_ldt                 /* 123 */
	.long sys_adjtimex                   /* 124 */
	.long sys_mprotect                   /* 125 */
	.long sys_sigprocmask                /* 126 */
	.long sys_ni_syscall                 /* 127 */
	.long sys_ni_syscall                 /* 128 sys_init_module */
	.long sys_ni_syscall                 /* 129 sys_delete_module */
	.long sys_ni_syscall                 /* 130 */
	.long sys_ni_syscall                 /* 131 sys_quotactl */
	.long sys_getpgid                    /* 132 */
	.long sys_fchdir                   /* 133 */
	.long sys_ni_syscall                 /* 134 sys_bdflush */
	.long sys_sysfs                    /* 135 */
	.long sys_personality                /* 136 */
	.long sys_ni_syscall                 /* 137 */
	.long sys_ni_syscall                 /* 138 sys_setfsuid16 */
	.long sys_ni_syscall                 /* 139 sys_setfsgid16 */
	.long sys_llseek                     /* 140 */
	.long sys_getdents                   /* 141 */
	.long sys_select                     /* 142 */
	.long sys_flock                      /* 143 */
	.long sys_msync                      /* 144 */
	.long sys_readv                      /* 145 */
	.long sys_writev                     /* 146 */
	.long sys_getsid                     /* 147 */
	.long sys_fdatasync                  /* 148 */
	.long sys_sysctl                     /* 149 */
	.long sys_mlock                      /* 150 */
	.long sys_munlock                    /* 151 */
	.long sys_mlockall                   /* 152 */
	.long sys_munlockall                 /* 153 */
	.long sys_sched_setparam             /* 154 */
	.long sys_sched_getparam             /* 155 */
	.long sys_sched_setscheduler         /* 156 */
	.long sys_sched_getscheduler         /* 157 */
	.long sys_sched_yield                /* 158 */
	.long sys_sched_get_priority_max     /* 159 */
	.long sys_sched_get_priority_min     /* 160 */
	.long sys_sched_rr_get_interval      /* 161 */
	.long sys_nanosleep                  /* 162 */
	.long sys_mremap                     /* 163 */
	.long sys_ni_syscall                 /* 164 sys_setresuid16 */
	.long sys_ni_syscall                 /* 165 sys_getresuid16 */
	.long sys_vm86                       /* 166 */
	.long sys_ni_syscall                 /* 167 */
	.long sys_poll                       /* 168 */
	.long sys_ni_syscall                 /* 169 sys_nfsservctl */
	.long sys_ni_syscall                 /* 170 sys_setresgid16 */
	.long sys_ni_syscall                 /* 171 sys_getresgid16 */
	.long sys_prctl                      /* 172 */
	.long sys_rt_sigreturn               /* 173 */
	.long sys_rt_sigaction               /* 174 */
	.long sys_rt_sigprocmask             /* 175 */
	.long sys_rt_sigpending              /* 176 */
	.long sys_rt_sigtimedwait            /* 177 */
	.long sys_rt_sigqueueinfo            /* 178 */
	.long sys_rt_sigsuspend              /* 179 */
	.long sys_pread64                    /* 180 */
	.long sys_pwrite64                   /* 181 */
	.long sys_ni_syscall                 /* 182 sys_chown16 */
	.long sys_getcwd                   /* 183 */
	.long sys_capget                     /* 184 */
	.long sys_capset                     /* 185 */
	.long sys_sigaltstack                /* 186 */
	.long sys_sendfile                   /* 187 */
	.long sys_ni_syscall                 /* 188 */
	.long sys_ni_syscall                 /* 189 */
	.long sys_vfork                      /* 190 */
	.long sys_getrlimit                  /* 191 */
	.long sys_mmap2                      /* 192 */
	.long sys_truncate64                 /* 193 */
	.long sys_ftruncate64                /* 194 */
	.long sys_stat64                   /* 195 */
	.long sys_lstat64                  /* 196 */
	.long sys_fstat64                  /* 197 */
	.long sys_lchown                   /* 198 */
	.long sys_getuid                     /* 199 */
	.long sys_getgid                     /* 200 */
	.long sys_geteuid                    /* 201 */
	.long sys_getegid                    /* 202 */
	.long sys_setreuid                   /* 203 */
	.long sys_setregid                   /* 204 */
	.long sys_getgroups                  /* 205 */
	.long sys_setgroups                  /* 206 */
	.long sys_fchown                   /* 207 */
	.long sys_setresuid                  /* 208 */
	.long sys_getresuid                  /* 209 */
	.long sys_setresgid                  /* 210 */
	.long sys_getresgid                  /* 211 */
	.long sys_chown                    /* 212 */
	.long sys_setuid                     /* 213 */
	.long sys_setgid                     /* 214 */
	.long sys_setfsuid                   /* 215 */
	.long sys_setfsgid                   /* 216 */
	.long sys_pivot_root               /* 217 */
	.long sys_mincore                    /* 218 */
	.long sys_madvise                    /* 219 */
	.long sys_getdents64                 /* 220 */
	.long sys_fcntl64                    /* 221 */
	.long sys_ni_syscall                 /* 222 */
	.long sys_ni_syscall                 /* 223 */
	.long sys_gettid                     /* 224 */
	.long sys_readahead                  /* 225 */
	.long sys_setxattr                   /* 226 */
	.long sys_lsetxattr                  /* 227 */
	.long sys_fsetxattr                  /* 228 */
	.long sys_getxattr                   /* 229 */
	.long sys_lgetxattr                  /* 230 */
	.long sys_fgetxattr                  /* 231 */
	.long sys_listxattr                  /* 232 */
	.long sys_llistxattr                 /* 233 */
	.long sys_flistxattr                 /* 234 */
	.long sys_removexattr                /* 235 */
	.long sys_lremovexattr               /* 236 */
	.long sys_fremovexattr               /* 237 */
	.long sys_tkill                      /* 238 */
	.long sys_sendfile64                 /* 239 */
	.long sys_futex                      /* 240 */
	.long sys_sched_setaffinity          /* 241 */
	.long sys_sched_getaffinity          /* 242 */
	.long sys_set_thread_area            /* 243 */
	.long sys_get_thread_area            /* 244 */
	.long sys_io_setup                   /* 245 */
	.long sys_io_destroy                 /* 246 */
	.long sys_io_getevents               /* 247 */
	.long sys_io_submit                  /* 248 */
	.long sys_io_cancel                  /* 249 */
	.long sys_fadvise64                  /* 250 */
	.long sys_ni_syscall                 /* 251 */
	.long sys_exit_group                 /* 252 */
	.long sys_ni_syscall                 /* 253 sys_lookup_dcookie */
	.long sys_epoll_create               /* 254 */
	.long sys_epoll_ctl                  /* 255 */
	.long sys_epoll_wait                 /* 256 */
	.long sys_remap_file_pages           /* 257 */
	.long sys_set_tid_address            /* 258 */
	.long sys_timer_create               /* 259 */
	.long sys_timer_settime              /* 260 */
	.long sys_timer_gettime              /* 261 */
	.long sys_timer_getoverrun           /* 262 */
	.long sys_timer_delete               /* 263 */
	.long sys_clock_settime              /* 264 */
	.long sys_clock_gettime              /* 265 */
	.long sys_clock_getres               /* 266 */
	.long sys_clock_nanosleep            /* 267 */
	.long sys_statfs64                 /* 268 */
	.long sys_fstatfs64                /* 269 */
	.long sys_tgkill                     /* 270 */
	.long sys_utimes                     /* 271 */
	.long sys_fadvise64_64               /* 272 */
	.long sys_ni_syscall                 /* 273 */
	.long sys_ni_syscall                 /* 274 */
	.long sys_ni_syscall                 /* 275 */
	.long sys_ni_syscall                 /* 276 */
	.long sys_ni_syscall                 /* 277 sys_mq_open */
	.long sys_ni_syscall                 /* 278 sys_mq_unlink */
	.long sys_ni_syscall                 /* 279 sys_mq_timedsend */
	.long sys_ni_syscall                 /* 280 sys_mq_timedreceive */
	.long sys_ni_syscall                 /* 281 sys_mq_notify */
	.long sys_ni_syscall                 /* 282 sys_mq_getsetattr */
	.long sys_ni_syscall                 /* 283 sys_kexec_load */
	.long sys_waitid                     /* 284 */
	.long sys_ni_syscall                 /* 285 */
	.long sys_ni_syscall                 /* 286 sys_add_key */
	.long sys_ni_syscall                 /* 287 sys_request_key */
	.long sys_ni_syscall                 /* 288 sys_keyctl */
	.long sys_ni_syscall                 /* 289 sys_ioprio_set */
	.long sys_ni_syscall                 /* 290 sys_ioprio_get */
	.long sys_inotify_init               /* 291 */
	.long sys_inotify_add_watch          /* 292 */
	.long sys_inotify_rm_watch           /* 293 */
	.long sys_ni_syscall                 /* 294 */
	.long sys_openat                   /* 295 */
	.long sys_mkdirat                  /* 296 */
	.long sys_mknodat                  /* 297 */
	.long sys_fchownat                   /* 298 */
	.long sys_futimesat                  /* 299 */
	.long sys_fstatat64                /* 300 */
	.long sys_unlinkat                 /* 301 */
	.long sys_renameat                 /* 302 */
	.long sys_linkat                   /* 303 */
	.long sys_symlinkat                /* 304 */
	.long sys_readlinkat               /* 305 */
	.long sys_fchmodat                   /* 306 */
	.long sys_faccessat                /* 307 */
	.long sys_pselect6                   /* 308 */
	.long sys_ppoll                      /* 309 */
	.long sys_unshare                    /* 310 */
	.long sys_set_robust_list            /* 311 */
	.long sys_get_robust_list            /* 312 */
	.long sys_splice                     /* 313 */
	.long sys_sync_file_range            /* 314 */
	.long sys_tee                        /* 315 */
	.long sys_vmsplice                   /* 316 */
	.long sys_ni_syscall                 /* 317 */
	.long sys_getcpu                     /* 318 */
	.long sys_epoll_pwait                /* 319 */
	.long sys_utimensat                  /* 320 */
	.long sys_signalfd                   /* 321 */
	.long sys_ni_syscall                 /* 322 */
	.long sys_eventfd                    /* 323 */
	.long sys_fallocate                  /* 324 */
	.long sys_ni_syscall                 /* 325 */
	.long sys_ni_syscall                 /* 326 */
	.long sys_ni_syscall                 /* 327 */
	.long sys_ni_syscall                 /* 328 */
	.long sys_ni_syscall                 /* 329 */
	.long sys_ni_syscall                 /* 330 */
	.long sys_pipe2                      /* 331 */
	.long sys_ni_syscall                 /* 332 */
	.long sys_ni_syscall                 /* 333 */
	.long sys_ni_syscall                 /* 334 */
	.long sys_ni_syscall                 /* 335 */
	.long sys_ni_syscall                 /* 336 */
	.long sys_ni_syscall                 /* 337 */
	.long sys_ni_syscall                 /* 338 */
	.long sys_ni_syscall                 /* 339 */
	.long sys_ni_syscall                 /* 340 */
	.long sys_ni_syscall                 /* 341 */
	.long sys_ni_syscall                 /* 342 */
	.long sys_ni_syscall                 /* 343 */
	.long sys_ni_syscall                 /* 344 */
	.long sys_ni_syscall                 /* 345 */
	.long sys_ni_syscall                 /* 346 */
	.long sys_ni_syscall                 /* 347 */
	.long sys_ni_syscall                 /* 348 */
	.long sys_ni_syscall                 /* 349 */
	.long sys_ni_syscall                 /* 350 */
	.long sys_ni_syscall                 /* 351 */
	.long sys_ni_syscall                 /* 352 */
	.long sys_ni_syscall                 /* 353 */
	.long sys_ni_syscall                 /* 354 */
	.long sys_ni_syscall                 /* 355 */
	.long sys_ni_syscall                 /* 356 */
	.long sys_ni_syscall                 /* 357 */
	.long sys_ni_syscall                 /* 358 */
	.long sys_ni_syscall                 /* 359 */
	.long sys_ni_syscall                 /* 360 */
	.long sys_ni_syscall                 /* 361 */
	.long sys_ni_syscall                 /* 362 */
	.long sys_ni_syscall                 /* 363 */
	.long sys_ni_syscall                 /* 364 */
	.long sys_ni_syscall                 /* 365 */
	.long sys_ni_syscall                 /* 366 */
	.long sys_ni_syscall                 /* 367 */
	.long sys_ni_syscall                 /* 368 */
	.long sys_ni_syscall                 /* 369 */
	.long sys_ni_syscall                 /* 370 */
	.long sys_ni_syscall                 /* 371 */
	.long sys_ni_syscall                 /* 372 */
	.long sys_ni_syscall                 /* 373 */
	.long sys_ni_syscall                 /* 374 */
	.long sys_ni_syscall                 /* 375 */
	.long sys_ni_syscall                 /* 376 */
	.long sys_ni_syscall                 /* 377 */
	.long sys_ni_syscall                 /* 378 */
	.long sys_ni_syscall                 /* 379 */
	.long sys_ni_syscall                 /* 380 */
	.long sys_ni_syscall                 /* 381 */
	.long sys_ni_syscall                 /* 382 */
	.long sys_ni_syscall                 /* 383 */
	.long sys_ni_syscall                 /* 384 */
	.long sys_ni_syscall                 /* 385 */
	.long sys_ni_syscall                 /* 386 */
	.long sys_ni_syscall                 /* 387 */
	.long sys_ni_syscall                 /* 388 */
	.long sys_ni_syscall                 /* 389 */
	.long sys_ni_syscall                 /* 390 */
	.long sys_ni_syscall                 /* 391 */
	.long sys_ni_syscall                 /* 392 */
	.long sys_ni_syscall                 /* 393 */
	.long sys_ni_syscall                 /* 394 */
	.long sys_ni_syscall                 /* 395 */
	.long sys_ni_syscall                 /* 396 */
	.long sys_ni_syscall                 /* 397 */
	.long sys_ni_syscall                 /* 398 */
	.long sys_ni_syscall                 /* 399 */
	.long sys_ni_syscall                 /* 400 */
	.long sys_ni_syscall                 /* 401 */
	.long sys_ni_syscall                 /* 402 */
	.long sys_ni_syscall                 /* 403 */
	.long sys_ni_syscall                 /* 404 */
	.long sys_ni_syscall                 /* 405 */
	.long sys_ni_syscall                 /* 406 */
	.long sys_ni_syscall                 /* 407 */
	.long sys_ni_syscall                 /* 408 */
	.long sys_ni_syscall                 /* 409 */
	.long sys_ni_syscall                 /* 410 */
	.long sys_ni_syscall                 /* 411 */
	.long sys_ni_syscall                 /* 412 */
	.long sys_ni_syscall                 /* 413 */
	.long sys_ni_syscall                 /* 414 */
	.long sys_ni_syscall                 /* 415 */
	.long sys_ni_syscall                 /* 416 */
	.long sys_ni_syscall                 /* 417 */
	.long sys_ni_syscall                 /* 418 */
	.long sys_ni_syscall                 /* 419 */
	.long sys_ni_syscall                 /* 420 */
	.long sys_ni_syscall                 /* 421 */
	.long sys_ni_syscall                 /* 422 */
	.long sys_ni_syscall                 /* 423 */
	.long sys_ni_syscall                 /* 424 */
	.long sys_ni_syscall                 /* 425 */
	.long sys_ni_syscall                 /* 426 */
	.long sys_ni_syscall                 /* 427 */
	.long sys_ni_syscall                 /* 428 */
	.long sys_ni_syscall                 /* 429 */
	.long sys_ni_syscall                 /* 430 */
	.long sys_ni_syscall                 /* 431 */
	.long sys_ni_syscall                 /* 432 */
	.long sys_ni_syscall                 /* 433 */
	.long sys_ni_syscall                 /* 434 */
	.long sys_ni_syscall                 /* 435 */
	.long sys_ni_syscall                 /* 436 */
	.long sys_ni_syscall                 /* 437 */
	.long sys_ni_syscall                 /* 438 */
	.long sys_ni_syscall                 /* 439 */
	.long sys_ni_syscall                 /* 440 */
	.long sys_ni_syscall                 /* 441 */
	.long sys_ni_syscall                 /* 442 */
	.long sys_ni_syscall                 /* 443 */
	.long sys_ni_syscall                 /* 444 */
	.long sys_ni_syscall                 /* 445 */
	.long sys_ni_syscall                 /* 446 */
	.long sys_ni_syscall                 /* 447 */
	.long sys_ni_syscall                 /* 448 */
	.long sys_ni_syscall                 /* 449 */
	.long sys_ni_syscall                 /* 450 */
	.long sys_ni_syscall                 /* 451 */
	.long sys_ni_syscall                 /* 452 */
	.long sys_ni_syscall                 /* 453 */
	.long sys_ni_syscall                 /* 454 */
	.long sys_ni_syscall                 /* 455 */
	.long sys_ni_syscall                 /* 456 */
	.long sys_ni_syscall                 /* 457 */
	.long sys_ni_syscall                 /* 458 */
	.long sys_ni_syscall                 /* 459 */
	.long sys_ni_syscall                 /* 460 */
	.long sys_ni_syscall                 /* 461 */
	.long sys_ni_syscall                 /* 462 */
	.long sys_ni_syscall                 /* 463 */
	.long sys_ni_syscall                 /* 464 */
	.long sys_ni_syscall                 /* 465 */
	.long sys_ni_syscall                 /* 466 */
	.long sys_ni_syscall                 /* 467 */
	.long sys_ni_syscall                 /* 468 */
	.long sys_ni_syscall                 /* 469 */
	.long sys_ni_syscall                 /* 470 */
	.long sys_ni_syscall                 /* 471 */
	.long sys_ni_syscall                 /* 472 */
	.long sys_ni_syscall                 /* 473 */
	.long sys_ni_syscall                 /* 474 */
	.long sys_ni_syscall                 /* 475 */
	.long sys_ni_syscall                 /* 476 */
	.long sys_ni_syscall                 /* 477 */
	.long sys_ni_syscall                 /* 478 */
	.long sys_ni_syscall                 /* 479 */
	.long sys_ni_syscall                 /* 480 */
	.long sys_ni_syscall                 /* 481 */
	.long sys_ni_syscall                 /* 482 */
	.long sys_ni_syscall                 /* 483 */
	.long sys_ni_syscall                 /* 484 */
	.long sys_ni_syscall                 /* 485 */
	.long sys_ni_syscall                 /* 486 */
	.long sys_ni_syscall                 /* 487 */
	.long sys_ni_syscall                 /* 488 */
	.long sys_ni_syscall                 /* 489 */
	.long sys_ni_syscall                 /* 490 */
	.long sys_ni_syscall                 /* 491 */
	.long sys_ni_syscall                 /* 492 */
	.long sys_ni_syscall                 /* 493 */
	.long sys_ni_syscall                 /* 494 */
	.long sys_ni_syscall                 /* 495 */
	.long sys_ni_syscall                 /* 496 */
	.long sys_ni_syscall                 /* 497 */
	.long sys_ni_syscall                 /* 498 */
	.long sys_ni_syscall                 /* 499 */
	.long sys_ni_syscall                 /* 500 sys_fairsched_mknod */
	.long sys_ni_syscall                 /* 501 sys_fairsched_rmnod */
	.long sys_ni_syscall                 /* 502 sys_fairsched_chwt */
	.long sys_ni_syscall                 /* 503 sys_fairsched_mvpr */
	.long sys_ni_syscall                 /* 504 sys_fairsched_rate */
	.long sys_ni_syscall                 /* 505 sys_fairsched_vcpus */
	.long sys_ni_syscall                 /* 506 */
	.long sys_ni_syscall                 /* 507 */
	.long sys_ni_syscall                 /* 508 */
	.long sys_ni_syscall                 /* 509 */
	.long sys_ni_syscall                 /* 510 sys_getluid */
	.long sys_ni_syscall                 /* 511 sys_setluid */
	.long sys_ni_syscall                 /* 512 sys_setublimit */
	.long sys_ni_syscall                 /* 513 sys_ubstat */
	.long sys_ni_syscall                 /* 514 */
	.long sys_ni_syscall                 /* 515 */
	.long sys_lchmod                     /* 516 */
	.long sys_lutime                     /* 517 */
	.size sys_call_table, . - sys_call_table
	.if (. - sys_call_table) != 518 * 4
	.error "the system-call table must have 518 slots"
	.endif
	.section .note.GNU-stack, "", @progbits
