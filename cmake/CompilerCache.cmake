# Compiles go through Debian's ccache, whose store lives in the machine cache beside the
# third-party builds (.cache/ccache, made by scripts/setup.sh). The store is shared by every clone
# on the machine: paths below the clone's root are hashed relative to it (base dir), and the
# working folder is left out of the hash, so a fresh clone of unchanged sources finds the objects
# an earlier clone compiled. Configure with -DVELMORA_COMPILER_CACHE= to compile without it.
set(VELMORA_COMPILER_CACHE "${CMAKE_SOURCE_DIR}/.cache/ccache" CACHE PATH
    "Compiler cache store (empty: no compiler cache)")
if(VELMORA_COMPILER_CACHE AND EXISTS "${VELMORA_COMPILER_CACHE}"
   AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
  find_program(VELMORA_CCACHE_PROGRAM ccache)
  if(VELMORA_CCACHE_PROGRAM)
    set(_velmora_launcher env "CCACHE_DIR=${VELMORA_COMPILER_CACHE}"
        "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1 "${VELMORA_CCACHE_PROGRAM}")
    set(CMAKE_C_COMPILER_LAUNCHER ${_velmora_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_velmora_launcher})
  endif()
endif()
