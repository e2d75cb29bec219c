# What keeps builds short on a small machine: ccache when it is installed.
#
# ccache is told that paths below the source tree are the same wherever the tree is checked out, so
# a second clone, a worktree or the sanitizer build of another checkout finds the objects already
# compiled. ORVANE_CCACHE=OFF builds without it.
option(ORVANE_CCACHE "Compile through ccache when it is installed" ON)
find_program(ORVANE_CCACHE_PROGRAM ccache)
if(ORVANE_CCACHE AND ORVANE_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${ORVANE_CCACHE_PROGRAM})
endif()

# A static library's objects do not wait for the libraries it uses to be archived: only the final
# link needs them, so every module compiles as soon as its precompiled header exists and both cores
# stay busy to the end.
set(CMAKE_OPTIMIZE_DEPENDENCIES ON)

# Unity builds of the module libraries: a module's sources compile in groups of up to sixteen, each
# group as one file, so Asio's and Beast's templates (coroutine frames, composed operations, timers) are
# instantiated and optimised once per group instead of once per file; the program's build takes a
# third less processor time. On in Release (`make run`, the package) and Debug (the sanitizer build of
# `make test`, which keeps the groups free of clashing names: files of one module cannot define the
# same name in an unnamed namespace). The release test build compiles file by file, so touching one
# file recompiles only that file. Test programs always compile file by file.
# Whole builds, where only the total counts, as against the release test build that an engineer
# rebuilds a file at a time: the two options below are on by default in these.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR CMAKE_BUILD_TYPE STREQUAL "Release")
  set(orvane_whole_build ON)
else()
  set(orvane_whole_build OFF)
endif()
option(ORVANE_UNITY "Compile each module library in unity groups" ${orvane_whole_build})
if(ORVANE_UNITY)
  # In a group a .cpp file is an included file, and g++ then reports each class of a header that has
  # a member whose type is in the file's unnamed namespace: sound, as the class is defined only there.
  target_compile_options(orvane_warnings INTERFACE -Wno-subobject-linkage)
endif()

# Precompiled headers: the heavy headers that most files include and that never change with the
# project. Four lists, each compiled once per build tree and reused by every target of its kind:
# the standard library, Boost.System and fmt for all; Asio's declarations added for the modules that
# speak to the network (they link its compiled part through orvane_server); GoogleTest and GoogleMock
# added for tests. ORVANE_PCH=OFF builds without them (every file still includes what it uses).
# They are on by default in Debug builds (the sanitizer build of `make test`), where parsing is most
# of a compile, and in Release builds (`make run`, the package), where they save a fifth of the
# server's compile time. The release test build (RelWithDebInfo, -Werror) compiles without unless
# asked: through them g++ 12 reports false -Warray-bounds in std::string code of some test files.
option(ORVANE_PCH "Use precompiled headers" ${orvane_whole_build})
set(orvane_pch_base
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex>
  <optional> <span> <string> <string_view> <unordered_map> <utility> <vector>
  <boost/system/result.hpp> <fmt/format.h>)
set(orvane_pch_net
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>)
set(orvane_pch_test <gtest/gtest.h> <gmock/gmock.h>)

if(ORVANE_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/pch_anchor.cpp "// Compiles the precompiled headers.\n")
  set(orvane_pch_kinds base net)
  if(ORVANE_TESTS)
    list(APPEND orvane_pch_kinds test net_test)
  endif()
  foreach(kind ${orvane_pch_kinds})
    set(headers ${orvane_pch_base})
    if(kind MATCHES "net")
      list(APPEND headers ${orvane_pch_net})
    endif()
    if(kind MATCHES "test")
      list(APPEND headers ${orvane_pch_test})
    endif()
    add_library(orvane_pch_${kind} OBJECT ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
    target_link_libraries(orvane_pch_${kind} PRIVATE Boost::headers fmt::fmt orvane_warnings)
    if(kind MATCHES "test")
      target_link_libraries(orvane_pch_${kind} PRIVATE GTest::gtest)
    endif()
    target_precompile_headers(orvane_pch_${kind} PRIVATE ${headers})
  endforeach()
endif()

# orvane_use_pch(target [NET] [TEST]): the target compiles with the precompiled headers of its kind.
function(orvane_use_pch target)
  if(NOT ORVANE_PCH)
    return()
  endif()
  cmake_parse_arguments(arg "NET;TEST" "" "" ${ARGN})
  set(kind base)
  if(arg_NET AND arg_TEST)
    set(kind net_test)
  elseif(arg_NET)
    set(kind net)
  elseif(arg_TEST)
    set(kind test)
  endif()
  # The precompiled text was made with fmt's and Boost's (and GoogleTest's) definitions: every user has them.
  target_link_libraries(${target} PRIVATE fmt::fmt Boost::headers)
  if(arg_TEST)
    target_link_libraries(${target} PRIVATE GTest::gtest)
  endif()
  target_precompile_headers(${target} REUSE_FROM orvane_pch_${kind})
endfunction()
