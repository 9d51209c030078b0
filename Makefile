# make deps | build | run | test | test-asan | test-tsan | bench | format
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Engine builds use the compiler cache's own limit rather than their smaller default,
# so a new engine does not evict the project's cached objects.
export CCACHE_MAXSIZE ?= $(shell ccache -k max_size 2>/dev/null)
# The engine's own build (build-duckdb.sh, run by deps and configure) keeps to JOBS as well.
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)

.PHONY: deps build run test test-asan test-tsan bench format clean test-multinode-long test-meta-sim-long

# How long each set-up stage took, one "stage seconds" line each; `make test` prints them.
STAGES := $(CURDIR)/$(BUILD)/.setup-stages
# $(call timed,stage,command): runs the command and notes its time.
define timed
	@mkdir -p $(dir $(STAGES)); s=$$(date +%s%N); $(2); rc=$$?; \
	  echo "$(1) $$(( ($$(date +%s%N) - s) / 1000000 ))" >> $(STAGES); exit $$rc
endef

deps:
	@mkdir -p $(dir $(STAGES)); rm -f $(STAGES)
	$(call timed,deps and engine,bash deps/install.sh)

define configure
	@DUCKDB_DIR=$$(bash engine/build-duckdb.sh) && \
	  cmake -S . -B $(1) -G Ninja -DQM_DUCKDB_DIR=$$DUCKDB_DIR $(2) $(CMAKE_FLAGS) > /dev/null
endef

build: deps
	$(call timed,configure,DUCKDB_DIR=$$(bash engine/build-duckdb.sh) && cmake -S . -B $(BUILD) -G Ninja -DQM_DUCKDB_DIR=$$DUCKDB_DIR $(CMAKE_FLAGS) > /dev/null)
	$(call timed,build,cmake --build $(BUILD) -j $(JOBS))

run: build
	@./$(BUILD)/quillmarsh-desktop

test: build
	@s=$$(date +%s%N); ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900; rc=$$?; \
	  echo "tests $$(( ($$(date +%s%N) - s) / 1000000 ))" >> $(STAGES); echo "set-up stages:"; \
	  awk '{ t = $$NF; $$NF = ""; printf "  %-18s %8.1f s\n", $$0, t / 1000 }' $(STAGES); \
	  exit $$rc

test-asan: deps
	$(call configure,build-asan,-DQM_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug)
	@cmake --build build-asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/cmake/lsan.supp ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 1800

# die_after_fork=0: tests that fork a child running a pass let the child start the engine's threads.
test-tsan: deps
	$(call configure,build-tsan,-DQM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug)
	@cmake --build build-tsan -j $(JOBS)
	@TSAN_OPTIONS="die_after_fork=0 second_deadlock_stack=1 history_size=4 suppressions=$(CURDIR)/cmake/tsan.supp" \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 1800

# Every multi-node schedule over SEEDS seeds of 30 s each (not part of make test).
SEEDS ?= 20
test-multinode-long: build
	@status=0; for s in kill-leader kill-random pause-leader lease-skew lease-pause membership transfer long-outage; do \
	  python3 extensions/murre/testing/multinode/cluster.py --schedule $$s --seed 1 --nodes 3 --repeat $(SEEDS) || status=1; \
	done; \
	for s in partition-halves partition-oneway lossy; do \
	  python3 extensions/murre/testing/multinode/cluster.py --schedule $$s --seed 1 --nodes 3 --netns --repeat $(SEEDS); \
	  rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 77 ] || status=1; \
	done; exit $$status

# The simulator's metadata node kind over 2,000 seeds of each of its scenarios (not part of make test).
test-meta-sim-long: build
	@for s in meta-trace-crash meta-snapshot-partition; do ./$(BUILD)/raft_meta_sim --scenario $$s --seeds 2000 || exit 1; done
	@./$(BUILD)/raft_meta_sim --scenario meta-package-catch-up --seeds 1000

# The tenant bench's baseline is a second engine build, made only here.
bench: build
	@cmake --build $(BUILD) --target tenant_overhead_baseline -j $(JOBS)
	@w=$(BUILD)/with-node; [ -x "$$w" ] || w=; status=0; for b in $(BUILD)/bench/*; do \
	  if [ -f "$$b" ] && [ -x "$$b" ]; then echo "== $$b"; $$w "$$b" || status=1; fi; \
	done; exit $$status

format:
	@git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-asan build-tsan
