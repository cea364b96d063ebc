# orvane: `make` builds the kernel image at build/orvane, `make run` boots the
# same kernel without its self-tests and benchmarks on the serial console,
# `make test` runs every test, `make bench` the benchmarks. scripts/prereqs.sh
# installs what a fresh Debian 12 lacks.
BUILD ?= build
KBUILD := $(BUILD)/kernel
TBUILD := $(BUILD)/tests
IMAGE := $(BUILD)/orvane
# The image "make run" boots: the same kernel without self-tests and benchmarks.
RBUILD := $(BUILD)/kernel-run
RUN_IMAGE := $(BUILD)/orvane-run
JOBS ?= $(shell nproc)
# ctest's slots: four per processor; a test takes the quarters of a
# processor it keeps busy (tests/costs.txt).
SLOTS := $(shell echo $$(( $(JOBS) * 4 )))
APPEND ?= earlyprintk=serial,ttyS0,115200 console=ttyS0
QEMU_MEM ?= 256
# Processors of the machine "make run" boots (1 to 32).
SMP ?= 1

.PHONY: all orvane orvane-run run test unit boot bench bench-figures clean prereqs

all: orvane

prereqs:
	@scripts/prereqs.sh

$(KBUILD)/build.ninja: | prereqs
	cmake -S . -B $(KBUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-orvane.cmake \
		-DORVANE_OUT=$(abspath $(IMAGE))

orvane: prereqs $(KBUILD)/build.ninja
	ninja -C $(KBUILD) -j $(JOBS)

$(RBUILD)/build.ninja: | prereqs
	cmake -S . -B $(RBUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i686-orvane.cmake \
		-DORVANE_OUT=$(abspath $(RUN_IMAGE)) -DORVANE_TESTS_IN_IMAGE=OFF

orvane-run: prereqs $(RBUILD)/build.ninja
	ninja -C $(RBUILD) -j $(JOBS)

# The run's initrd: Debian's static i386 busybox (fetched once into the cache)
# and an /init that starts a shell on ttyS0. The serial line is this terminal:
# type at the shell, leave with `reboot -f` or Ctrl-A X. Without busybox the
# kernel boots alone and the run ends at its panic.
RUN_INITRD := $(BUILD)/run-initrd.cpio.gz
RUN_CACHE ?= $(HOME)/.cache/orvane

run: orvane-run
	@if python3 scripts/busybox_initrd.py $(RUN_INITRD) $(RUN_CACHE); then \
		qemu-system-i386 -kernel $(RUN_IMAGE) -initrd $(RUN_INITRD) -append "$(APPEND) panic=1" \
			-m $(QEMU_MEM) -smp $(SMP) -serial mon:stdio -display none -no-reboot; \
	else \
		python3 scripts/boottest.py --kernel $(RUN_IMAGE) --append "$(APPEND)" --memory $(QEMU_MEM) --smp $(SMP) \
			--show --timeout 60 --until-panic; \
	fi

$(TBUILD)/build.ninja: | prereqs
	cmake -S tests -B $(TBUILD) -G Ninja -DORVANE_IMAGE=$(abspath $(IMAGE)) -DORVANE_KBUILD=$(abspath $(KBUILD))

# The benchmarks' figures against the committed ones
# (tests/bench/figures.txt): one more than 10 % slower fails, unless the same
# commit updates the committed figures (make bench-figures) and says why.
BENCH_LOGS := $(addprefix $(TBUILD)/bench/,$(addsuffix .log,page_alloc sched slab usermode fs signals smp tty exec exec4 module net ipv4 tcp ipc security vmi quelvo modload ne2k kprobes ve_ops netdev kexec block blktrace iosched md isofs inet swap swapoff xfrm quota))

# Every test, the benchmarks among them (they keep a processor busy while
# other tests wait on their guests' clocks), then the benchmarks' figures.
test: orvane $(TBUILD)/build.ninja
	ninja -C $(TBUILD) -j $(JOBS)
	cd $(TBUILD) && ctest --output-on-failure -j $(SLOTS)
	python3 scripts/bench.py compare tests/bench/figures.txt $(BENCH_LOGS)

# The benchmarks alone, then their figures.
bench: orvane $(TBUILD)/build.ninja
	ninja -C $(TBUILD) -j $(JOBS)
	cd $(TBUILD) && ctest --output-on-failure -j $(SLOTS) -L bench
	python3 scripts/bench.py compare tests/bench/figures.txt $(BENCH_LOGS)

# A run's figures become the committed ones, and the README's tables with them.
bench-figures: orvane $(TBUILD)/build.ninja
	ninja -C $(TBUILD) -j $(JOBS)
	cd $(TBUILD) && ctest --output-on-failure -j $(SLOTS) -L bench
	python3 scripts/bench.py collect $(BENCH_LOGS) -o tests/bench/figures.txt
	python3 scripts/bench.py readme tests/bench/figures.txt README.md

clean:
	rm -rf $(BUILD)
