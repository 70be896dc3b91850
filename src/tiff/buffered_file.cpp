// The output file as libtiff sees it: every call of libtiff's gathered into
// a buffer of file_buffer_bytes, written with pwrite where it lies, every
// write checked. libtiff hands over each strip, and each piece of the
// directory, in a call of its own, and a strip can be a few hundred bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tiff_writer.h"
#include "whole_transfers.h"
#include "workers.h"

namespace tezmor::tiff {

namespace {

// Writes the bytes where they lie and hands their range to the kernel for
// write-back at once, so that the disk writes while the workers compute;
// the background sync then has the disk's cache to write out, no more.
// Only a start: the sync still makes the file last, and reports what went
// wrong, so a range the system will not start is no error.
bool write_through(BufferedFile* file, const std::uint8_t* bytes, std::size_t count, std::uint64_t at) {
  if (!common::write_all(file->descriptor, bytes, count, at)) return false;
#ifdef SYNC_FILE_RANGE_WRITE
  sync_file_range(file->descriptor, static_cast<off_t>(at), static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
#endif
  if (file->sync) file->sync->written(count);
  return true;
}

}  // namespace

void BackgroundSync::written(std::size_t bytes) {
  unsynced_ += bytes;
  if (unsynced_ < sync_step_bytes || unstartable_) return;
  unsynced_ = 0;
  // Started for the first file to need it: most files are smaller.
  if (!started_) {
    started_ = common::start_side_thread(&thread_, run, this);
    unstartable_ = !started_;
    if (!started_) return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  sync_wanted_ = true;
  wanted_.notify_one();
}

int BackgroundSync::finish() {
  if (started_) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
      wanted_.notify_one();
    }
    pthread_join(thread_, nullptr);
    started_ = false;
    unstartable_ = true;
  }
  return error_;
}

void* BackgroundSync::run(void* self) {
  static_cast<BackgroundSync*>(self)->serve();
  return nullptr;
}

// A sync wanted while one is under way is one more when it ends: the file
// has grown meanwhile. One wanted is done even when the end is asked: the
// final sync would do the same work.
void BackgroundSync::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wanted_.wait(lock, [this] { return sync_wanted_ || ending_; });
    if (!sync_wanted_) return;
    sync_wanted_ = false;
    lock.unlock();
    const int error = fdatasync(descriptor_) == 0 ? 0 : errno;
    lock.lock();
    if (error != 0 && error_ == 0) error_ = error;
  }
}

bool flush_buffer(BufferedFile* file) {
  if (!file->buffer.empty() && !write_through(file, file->buffer.data(), file->buffer.size(), file->buffer_start))
    file->failed = true;
  file->buffer.clear();
  return !file->failed;
}

namespace {

BufferedFile* file_of(thandle_t handle) { return static_cast<BufferedFile*>(handle); }

tmsize_t read_file(thandle_t handle, void* data, tmsize_t size) {
  BufferedFile* file = file_of(handle);
  if (!flush_buffer(file)) return -1;
  const ssize_t got = pread(file->descriptor, data, static_cast<std::size_t>(size), static_cast<off_t>(file->position));
  if (got > 0) file->position += static_cast<std::uint64_t>(got);
  return got;
}

tmsize_t write_file(thandle_t handle, void* data, tmsize_t size) {
  BufferedFile* file = file_of(handle);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::size_t count = static_cast<std::size_t>(size);
  const bool follows_buffer = file->position == file->buffer_start + file->buffer.size();
  if (!follows_buffer || file->buffer.size() + count > file_buffer_bytes) {
    if (!flush_buffer(file)) return -1;
    file->buffer_start = file->position;
  }
  if (count > file_buffer_bytes) {
    if (!write_through(file, bytes, count, file->position)) return file->failed = true, -1;
    file->buffer_start += count;
  } else {
    file->buffer.insert(file->buffer.end(), bytes, bytes + count);
  }
  file->position += count;
  file->size = std::max(file->size, file->position);
  return size;
}

toff_t seek_file(thandle_t handle, toff_t offset, int origin) {
  BufferedFile* file = file_of(handle);
  const std::uint64_t base = origin == SEEK_END ? file->size : origin == SEEK_CUR ? file->position : 0;
  file->position = base + offset;
  return file->position;
}

int close_file(thandle_t) { return 0; }

toff_t file_size(thandle_t handle) { return file_of(handle)->size; }

}  // namespace

const TiffClientProcs buffered_file_procs = {read_file, write_file, seek_file, close_file, file_size};

}  // namespace tezmor::tiff
