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
set(CMAKE_CUDA_STANDARD 20)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
set(CMAKE_CUDA_EXTENSIONS OFF)
if(CCACHE_PROGRAM)
  set(CMAKE_CUDA_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)

# The host compiler's flags reach the host half of *.cu through nvcc.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall,-Wextra,-ffp-contract=off,-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=>")
