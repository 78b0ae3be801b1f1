# The libraries of the Windows build. Nothing is installed for MinGW here,
# so what the Linux build finds as packages is made from headers: Boost
# (Asio, Beast; Boost.JSON compiled from its one source header), fmt in
# header-only mode, GoogleTest from its sources. Windows' own libraries
# (Winsock, Schannel, CryptoAPI) come with MinGW-w64.

# Only boost/ and fmt/ are put on the include path, through links in the
# build tree: /usr/include itself would bring glibc's headers in.
set(FL_WIN_INCLUDE ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${FL_WIN_INCLUDE})
foreach(dir boost fmt)
  if(NOT EXISTS ${FL_WIN_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${FL_WIN_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()

# Windows 10 APIs (virtual-terminal console modes among them). MinGW-w64's
# C runtime offers the thread-safe gmtime_r and localtime_r on request.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
                        UNICODE _UNICODE _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# Asio takes its thread class from whether pthread.h was seen first, which
# differs between sources that include <mutex> before Asio and those that do
# not. Two classes under one name let an io_context's destructor skip the join
# of its timer thread, which then writes into freed memory: every source gets
# the same one.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)
# The C++ library's own semaphore waits on an atomic, and on Windows that
# wait can miss a wake-up that comes between its check and its sleep: a
# thread then blocks for good in a semaphore or in the removal of a stop
# callback (a stop that never ends a heartbeat's wait, a Ctrl+C that wakes
# nobody). The POSIX semaphore of winpthreads has no such gap.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
# One exe, no DLL beside it: the C++ runtime, libgcc and winpthread are
# linked in.
add_link_options(-static -static-libgcc -static-libstdc++)
# No link time in the PE header: linking the same objects again gives the
# same exe, and so the same zip and hash (packaging/windows).
add_link_options(-Wl,--no-insert-timestamp)
# Beast's and Asio's templates make objects with more sections than COFF
# allows by default.
add_compile_options(-Wa,-mbig-obj)

add_library(fl_win_boost INTERFACE)
target_include_directories(fl_win_boost SYSTEM INTERFACE ${FL_WIN_INCLUDE})
target_compile_definitions(fl_win_boost INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(fl_win_boost INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS fl_win_boost)

add_library(fl_win_boost_json STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_json.cc)
target_link_libraries(fl_win_boost_json PUBLIC fl_win_boost)
add_library(Boost::json ALIAS fl_win_boost_json)

add_library(fl_win_fmt INTERFACE)
target_include_directories(fl_win_fmt SYSTEM INTERFACE ${FL_WIN_INCLUDE})
target_compile_definitions(fl_win_fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt-header-only ALIAS fl_win_fmt)

# GoogleTest from the sources Debian ships (package googletest).
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gmock gtest_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
