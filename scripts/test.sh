#!/usr/bin/env bash
# Sets up the machine, checks the layout of every C and C++ file, builds zelvar02 and runs every
# test: in a plain optimized build (the R host test included), the R package built and checked,
# the Python module installed and tested, the distributed fit under MPI, a Clang build (warnings
# are errors there), the regression battery on the library built for each instruction-set level
# alone, the concurrency test under ThreadSanitizer, a smoke run of the fuzz targets
# (scripts/fuzz.sh), the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer with the
# tuning sizes lowered, and last the whole suite in an AddressSanitizer +
# UndefinedBehaviorSanitizer build. Each step prints its
# time; ZELVAR_JOBS sets the build and test parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step's wall time, printed as the next step starts ("== step NAME: N s"); the last step,
# the sanitized suite, ends with ctest's own total time.
step_name="" step_start=$SECONDS
step() {
  if [ -n "$step_name" ]; then echo "== step $step_name: $((SECONDS - step_start)) s"; fi
  step_name=$1 step_start=$SECONDS
}

step setup
bash scripts/setup.sh
jobs=${ZELVAR_JOBS:-$(nproc)}

# Layout first: a file that drifts from .clang-format fails the run before anything builds.
step format
bash scripts/check_format.sh

step build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
step tests
ctest --test-dir build --output-on-failure -j"$jobs"

# The R package (r/zelvar02): its tarball built from this tree, then R CMD check --no-manual,
# which installs it with R's compilers against R's BLAS and LAPACK and runs its tests; then
# the run from R against the program's on the bundled data.
step r-package
ZELVAR_R_JOBS="$jobs" bash r/check.sh build-r build/zelvar02-cluster

# The Python module (python/): installed with pip into a virtual environment over Debian's
# NumPy, SciPy and scikit-learn, then its tests (scikit-learn's estimator checks among them, and
# the run against the program's); pytest's exit status 5 means it found no test.
step python
/usr/bin/python3 -m venv --clear --system-site-packages build-python/venv
ZELVAR_BUILD_JOBS="$jobs" build-python/venv/bin/python -m pip install --no-build-isolation \
  --no-index --quiet ./python
ZELVAR_PROGRAM="$PWD/build/zelvar02-cluster" OPENBLAS_NUM_THREADS=1 \
  build-python/venv/bin/python -m pytest -q -p no:cacheprovider python/tests || [ $? -eq 5 ]

# The distributed fit under MPI (distributed/): built with -DZELVAR_MPI=ON, then 1 to 4
# processes over shared memory and TCP on the loopback must give identical bits.
step mpi
cmake -S . -B build-mpi -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAR_MPI=ON \
  -DZELVAR_BENCHMARKS=OFF >/dev/null
cmake --build build-mpi -j"$jobs" --target distributed_me_fit_test distributed_edge_cases_test \
  distributed_vei_vev_test distributed_mpi_fit_check distributed_run_test zelvar02-cluster-mpi \
  zelvar02-cluster
ctest --test-dir build-mpi --output-on-failure -R '^distributed\.'

# Debian's clang: the library, the program and every test build without a warning and pass.
step clang
cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DZELVAR_BENCHMARKS=OFF
cmake --build build-clang -j"$jobs"
ctest --test-dir build-clang --output-on-failure -j"$jobs"

# The clones compute identical results. The multi-versioned builds above run the clone this
# processor selects; here the library is built without multi-versioning, once for each level
# (the baseline x86-64 code that every other processor runs, and the x86-64-v3 and v4 code of
# the clones alone), and each must reproduce the battery's golden bits. A level this processor
# lacks cannot run and is reported as skipped.
step clones
cpu_flags=$(grep -m1 '^flags' /proc/cpuinfo || true)
has_flags() { for flag in "$@"; do [[ " $cpu_flags " == *" $flag "* ]] || return 1; done; }
for level in baseline x86-64-v3 x86-64-v4; do
  case $level in
    baseline) flags=() ;;
    x86-64-v3) flags=(avx2 fma bmi2) ;;
    x86-64-v4) flags=(avx512f avx512bw avx512dq avx512vl) ;;
  esac
  if ! has_flags "${flags[@]}"; then
    echo "clones: $level not run (this processor lacks ${flags[*]})"
    continue
  fi
  arch=()
  [ "$level" = baseline ] || arch=(-DCMAKE_CXX_FLAGS=-march="$level")
  cmake -S . -B "build-$level" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAR_MULTIVERSION=OFF \
    -DZELVAR_BENCHMARKS=OFF "${arch[@]}" >/dev/null
  cmake --build "build-$level" -j"$jobs" --target zelvar_battery
  ctest --test-dir "build-$level" -R '^regression\.battery\.' --output-on-failure -j"$jobs"
done

# The C library chooses its log, exp and pow by the processor at load time (versions with and
# without fused multiply-add), and they round differently on some arguments. No result may
# depend on that choice: the library computes with its own log and exp, so the battery and a
# whole run on generated data (every model, G = 1..5) must give the same bits when the C
# library is made to take its versions without FMA and AVX2.
step libm-variants
variants=build/libm-variants
mkdir -p "$variants"
/usr/bin/python3 - "$variants/rows.csv" <<'PY'
import random, sys
rng = random.Random(2027)
centres = [[rng.uniform(-4, 4) for _ in range(6)] for _ in range(4)]
with open(sys.argv[1], "w") as out:
    out.write(",".join(f"v{j}" for j in range(6)) + "\n")
    for i in range(3000):
        c = centres[i % 4]
        out.write(",".join(f"{rng.gauss(m, 1.0 + 0.3 * j):.6f}" for j, m in enumerate(c)) + "\n")
PY
for variant in native no-fma; do
  tunables=()
  [ "$variant" = native ] || tunables=(GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA,-AVX2)
  env "${tunables[@]}" ctest --test-dir build -R '^regression\.battery\.' --output-on-failure \
    -j"$jobs"
  env "${tunables[@]}" build/zelvar02-cluster "$variants/rows.csv" -G 1:5 -q \
    --json "$variants/$variant.json" >/dev/null
done
cmp "$variants/native.json" "$variants/no-fma.json"

# Reliability: the concurrency test and the run layer's thread tests under ThreadSanitizer (only
# those tests and the library they link; baseline kernels, since the multi-versioned ones are
# resolved by ifunc before the ThreadSanitizer runtime starts), then a smoke run of each
# libFuzzer target (5 s; ctest replays their corpora in every build).
step tsan
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAR_SANITIZE_THREAD=ON \
  -DZELVAR_MULTIVERSION=OFF -DZELVAR_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target reliability_concurrency_test run_run_test
TSAN_OPTIONS=halt_on_error=1 OPENBLAS_NUM_THREADS=1 \
  build-tsan/tests/reliability/reliability_concurrency_test
TSAN_OPTIONS=halt_on_error=1 OPENBLAS_NUM_THREADS=1 \
  build-tsan/tests/run/run_run_test --gtest_filter='RunThreads.*:TaskGraph.*'

step fuzz
bash scripts/fuzz.sh 5

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer with the kernels' tuning
# sizes lowered (ZELVAR_SMALL_THRESHOLDS), so that every blocked, batched and wide path and
# every stack block runs at its bounds on the tests' small inputs. Above its 4 variables the
# ellipsoidal kernels round differently by design (the pooled fold, the single solves, the
# panels), so the two battery families of the ellipsoidal models, whose goldens hold those
# cases' bits, are left out here; every other test, the other battery families included, must
# pass.
step small-thresholds
cmake -S . -B build-small -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAR_SANITIZE=ON \
  -DZELVAR_SMALL_THRESHOLDS=ON -DZELVAR_BENCHMARKS=OFF >/dev/null
cmake --build build-small -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-small --output-on-failure -j"$jobs" \
  -E '^regression\.battery\.(ellipsoidal|eev_vev)$'

# Last, the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, so the run ends
# with its summary.
step sanitize-build
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DZELVAR_SANITIZE=ON -DZELVAR_BENCHMARKS=OFF
cmake --build build-sanitize -j"$jobs"
step sanitize-tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs"
