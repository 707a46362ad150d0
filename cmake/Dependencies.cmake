find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(ZLIB REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xi xtst xfixes)
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Qml Quick QuickControls2 Multimedia Network Test)
# The test-model generators need Debian's python3-onnx, which only the system interpreter sees.
find_program(PARLUNE_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT PARLUNE_PYTHON)
  message(FATAL_ERROR "/usr/bin/python3 not found; run scripts/setup")
endif()
# The tokenizer fixtures are written and checked with Debian's python3-regex and python3-jinja2.
execute_process(COMMAND ${PARLUNE_PYTHON} -c "import regex, jinja2" RESULT_VARIABLE _parlune_py_modules OUTPUT_QUIET ERROR_QUIET)
if(NOT _parlune_py_modules EQUAL 0)
  message(FATAL_ERROR "python3-regex or python3-jinja2 missing for ${PARLUNE_PYTHON}; run scripts/setup")
endif()

# ONNX Runtime lives outside the repository, where scripts/setup puts it, found by the rule setup
# follows too: $ONNXRUNTIME_ROOT when set, else ${XDG_CACHE_HOME:-~/.cache}/parlune-deps/onnxruntime-<the
# ORT_VERSION of scripts/setup> (empty variables count as unset). -DONNXRUNTIME_ROOT=<prefix> still
# overrides both and stays until -UONNXRUNTIME_ROOT; a value the rule gave follows the rule again at
# every configure.
file(STRINGS "${PROJECT_SOURCE_DIR}/scripts/setup" _parlune_ort_version REGEX "^ORT_VERSION=" LIMIT_COUNT 1)
string(REGEX REPLACE "^ORT_VERSION=\"?([^\"]*)\"?$" "\\1" _parlune_ort_version "${_parlune_ort_version}")
if(NOT _parlune_ort_version MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "No ORT_VERSION line in scripts/setup")
endif()
if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_parlune_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(_parlune_cache "$ENV{HOME}/.cache")
endif()
set(_parlune_ort_default "${_parlune_cache}/parlune-deps/onnxruntime-${_parlune_ort_version}")
if(NOT "$ENV{ONNXRUNTIME_ROOT}" STREQUAL "")
  set(_parlune_ort_root "$ENV{ONNXRUNTIME_ROOT}")
else()
  set(_parlune_ort_root "${_parlune_ort_default}")
endif()
# A cached value is the rule's when the rule gave it last time, or when it is the default folder
# (build folders configured before the rule was kept in the cache hold that).
if(NOT DEFINED ONNXRUNTIME_ROOT OR "${ONNXRUNTIME_ROOT}" STREQUAL "${_PARLUNE_ONNXRUNTIME_RULE}"
   OR "${ONNXRUNTIME_ROOT}" STREQUAL "${_parlune_ort_default}")
  set(ONNXRUNTIME_ROOT "${_parlune_ort_root}" CACHE PATH "ONNX Runtime install prefix (include/, lib/)" FORCE)
endif()
set(_PARLUNE_ONNXRUNTIME_RULE "${_parlune_ort_root}" CACHE INTERNAL "ONNXRUNTIME_ROOT as the rule gave it")
# Found again under a new prefix, not kept from the old one.
if(NOT "${ONNXRUNTIME_ROOT}" STREQUAL "${_PARLUNE_ONNXRUNTIME_FOUND_IN}")
  unset(ONNXRUNTIME_INCLUDE_DIR CACHE)
  unset(ONNXRUNTIME_LIBRARY CACHE)
endif()
set(_PARLUNE_ONNXRUNTIME_FOUND_IN "${ONNXRUNTIME_ROOT}" CACHE INTERNAL "The prefix ONNX Runtime was looked for in")
find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h PATHS "${ONNXRUNTIME_ROOT}/include" NO_DEFAULT_PATH)
find_library(ONNXRUNTIME_LIBRARY onnxruntime PATHS "${ONNXRUNTIME_ROOT}/lib" NO_DEFAULT_PATH)
if(NOT ONNXRUNTIME_INCLUDE_DIR OR NOT ONNXRUNTIME_LIBRARY)
  message(FATAL_ERROR "ONNX Runtime not found under ${ONNXRUNTIME_ROOT}; run scripts/setup or set ONNXRUNTIME_ROOT")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")

if(PARLUNE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PARLUNE_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
