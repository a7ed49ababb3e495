# The two commands a new user needs: `make demo` and `make test`.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all demo test test-sanitize bench mutants clean

all: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/Makefile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The program ends with status 1 whenever it reaches its closing, as the DOS program did.
demo: all
	@cd examples/demo && ../../$(BUILD)/zantcomm --com1 sim; status=$$?; \
	  if [ $$status -eq 1 ]; then echo "zantcomm ended normally (exit status 1)"; else exit $$status; fi

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZANTCOMM_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) -E '^e2e_'

bench: all
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

# Every planted fault of tests/mutants/catalogue.txt against the suite, in a scratch copy.
mutants:
	bash tools/mutants.sh -j $(JOBS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
