// Fault diagnostics and the texts of the bounds and length faults.
#include "runtime/fault.h"

#include "platform/os/os.h"
#include "runtime/copy.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace fq {

namespace {

// Threads inherit the process's name until something renames them, so the
// kernel's thread id (threading.get_native_id()) goes with it. Written in
// one request, with nothing allocated. The file name is relative to the
// project root already: the build maps the tree's path away
// (-ffile-prefix-map), wherever the tree lies.
void write_diagnostic(const char* text, const std::source_location& where) noexcept {
  char name[16];
  os::thread_name(name);
  char head[256];
  const int len = std::snprintf(
      head, sizeof head, "fernquartz: thread '%s' (native id %ld) hit an internal fault at %s:%u:\n",
      name[0] ? name : "<unnamed>", os::thread_id(), where.file_name(), static_cast<unsigned>(where.line()));
  if (len < 0) return;
  const std::size_t head_len = static_cast<std::size_t>(len) < sizeof head ? static_cast<std::size_t>(len)
                                                                           : sizeof head - 1;
  os::write_stderr({{head, head_len}, text, "\n"});
}

}  // namespace

InternalFaultError escaped_as_fault(const std::exception& e, std::source_location where) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) allocation_failed_unsized();
  Text text = "unexpected C++ exception: ";
  text += e.what();
  write_diagnostic(text.c_str(), where);
  return InternalFaultError{std::move(text)};
}

void fault(Text text, std::source_location where) {
  write_diagnostic(text.c_str(), where);
  throw InternalFaultError{std::move(text)};
}

void fault_outside_catch(const char* text, std::source_location where) noexcept {
  write_diagnostic(text, where);
  std::fflush(stderr);
  std::abort();
}

void fault_index(std::size_t index, std::size_t len, std::source_location where) {
  fault("index out of bounds: the len is " + decimal(len) + " but the index is " + decimal(index), where);
}

void fault_len_mismatch(std::size_t src_len, std::size_t dst_len, std::source_location where) {
  fault("source slice length (" + decimal(src_len) + ") does not match destination slice length (" + decimal(dst_len) +
            ")",
        where);
}

void fault_range_start(std::size_t start, std::size_t len, std::source_location where) {
  fault("range start index " + decimal(start) + " out of range for slice of length " + decimal(len), where);
}

void fault_range_end(std::size_t end, std::size_t len, std::source_location where) {
  fault("range end index " + decimal(end) + " out of range for slice of length " + decimal(len), where);
}

void fault_range_order(std::size_t start, std::size_t end, std::source_location where) {
  fault("slice index starts at " + decimal(start) + " but ends at " + decimal(end), where);
}

void checked_copy(unsigned char* dst, std::size_t dst_len, std::size_t off, const void* src, std::size_t n,
                  std::source_location where) {
  if (off > dst_len) fault_range_start(off, dst_len, where);
  if (n > dst_len - off) fault_range_end(off + n, dst_len, where);
  copy_bytes(dst + off, src, n);
}

}  // namespace fq
