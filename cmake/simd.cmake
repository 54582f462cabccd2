# Per-instruction-set sources of the filter stage and the interpolation.
#
# Included right after naro_objs is defined. On x86-64 the AVX2 and AVX-512F
# variants get their instruction-set flags (file by file, so the rest of the
# library stays baseline x86-64 and the build runs anywhere); the dispatchers
# learn through NARO_SIMD_X86 that the variants exist and pick one at run time.
# -ffp-contract=off is repeated on every vector file: no flag here may let the
# compiler fuse a multiply and an add (-mavx2 and -mavx512f do not enable FMA
# with GCC; with Clang, -mavx512f does, and the flag keeps it from fusing).
set(_naro_simd_arch OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|x64)$" AND CMAKE_SIZEOF_VOID_P EQUAL 8
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(_naro_simd_arch ON)
endif()

if(_naro_simd_arch)
  set(_naro_src ${CMAKE_CURRENT_SOURCE_DIR}/src)
  set_source_files_properties(
    ${_naro_src}/sample/fir_simd_avx2.cpp
    ${_naro_src}/resample/interpolate_simd_avx2.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx2;-ffp-contract=off")
  set_source_files_properties(
    ${_naro_src}/sample/fir_simd_avx512.cpp
    ${_naro_src}/resample/interpolate_simd_avx512.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx512f;-ffp-contract=off")
  # The plain loops are the yardstick of every vector loop: their inner loops
  # start on a 64-byte line, so that their speed does not hang on where the
  # linker happens to place them (the filter's plain loop ran 20 % slower
  # when it straddled a line).
  set_source_files_properties(
    ${_naro_src}/sample/fir_stage.cpp
    ${_naro_src}/resample/record.cpp
    PROPERTIES COMPILE_OPTIONS "-falign-loops=64")
  set_source_files_properties(
    ${_naro_src}/simd/dispatch.cpp
    ${_naro_src}/sample/fir_dispatch.cpp
    ${_naro_src}/resample/interpolate_dispatch.cpp
    PROPERTIES COMPILE_DEFINITIONS NARO_SIMD_X86=1)
endif()
