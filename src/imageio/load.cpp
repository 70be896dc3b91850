// Loading in a separate process. The library's decoders crash, loop or
// allocate without bound on malformed files; run in the tool's own process,
// any of that would be the tool's crash. So a forked child runs the whole load
// and hands the decoded bitmap back through shared memory, which the tool maps
// and wraps without a second copy. A child that dies by a signal is reported,
// and the tool goes on to exit cleanly. The child writes nothing: why it
// failed, and every message of the library, go back to the tool in a shared
// report that survives the child's crash.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "decoded_rows.h"
#include "imageio.h"
#include "picture_limits.h"
#include "whole_transfers.h"
#include "workers.h"

namespace tezmor::imageio {

#if defined(__SANITIZE_ADDRESS__)
#define TEZMOR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEZMOR_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

// How the decoding child ends when it does not die by a signal. Any other
// status (a library that calls exit, say) means no bitmap and no reason.
enum ChildExit { handed_back = 0, said_why = 86 };

// What the child tells the tool, in memory both share: the reason of a child
// that exits with said_why, and the library's messages as they come, each
// counted only once whole, so that a crash cannot leave half of one. The
// bytes beyond the header hold records of a Record and its text.
struct Report {
  LoadFailure failure;
  std::uint32_t width, height;
  std::atomic<std::uint32_t> log_bytes;
  RowStream stream;
};
struct Record {
  std::int32_t format;
  std::uint32_t length;
};
constexpr std::size_t report_bytes = 64 * 1024;
constexpr std::size_t log_capacity = report_bytes - sizeof(Report);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "a crash leaves the count whole");

// The child's report, for the library's message hook.
Report* child_report = nullptr;

char* log_of(Report* report) { return reinterpret_cast<char*>(report + 1); }

// The library's message hook in the child. A message that no longer fits is
// dropped, and so is every one after it.
void record_library_message(FREE_IMAGE_FORMAT format, const char* message) {
  static bool full = false;
  Report* report = child_report;
  const std::size_t length = message ? std::strlen(message) : 0;
  const std::uint32_t used = report->log_bytes.load();
  full = full || sizeof(Record) + length > log_capacity - used;
  if (full) return;
  const Record record = {format, static_cast<std::uint32_t>(length)};
  std::memcpy(log_of(report) + used, &record, sizeof record);
  if (length > 0) std::memcpy(log_of(report) + used + sizeof record, message, length);
  report->log_bytes.store(static_cast<std::uint32_t>(used + sizeof record + length));
}

ChildExit say_why(Report* report, LoadFailure failure, std::uint32_t width = 0, std::uint32_t height = 0) {
  report->failure = failure;
  report->width = width;
  report->height = height;
  return said_why;
}

// The messages the child recorded, however it ended.
std::vector<LibraryMessage> recorded_messages(Report* report) {
  std::vector<LibraryMessage> messages;
  const std::size_t used = std::min<std::size_t>(report->log_bytes.load(), log_capacity);
  const char* log = log_of(report);
  for (std::size_t at = 0; at + sizeof(Record) <= used;) {
    Record record;
    std::memcpy(&record, log + at, sizeof record);
    at += sizeof record;
    if (record.length > used - at) break;
    messages.push_back({static_cast<FREE_IMAGE_FORMAT>(record.format), std::string(log + at, record.length)});
    at += record.length;
  }
  return messages;
}

// A decompression bomb that could never fit fails as an allocation the
// library refuses, instead of pushing the machine into swap. The sanitizers
// reserve vast address ranges up front, so they run without the limit.
void limit_address_space() {
#if !defined(TEZMOR_ADDRESS_SANITIZER)
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return;
  const auto physical = static_cast<rlim_t>(pages) * static_cast<rlim_t>(page_size);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return;
  limit.rlim_cur = std::min(limit.rlim_cur, physical);  // never raise a limit the caller set
  limit.rlim_max = std::min(limit.rlim_max, physical);
  setrlimit(RLIMIT_AS, &limit);
#endif
}

// The hand-over block is a file to the system, so it counts against a file
// size limit: give the child all the soft limit may have, and a failed write
// in place of the signal.
void allow_the_largest_block() {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

// One worker's share of the comparison of published rows with the bitmap.
struct RowComparison {
  FIBITMAP* bitmap;
  const RowStream& stream;
  int block;
  std::size_t row_bytes;
  bool turned;  // colour published as red, green, blue: turned to the bitmap's order
  std::atomic<std::uint32_t> next_band{0};
  std::atomic<bool> differs{false};
};

// A row of red, green, blue samples in the bitmap's channel order, in
// place, by the engine's own turn to the file's order: the bitmap's order is
// its own inverse (red and blue trade places, or nothing moves).
static_assert(bitmap_channel_order[bitmap_channel_order[0]] == 0 &&
                  bitmap_channel_order[bitmap_channel_order[1]] == 1 &&
                  bitmap_channel_order[bitmap_channel_order[2]] == 2,
              "turning to the file's order undoes itself");
void turn_to_bitmap_order(BYTE* row, std::size_t row_bytes) {
  engine::to_file_channel_order(row, row_bytes / 3, bitmap_channel_order);
}

// Rows compared a band at a time, read back a row at a time, never mapped:
// the child holds the bitmap already, and the tool's peak is the child's.
constexpr std::uint32_t compared_band_rows = 64;

void compare_rows(void* context, unsigned) {
  auto& comparison = *static_cast<RowComparison*>(context);
  std::unique_ptr<BYTE[]> published(new (std::nothrow) BYTE[comparison.row_bytes]);
  const std::uint32_t height = comparison.stream.height;
  for (;;) {
    const std::uint32_t first = comparison.next_band.fetch_add(compared_band_rows);
    if (first >= height || comparison.differs.load(std::memory_order_relaxed)) return;
    // A worker without its row's memory leaves its band unseen: a difference.
    if (!published) return comparison.differs.store(true);
    for (std::uint32_t scanline = first; scanline < std::min(height, first + compared_band_rows); ++scanline) {
      const std::size_t at = block_pixels_offset() + std::size_t{scanline} * comparison.stream.pitch;
      if (!common::read_all(comparison.block, published.get(), comparison.row_bytes, at))
        return comparison.differs.store(true);
      if (comparison.turned) turn_to_bitmap_order(published.get(), comparison.row_bytes);
      if (std::memcmp(published.get(), FreeImage_GetScanLine(comparison.bitmap, static_cast<int>(scanline)),
                      comparison.row_bytes) != 0)
        return comparison.differs.store(true);
    }
  }
}

// Whether `bitmap`, as the library returned it, is the one whose rows were
// published: the same type, depth, size, pitch, colour type and dots per
// metre, and every row's samples as they were when they were published.
// Compared on every processor: the tool's file waits for it.
bool is_as_published(FIBITMAP* bitmap, const RowStream& stream, int block) {
  const unsigned bpp = FreeImage_GetBPP(bitmap);
  const FREE_IMAGE_COLOR_TYPE colour = FreeImage_GetColorType(bitmap);
  if (FreeImage_GetImageType(bitmap) != FIT_BITMAP || bpp != stream.bpp || FreeImage_GetWidth(bitmap) != stream.width ||
      FreeImage_GetHeight(bitmap) != stream.height || FreeImage_GetPitch(bitmap) != stream.pitch ||
      colour != (bpp == 24 ? FIC_RGB : FIC_MINISBLACK) ||
      FreeImage_GetDotsPerMeterX(bitmap) != stream.dots_per_metre_x ||
      FreeImage_GetDotsPerMeterY(bitmap) != stream.dots_per_metre_y)
    return false;
  RowComparison comparison{bitmap, stream, block, std::size_t{stream.width} * (bpp / 8),
                           bpp == 24 && stream.order == rgb_as_decoded};
  const std::uint32_t bands = (stream.height + compared_band_rows - 1) / compared_band_rows;
  common::run_workers(std::min(common::usable_processors(), bands), compare_rows, &comparison);
  // The child keeps no thread to its end: it exits without a word to them.
  common::end_kept_helpers();
  return comparison.next_band.load() >= stream.height && !comparison.differs.load();
}

// The bitmap's way back to the tool, or why a load failed. Rows published
// as they were decoded are the picture's only once they are found as the
// library returned them; otherwise they are given up, and the tool takes
// the bitmap handed back instead.
ChildExit hand_back(Report* report, FIBITMAP* bitmap, int block) {
  RowStream& stream = report->stream;
  const bool published = stream.state.load(std::memory_order_acquire) == rows_coming;
  const bool in_place = published && bitmap && is_as_published(bitmap, stream, block);
  if (published && !in_place) stream.state.store(rows_abandoned, std::memory_order_release);
  if (!bitmap) return say_why(report, LoadFailure::not_found);
  errno = 0;
  if (!hand_over_bitmap(bitmap, block, in_place)) {
    if (in_place) stream.state.store(rows_abandoned, std::memory_order_release);
    return say_why(report, errno == EFBIG ? LoadFailure::over_file_size_limit : LoadFailure::no_memory,
                   FreeImage_GetWidth(bitmap), FreeImage_GetHeight(bitmap));
  }
  // Releasing it lets the allocator check its heap: a decoder that wrote past
  // its buffers is caught here, and its pixels are not trusted.
  FreeImage_Unload(bitmap);
  if (in_place) stream.state.store(rows_final, std::memory_order_release);
  return handed_back;
}

// The child's publisher of rows as they are decoded, where the tool asked
// for them.
RowPublisher child_publisher{nullptr, -1, FIF_UNKNOWN};

// The format found by content or, failing that, by the name, when the
// library can read it; FIF_UNKNOWN otherwise. The decoders' hooks are told.
FREE_IMAGE_FORMAT readable_format(FREE_IMAGE_FORMAT by_content, const char* path) {
  const FREE_IMAGE_FORMAT format = by_content != FIF_UNKNOWN ? by_content : FreeImage_GetFIFFromFilename(path);
  const FREE_IMAGE_FORMAT readable =
      format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format) ? format : FIF_UNKNOWN;
  child_publisher.format = readable;
  return readable;
}

// The load as the tool always did it, by the file's name.
ChildExit decode_file(const char* path, int flags, bool opens, int block, Report* report) {
  const FREE_IMAGE_FORMAT format = readable_format(FreeImage_GetFileType(path, 0), path);
  if (format == FIF_UNKNOWN) return say_why(report, opens ? LoadFailure::not_readable : LoadFailure::not_found);
  return hand_back(report, FreeImage_Load(format, path, flags), block);
}

// Where a seek to `offset` from `origin` lands, as fseek reckons it: past
// the end is allowed, before the start is an error (-1).
long sought_position(long current, long end, long offset, int origin) {
  const long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? current : origin == SEEK_END ? end : -1;
  return base < 0 || offset < -base ? -1 : base + offset;
}

// An input read to its end, which the library reads as it reads a file: the
// same procedures on bytes in memory, as fread, fseek and ftell would give
// them. The memory grows by remapping, never by copying, and has no size limit
// but the address space.
struct ReadInput {
  BYTE* data = nullptr;
  std::size_t size = 0, capacity = 0, position = 0;
};

unsigned DLL_CALLCONV read_input(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* input = static_cast<ReadInput*>(handle);
  if (size == 0 || input->position >= input->size) return 0;
  const std::size_t bytes = std::min(std::size_t{size} * count, input->size - input->position);
  std::memcpy(buffer, input->data + input->position, bytes);
  input->position += bytes;
  return static_cast<unsigned>(bytes / size);
}

unsigned DLL_CALLCONV write_nothing(void*, unsigned, unsigned, fi_handle) { return 0; }

int DLL_CALLCONV seek_input(fi_handle handle, long offset, int origin) {
  auto* input = static_cast<ReadInput*>(handle);
  const long position =
      sought_position(static_cast<long>(input->position), static_cast<long>(input->size), offset, origin);
  if (position < 0) return -1;
  input->position = static_cast<std::size_t>(position);
  return 0;
}

long DLL_CALLCONV tell_input(fi_handle handle) { return static_cast<long>(static_cast<ReadInput*>(handle)->position); }

// A regular file as the library reads it through stdio, without stdio: some
// of its decoders read a byte per call, and fread's lock and bookkeeping made
// most of the time that a 4 GB binary PPM took to load (`/usr/bin/time
// build/tezmor noise.ppm 1` on a 40000 x 36000 one, this reader against
// stdio's). Here a call that the buffer can serve is a bounds check and a
// copy. fread's results are kept: a short read returns the whole items it
// got and moves on by every byte it got; a read error reads as the end.
constexpr std::size_t file_input_buffer_bytes = 64 * 1024;

struct FileInput {
  int descriptor;
  long buffer_at = 0;  // the file offset of buffer[0]
  std::size_t buffered = 0;
  long position = 0;
  std::array<BYTE, file_input_buffer_bytes> buffer;
};

// Up to `count` bytes at the position, straight from the file; 0 at its end
// or on an error.
std::size_t read_from_file(const FileInput& input, BYTE* bytes, std::size_t count) {
  for (;;) {
    const ssize_t got = pread(input.descriptor, bytes, count, input.position);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

unsigned DLL_CALLCONV read_file_input(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* input = static_cast<FileInput*>(handle);
  const std::size_t wanted = std::size_t{size} * count;
  auto* out = static_cast<BYTE*>(buffer);
  std::size_t done = 0;
  while (done < wanted) {
    const long into_buffer = input->position - input->buffer_at;
    if (into_buffer >= 0 && static_cast<std::size_t>(into_buffer) < input->buffered) {
      const std::size_t bytes = std::min(wanted - done, input->buffered - static_cast<std::size_t>(into_buffer));
      std::memcpy(out + done, input->buffer.data() + into_buffer, bytes);
      done += bytes;
      input->position += static_cast<long>(bytes);
      continue;
    }
    // A read as large as the buffer goes straight to its destination.
    const bool direct = wanted - done >= file_input_buffer_bytes;
    const std::size_t got = direct ? read_from_file(*input, out + done, wanted - done)
                                   : read_from_file(*input, input->buffer.data(), file_input_buffer_bytes);
    if (got == 0) break;
    if (direct) {
      done += got;
      input->position += static_cast<long>(got);
    } else {
      input->buffer_at = input->position;
      input->buffered = got;
    }
  }
  return size == 0 ? 0 : static_cast<unsigned>(done / size);
}

int DLL_CALLCONV seek_file_input(fi_handle handle, long offset, int origin) {
  auto* input = static_cast<FileInput*>(handle);
  struct stat info {};
  if (origin == SEEK_END && fstat(input->descriptor, &info) != 0) return -1;
  const long position = sought_position(input->position, static_cast<long>(info.st_size), offset, origin);
  if (position < 0) return -1;
  input->position = position;
  return 0;
}

long DLL_CALLCONV tell_file_input(fi_handle handle) { return static_cast<FileInput*>(handle)->position; }

// False on a read error or when memory runs out.
bool read_to_end(int descriptor, ReadInput* input) {
  for (;;) {
    if (input->size == input->capacity) {
      const std::size_t grown = input->capacity ? input->capacity * 2 : std::size_t{1} << 20;
      void* moved = input->data ? mremap(input->data, input->capacity, grown, MREMAP_MAYMOVE)
                                : mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (moved == MAP_FAILED) return false;
      input->data = static_cast<BYTE*>(moved);
      input->capacity = grown;
    }
    const ssize_t count = read(descriptor, input->data + input->size, input->capacity - input->size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    input->size += static_cast<std::size_t>(count);
  }
}

// The same load for a pipe or any file that cannot seek: detecting the format
// reads the start and loading goes back to it, and a second open of a FIFO
// would wait for a writer that is gone. So it is read once, into memory, and
// detected and decoded from there, with the reasons of a file of those bytes.
ChildExit decode_stream(const char* path, int flags, int descriptor, int block, Report* report) {
  ReadInput input;
  const bool read_whole = read_to_end(descriptor, &input);
  close(descriptor);
  FreeImageIO io = {read_input, write_nothing, seek_input, tell_input};
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  FIBITMAP* bitmap = nullptr;
  if (read_whole) {
    format = readable_format(FreeImage_GetFileTypeFromHandle(&io, &input, 0), path);
    if (format != FIF_UNKNOWN) bitmap = FreeImage_LoadFromHandle(format, &io, &input, flags);
  }
  // Gone before the hand-over, which then holds the only other copy.
  if (input.data) munmap(input.data, input.capacity);
  if (read_whole && format == FIF_UNKNOWN) return say_why(report, LoadFailure::not_readable);
  return hand_back(report, bitmap, block);
}

// A regular file, read through the descriptor opened for it, as the library
// would read it by its name.
ChildExit decode_regular_file(const char* path, int flags, int descriptor, int block, Report* report) {
  FileInput input;
  input.descriptor = descriptor;
  FreeImageIO io = {read_file_input, write_nothing, seek_file_input, tell_file_input};
  const FREE_IMAGE_FORMAT format = readable_format(FreeImage_GetFileTypeFromHandle(&io, &input, 0), path);
  // From the start, as a file the library opened afresh would be.
  input.position = 0;
  FIBITMAP* bitmap = format != FIF_UNKNOWN ? FreeImage_LoadFromHandle(format, &io, &input, flags) : nullptr;
  close(descriptor);
  if (format == FIF_UNKNOWN) return say_why(report, LoadFailure::not_readable);
  return hand_back(report, bitmap, block);
}

ChildExit decode(const char* path, int flags, int block, Report* report) {
  // Opened once here before the library opens it: to tell a missing file from
  // one of no readable format, to say when no descriptor is left for it, and
  // to find a file that cannot seek.
  const int input = open(path, O_RDONLY | O_CLOEXEC);
  if (input < 0 && (errno == EMFILE || errno == ENFILE)) return say_why(report, LoadFailure::no_descriptor_free);
  if (input >= 0 && lseek(input, 0, SEEK_CUR) < 0 && errno == ESPIPE)
    return decode_stream(path, flags, input, block, report);
  struct stat info {};
  if (input >= 0 && fstat(input, &info) == 0 && S_ISREG(info.st_mode))
    return decode_regular_file(path, flags, input, block, report);
  if (input >= 0) close(input);
  return decode_file(path, flags, input >= 0, block, report);
}

// A contained crash is told in a line; a core file of a decoder that may have
// mapped gigabytes would be a file left behind. Not dumpable as well as a limit
// of 0, since a core pattern that pipes to a program ignores the limit. The
// tool's own process keeps the user's setting.
void dump_no_core() {
  const rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0);
}

[[noreturn]] void run_decoding_child(const char* path, int flags, int block, pid_t parent, Report* report,
                                     bool publish_rows) {
  // The child goes with the tool: an interrupted run leaves no decoder behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(say_why(report, LoadFailure::not_found));
  child_report = report;
  if (publish_rows) child_publisher = {&report->stream, block, FIF_UNKNOWN};
  FreeImage_SetOutputMessage(record_library_message);
  dump_no_core();
  // Decoders beneath the library may print to standard error; the tool never
  // does. The descriptor is closed again: under a low limit on open files the
  // input needs it.
  const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_device > STDERR_FILENO) {
    dup2(null_device, STDERR_FILENO);
    close(null_device);
  }
  // The tool's lines are not the child's to write; whatever a decoder beneath
  // the library writes to standard output itself goes out unbuffered, so
  // that it shows even if the decoder then crashes.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  limit_address_space();
  allow_the_largest_block();
  const ChildExit outcome = decode(path, flags, block, report);
  std::fflush(stdout);
  _exit(outcome);
}

struct Mapping {
  FIBITMAP* bitmap;
  void* start;
  std::size_t length;
};

// The decoded blocks that loaded bitmaps wrap, until release_image.
std::vector<Mapping> mappings;

FIBITMAP* map_handed_back(int block) {
  struct stat info {};
  if (fstat(block, &info) != 0 || info.st_size <= 0) return nullptr;
  const auto length = static_cast<std::size_t>(info.st_size);
  // Mapped in one go: the resampler reads every page, and faults taken one
  // by one, from many threads at once, cost more than the whole mapping.
  void* start = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, block, 0);
  if (start == MAP_FAILED) return nullptr;
  FIBITMAP* bitmap = wrap_decoded_block(static_cast<BYTE*>(start), length);
  if (!bitmap) {
    munmap(start, length);
    return nullptr;
  }
  mappings.push_back({bitmap, start, length});
  return bitmap;
}

bool wait_for(pid_t child, int* status) {
  while (waitpid(child, status, 0) < 0)
    if (errno != EINTR) return false;
  return true;
}

// The child's memory is shared with a decoder that may write anywhere: only
// a reason that the child gives is taken as one.
LoadFailure reason_given(const Report& report) {
  switch (report.failure) {
    case LoadFailure::not_readable:
    case LoadFailure::no_descriptor_free:
    case LoadFailure::over_file_size_limit:
    case LoadFailure::no_memory: return report.failure;
    default: return LoadFailure::not_found;
  }
}

// The failure once the child has ended with `status`; the bitmap, when it
// handed one back and one is wanted, in *bitmap.
LoadFailure outcome_of(int status, const Report& report, int block, FIBITMAP** bitmap) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == handed_back) {
    if (!bitmap) return LoadFailure::none;
    *bitmap = map_handed_back(block);
    return *bitmap ? LoadFailure::none : LoadFailure::not_found;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == said_why ? reason_given(report) : LoadFailure::not_found;
}

// The load's result once the child has ended with `status` (when it could
// be waited for at all); with `bitmap_wanted` false, no bitmap is mapped.
LoadResult concluded(bool waited, int status, Report* report, int block, bool bitmap_wanted = true) {
  LoadResult result;
  if (!waited) {
    result.failure = LoadFailure::not_found;
  } else if (WIFSIGNALED(status)) {
    result.failure = LoadFailure::decoder_killed;
    result.signal_number = WTERMSIG(status);
  } else {
    result.failure = outcome_of(status, *report, block, bitmap_wanted ? &result.bitmap : nullptr);
    result.width = report->width;
    result.height = report->height;
  }
  result.messages = recorded_messages(report);
  return result;
}

// The decoding child, started; -1 when none could be.
pid_t start_decoding_child(const char* path, int flags, int block, Report* report, bool publish_rows) {
  // Whatever a decoder writes to standard output itself must follow
  // everything written so far.
  std::fflush(stdout);
  // A caller that ignored SIGCHLD would have the child reaped unseen; the
  // tool must learn how its decoder ended.
  std::signal(SIGCHLD, SIG_DFL);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) run_decoding_child(path, flags, block, parent, report, publish_rows);
  return child;
}

LoadResult decode_in_child(const char* path, int flags, int block, Report* report) {
  const pid_t child = start_decoding_child(path, flags, block, report, false);
  if (child < 0) {
    LoadResult result;
    result.failure = LoadFailure::no_decoder_process;
    return result;
  }
  int status = 0;
  const bool waited = wait_for(child, &status);
  return concluded(waited, status, report, block);
}

// The shared report and the block of one load, had and given back.
struct LoadMemory {
  int block = -1;
  Report* report = nullptr;
  LoadFailure failure = LoadFailure::none;

  LoadMemory() {
    // Sealing allowed, so that a block whose rows the tool reads while the
    // child lives can be kept from shrinking under it.
    block = memfd_create("tezmor-decoded", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (block < 0) {
      failure = errno == EMFILE || errno == ENFILE ? LoadFailure::no_descriptor_free : LoadFailure::not_found;
      return;
    }
    // Memory of no file: it needs no descriptor, and the file size limit
    // that the block counts against does not apply to it. Zero is an empty
    // report. Without it no decoder could say anything: as if none could be
    // started.
    void* shared = mmap(nullptr, report_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      failure = LoadFailure::no_decoder_process;
      return;
    }
    report = new (shared) Report{};
  }
  ~LoadMemory() {
    if (report) munmap(report, report_bytes);
    close_block();
  }
  void close_block() {
    if (block >= 0) close(block);
    block = -1;
  }
  LoadMemory(const LoadMemory&) = delete;
  LoadMemory& operator=(const LoadMemory&) = delete;
};

// Until the child ends, in *status, or its rows start coming; false for a
// child that could not be waited for.
bool wait_for_end_or_rows(pid_t child, const RowStream& stream, int* status, bool* ended) {
  for (;;) {
    const pid_t got = waitpid(child, status, WNOHANG);
    if (got == child) return *ended = true;
    if (got < 0 && errno != EINTR) return !(*ended = true);
    if (stream.state.load(std::memory_order_acquire) != no_rows) return !(*ended = false);
    usleep(200);
  }
}

// The decoding child watched while a save reads its rows: the rows it may
// read, the flag that stops it, and the hold on its file's name.
struct ChildWatch {
  pid_t child;
  const RowStream* stream;
  std::uint32_t height;
  std::atomic<std::uint32_t> arrived;
  int stop;
  int hold;
  int status;
  bool waited;
};

void* watch_child(void* context) {
  auto& watch = *static_cast<ChildWatch*>(context);
  for (;;) {
    const pid_t got = waitpid(watch.child, &watch.status, WNOHANG);
    if (got == watch.child || (got < 0 && errno != EINTR)) {
      watch.waited = got == watch.child;
      break;
    }
    watch.arrived.store(std::min(watch.stream->rows.load(std::memory_order_acquire), watch.height),
                        std::memory_order_release);
    usleep(100);
  }
  if (watch.waited && WIFEXITED(watch.status) && WEXITSTATUS(watch.status) == handed_back &&
      watch.stream->state.load(std::memory_order_acquire) == rows_final) {
    watch.arrived.store(watch.height, std::memory_order_release);
    __atomic_store_n(&watch.hold, 0, __ATOMIC_RELEASE);
  } else {
    __atomic_store_n(&watch.stop, 1, __ATOMIC_RELAXED);
  }
  return nullptr;
}

// Resamples and saves the rows as they come; the save's status, or
// nothing where it was not started (no rows that the tool takes, a ratio
// the picture refuses, no memory for the mapping or the watching thread).
// The block is mapped whole, its size set before the first row came, and
// its descriptor closed, so that the save has the descriptors a save after
// a finished load has. The child is waited for here, in *status, whenever
// the save started, and where no thread could watch it (*reaped: the block
// is gone then, and the picture is to be loaded again).
std::optional<engine::SaveStatus> save_as_decoded(pid_t child, Report* report, LoadMemory* memory, double ratio,
                                                  const char* name, int* status, bool* waited, bool* reaped) {
  const RowStream& stream = report->stream;
  if (stream.state.load(std::memory_order_acquire) != rows_coming) return std::nullopt;
  // What the child published, checked as a handed-back block is: a decoder
  // may have written anything there.
  const std::uint32_t width = stream.width, height = stream.height, bpp = stream.bpp, pitch_bytes = stream.pitch;
  const std::uint32_t dots_per_metre_x = stream.dots_per_metre_x, dots_per_metre_y = stream.dots_per_metre_y;
  const std::uint32_t order = stream.order;
  if ((order != bitmap_order && order != rgb_as_decoded) || width < 1 || width > common::largest_side || height < 1 ||
      height > common::largest_side || (bpp != 8 && bpp != 24) || pitch_bytes < std::uint64_t{width} * (bpp / 8))
    return std::nullopt;
  const resample::OutputSize size = resample::output_size(ratio, width, height);
  if (size.check != resample::SizeCheck::fits) return std::nullopt;
  const std::uint64_t length = block_pixels_offset() + std::uint64_t{pitch_bytes} * height;
  // Sealed against shrinking while the child lives, and as large as the
  // rows: no page the tool reads can vanish from under it.
  struct stat info {};
  if (length > SIZE_MAX || fcntl(memory->block, F_ADD_SEALS, F_SEAL_SHRINK) != 0 || fstat(memory->block, &info) != 0 ||
      static_cast<std::uint64_t>(info.st_size) < length)
    return std::nullopt;
  void* start = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, memory->block, 0);
  if (start == MAP_FAILED) return std::nullopt;
  // The rows the save may read: those the child counts. The file made from
  // them is held from its name until the child has ended well with the
  // rows final; otherwise the save stops, leaving no file, and waits no
  // more. The block's descriptor goes first, so that the save has the
  // descriptors that a save after a finished load has.
  memory->close_block();
  ChildWatch watch{child, &stream, height, {0}, 0, 1, 0, false};
  pthread_t watcher;
  if (pthread_create(&watcher, nullptr, watch_child, &watch) != 0) {
    munmap(start, static_cast<std::size_t>(length));
    *waited = wait_for(child, status);
    *reaped = true;
    return std::nullopt;
  }
  // Only the values checked above: the child may write there still.
  const auto pitch = static_cast<std::ptrdiff_t>(pitch_bytes);
  const BYTE* pixels = static_cast<const BYTE*>(start) + block_pixels_offset();
  const resample::SourceRows rows{pixels + (static_cast<std::ptrdiff_t>(height) - 1) * pitch, -pitch, width, height};
  const tiff::TiffPicture picture{size.width, size.height, bpp / 8, false, dots_per_metre_x, dots_per_metre_y};
  const engine::SaveStatus saved = engine::save_resampled(
      rows, order == rgb_as_decoded ? engine::file_channel_order : bitmap_channel_order, picture, name,
      common::usable_processors(), common::CallWatch{&watch.stop, nullptr, nullptr, &watch.hold}, &watch.arrived);
  pthread_join(watcher, nullptr);
  munmap(start, static_cast<std::size_t>(length));
  *status = watch.status;
  *waited = watch.waited;
  return saved;
}

// A bitmap handed back where its rows were published, when no save took
// them as they came (the child ended before the tool saw them come, say):
// its pixels are those rows, so colour published as red, green, blue is
// turned to the bitmap's order here.
void to_bitmap_order(FIBITMAP* bitmap, const RowStream& stream) {
  if (stream.state.load(std::memory_order_acquire) != rows_final || stream.order != rgb_as_decoded ||
      FreeImage_GetBPP(bitmap) != 24)
    return;
  const std::size_t row_bytes = std::size_t{FreeImage_GetWidth(bitmap)} * 3;
  for (unsigned scanline = 0; scanline < FreeImage_GetHeight(bitmap); ++scanline)
    turn_to_bitmap_order(FreeImage_GetScanLine(bitmap, static_cast<int>(scanline)), row_bytes);
}

}  // namespace

LoadResult load_image(const char* path, int flags) {
  LoadMemory memory;
  if (!memory.report) {
    LoadResult result;
    result.failure = memory.failure;
    return result;
  }
  return decode_in_child(path, flags, memory.block, memory.report);
}

LoadedAndSaved load_and_save_as_decoded(const char* path, int flags, double ratio, const char* name) {
  LoadedAndSaved outcome;
  // Only a regular file can be read again, as a load of rows given up must;
  // and on one processor the rows' work would only take turns with their
  // decoding.
  struct stat input {};
  if (common::usable_processors() < 2 || stat(path, &input) != 0 || !S_ISREG(input.st_mode)) {
    outcome.load = load_image(path, flags);
    return outcome;
  }
  LoadMemory memory;
  if (!memory.report) {
    outcome.load.failure = memory.failure;
    return outcome;
  }
  const pid_t child = start_decoding_child(path, flags, memory.block, memory.report, true);
  if (child < 0) {
    outcome.load.failure = LoadFailure::no_decoder_process;
    return outcome;
  }
  int status = 0;
  bool ended = false;
  bool waited = wait_for_end_or_rows(child, memory.report->stream, &status, &ended);
  std::optional<engine::SaveStatus> saved;
  bool reaped = false;
  if (!ended) saved = save_as_decoded(child, memory.report, &memory, ratio, name, &status, &waited, &reaped);
  if (reaped) {
    outcome.load = load_image(path, flags);
    return outcome;
  }
  if (!saved) {
    if (!ended) waited = wait_for(child, &status);
    outcome.load = concluded(waited, status, memory.report, memory.block);
    if (outcome.load.bitmap) to_bitmap_order(outcome.load.bitmap, memory.report->stream);
    return outcome;
  }
  // The save ran: on the final rows, or stopped, leaving no file. A child
  // that failed is the load's failure; rows given up by a child that loaded
  // are loaded again, as if none had been published.
  outcome.load = concluded(waited, status, memory.report, -1, false);
  if (outcome.load.failure != LoadFailure::none) return outcome;
  if (memory.report->stream.state.load(std::memory_order_acquire) != rows_final) {
    outcome.load = load_image(path, flags);
    return outcome;
  }
  outcome.saved_as_decoded = true;
  outcome.status = *saved;
  outcome.load.width = memory.report->stream.width, outcome.load.height = memory.report->stream.height;
  return outcome;
}

RowPublisher* row_publisher() { return child_publisher.stream ? &child_publisher : nullptr; }

void release_image(FIBITMAP* bitmap) {
  if (!bitmap) return;
  FreeImage_Unload(bitmap);
  for (auto it = mappings.begin(); it != mappings.end(); ++it) {
    if (it->bitmap != bitmap) continue;
    munmap(it->start, it->length);
    mappings.erase(it);
    return;
  }
}

}  // namespace tezmor::imageio
