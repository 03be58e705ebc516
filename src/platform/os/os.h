// The operating-system calls the module makes, behind one small interface:
// random bytes from the kernel, private pages for per-thread secrets, the
// fork-child hook, the calling thread's name and id, and writes to standard
// error. One implementation file per OS (linux.cpp); no other file of the
// module includes a system header for these calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace fq::os {

// Fills [p, p+n) from the kernel's CSPRNG: getrandom, and /dev/urandom for
// whatever getrandom did not fill because it failed other than by EINTR.
// Interrupted and short requests are retried on both; when both fail, the
// rest of the range is left as it was. Returns the number of bytes filled.
std::size_t kernel_random(std::uint8_t* p, std::size_t n) noexcept;

// Private zero-filled pages for a per-thread secret, kept out of core dumps;
// null when they cannot be had.
void* map_private(std::size_t n) noexcept;
// Asks the kernel to hand any child process these pages zero-filled; false
// where it cannot (then the caller must tell a child by process_id()).
bool zero_in_children(void* p, std::size_t n) noexcept;
void unmap(void* p, std::size_t n) noexcept;
int process_id() noexcept;
// Runs fn in the child of every later fork() (the C library's fork: a raw
// clone runs no such hook). Returns false when it cannot be registered.
bool on_fork_child(void (*fn)()) noexcept;

// The calling thread's name (at most 15 bytes and a terminating zero), or
// "" when it has none; and its kernel thread id.
void thread_name(char (&out)[16]) noexcept;
long thread_id() noexcept;

// Writes the parts to standard error in one request, so that lines of
// different threads do not interleave; retries short and interrupted
// writes, and gives up silently on any other failure. Allocates nothing.
void write_stderr(std::initializer_list<std::string_view> parts) noexcept;

}  // namespace fq::os
