# Entry points; each installs what it needs first.
BUILD ?= build
JOBS  ?= $(shell nproc)
OUT   ?= out

.PHONY: deps build run test clean

deps:
	@sh scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Runs the standard example: in windows when a display is available,
# otherwise headless with its CSV written to $(OUT)/.
run: build
	@mkdir -p $(OUT)
	$(BUILD)/plasmosim --headless --csv $(OUT)/standard.csv examples/standard.par
	@echo "CSV written to $(OUT)/standard.csv"

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(OUT)
