# Per-file instruction-set flags of the hashing kernels. Only these files get them; which
# kernel runs is decided at run time from CPUID, so the library still runs on any x86-64.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/sha256_shani.cc
  PROPERTIES COMPILE_OPTIONS "-msha;-msse4.1")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/sha256_avx2.cc
  PROPERTIES COMPILE_OPTIONS "-mavx2")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/sha256_avx512.cc
  PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512bw")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/crc32c_sse42.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/crc32c_pclmul.cc
  PROPERTIES COMPILE_OPTIONS "-msse4.2;-mpclmul")
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/crc32c_vpclmul.cc
  PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl;-mvpclmulqdq;-mpclmul;-msse4.2")
