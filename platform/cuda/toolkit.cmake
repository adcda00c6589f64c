# NBX_CUDA=nvcc: the installed CUDA toolkit. Included from the top-level
# CMakeLists (a language must be enabled where every target that uses it is
# seen). Nothing here can run device code: the build compiles and links.

if(NOT CMAKE_CUDA_COMPILER)
  find_program(NBX_NVCC nvcc HINTS /usr/local/cuda/bin REQUIRED)
  set(CMAKE_CUDA_COMPILER ${NBX_NVCC})
endif()
set(CMAKE_CUDA_HOST_COMPILER ${CMAKE_CXX_COMPILER})
# Machine code only, no intermediate code: 7.5, 8.0 and 8.6.
set(CMAKE_CUDA_ARCHITECTURES 75-real 80-real 86-real)
if(CCACHE_PROGRAM)
  set(CMAKE_CUDA_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)

# C++20 as everywhere; this CMake does not know nvcc's flag for it yet.
if(NOT DEFINED CMAKE_CUDA20_STANDARD_COMPILE_OPTION)
  set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
endif()
set(CMAKE_CUDA_STANDARD 20)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
set(CMAKE_CUDA_EXTENSIONS OFF)

# The host compiler's flags reach the host half of *.cu through nvcc. Device
# code must not contract a*x + y into fused multiply-adds either: the CPU code
# defines every GPU result, rounding included.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wextra,-ffp-contract=off,-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:CUDA>:--fmad=false>")
