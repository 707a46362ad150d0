# Shortcuts for the scripts in scripts/.
.PHONY: run test benchmark

run:
	bash scripts/run

test:
	bash scripts/test

benchmark:
	bash scripts/setup && cmake --preset ci && cmake --build --preset ci -j $$(nproc) && ctest --test-dir build/ci -L benchmark -V
