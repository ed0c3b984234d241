# Entry points: `make run` builds and starts kyv-todo, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests wait on the programs, browsers and fake services they start far more than they compute
# (a browser test keeps about a third of a core busy), so on a small machine at least four run at once.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) < 4 ? 4 : $(JOBS) )))
CMAKE_FLAGS ?=

.PHONY: deps configure build run test tsan clang bench clean

deps:
	./deps/install

# CMAKE_FLAGS apply to a new build folder and to an existing one alike; they stay in its cache.
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); \
	elif [ -n "$(strip $(CMAKE_FLAGS))" ]; then cmake -S . -B $(BUILD) $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/todo/kyv-todo

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# The assistant core's server tests, the core host's and the assistant's (its calls, the chat and the task previews)
# tests under the thread sanitizer, in build-tsan/.
TSAN_TARGETS = core_app_server_test core_runtime_test kyv-core-todo core_manifest pro_corehost_test corehost_relay_core \
	pro_ai_test pro_preview_test
tsan: deps
	@if [ ! -f build-tsan/build.ninja ]; then cmake -S . -B build-tsan -G Ninja -DKYV_TSAN=ON; fi
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && ctest --output-on-failure -R '^(core_(app_server|runtime)|pro_(corehost|ai|preview))_test$$'

# The tree built with clang as well, in build-clang/, its lock annotations (common/mutex.h)
# checked by -Wthread-safety, the declared lock orders by -Wthread-safety-beta; -Werror makes a
# broken lock rule fail the build.
CLANG_TARGETS ?= all
clang: deps
	@if [ ! -f build-clang/build.ninja ]; then \
		cmake -S . -B build-clang -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; fi
	cmake --build build-clang -j $(JOBS) --target $(CLANG_TARGETS)

# Benchmarks: an optimised build of their own in build-bench/.
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKYV_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf $(BUILD)
