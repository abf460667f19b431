// The asynchronous logger: a ring of large buffers filled by producers under a
// short lock and drained by one writer thread through the output hooks.
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log_format.h"
#include "talvo_common/log_space.h"

namespace log_space {

namespace {

// Serialises writing out with Init, which replaces the log file the hooks
// write to; never held together with AsyncLogger::mutex_.
std::mutex g_output_mutex;

}  // namespace

// Init replaces this object under g_output_mutex, and WriteOut and Stop hold the same mutex while
// they call the hooks, so a hook cannot meet a half-replaced file.
std::unique_ptr<LogFile> g_log_file_output;

void LogFileOutput(const char* text, int length) {
  if (g_log_file_output) g_log_file_output->Append(text, length);
}

void LogFileFlush() {
  if (g_log_file_output) g_log_file_output->Flush();
}

CellBuffer::CellBuffer(unsigned capacity) : capacity_(capacity), data_(new char[capacity]) {}

CellBuffer::~CellBuffer() { delete[] data_; }

// Copies the whole text or nothing. Text that does not fit leaves used_ unchanged, so
// AsyncLogger::Append compares the length with Avail() first.
unsigned CellBuffer::Append(const char* text, unsigned length) {
  if (length <= Avail()) {
    memcpy(data_ + used_, text, length);
    used_ += length;
  }
  return used_;
}

void CellBuffer::Clear() {
  status_ = FREE;
  used_ = 0;
}

std::mutex AsyncLogger::mutex_;
std::condition_variable AsyncLogger::cond_;

AsyncLogger& AsyncLogger::Instance() {
  static AsyncLogger instance(kCellBufferBytes, kRingLimitBytes, 3);
  return instance;
}

AsyncLogger::AsyncLogger(unsigned buffer_bytes, uint64_t ring_limit_bytes, unsigned buffer_count)
    : buffer_bytes_(buffer_bytes),
      ring_limit_bytes_(ring_limit_bytes),
      buffer_count_(static_cast<uint16_t>(buffer_count)) {
  // The ring must exist before the thread starts, because Persist dereferences consumer_ in its
  // first round.
  CreateDoublyLinkedList();
  Start();
}

AsyncLogger::~AsyncLogger() {
  // Joins the writer before the buffers it reads are deleted.
  Stop();
  DestoryDoublyLinkedList();
}

void AsyncLogger::CreateDoublyLinkedList() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer_count_ < 2) {
    buffer_count_ = 1;
    CellBuffer* only = new CellBuffer(buffer_bytes_);
    only->next_ = only;
    only->prev_ = only;
    producer_ = consumer_ = only;
    return;
  }
  CellBuffer* head = new CellBuffer(buffer_bytes_);
  CellBuffer* tail = head;
  for (unsigned i = 1; i < buffer_count_; ++i) {
    CellBuffer* b = new CellBuffer(buffer_bytes_);
    tail->next_ = b;
    b->prev_ = tail;
    tail = b;
  }
  tail->next_ = head;
  head->prev_ = tail;
  producer_ = consumer_ = head;
}

void AsyncLogger::DestoryDoublyLinkedList() {
  std::lock_guard<std::mutex> lock(mutex_);
  CellBuffer* start = producer_ ? producer_ : consumer_;
  if (start == nullptr) return;
  // Unlinks and deletes the neighbour after start until start points to itself: a ring A, B, C
  // loses B, then C, and A goes last.
  while (start->next_ != start) {
    CellBuffer* victim = start->next_;
    start->next_ = victim->next_;
    victim->next_->prev_ = start;
    delete victim;
  }
  delete start;
  producer_ = consumer_ = nullptr;
  buffer_count_ = 0;
}

void AsyncLogger::Start() {
  // Set before the thread exists, since Persist returns as soon as it reads false.
  running_.store(true, std::memory_order_release);
  thread_ = std::thread(detail::StartThread, this);
}

void AsyncLogger::Stop() {
  if (!thread_.joinable()) return;
  // Gives the writer time to drain what producers have queued.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  running_.store(false, std::memory_order_release);
  // A wake-up the writer misses costs at most one second, because its wait has a timeout.
  cond_.notify_all();
  thread_.join();
  // Lines queued after the writer's last round are written here rather than
  // lost: the writer is gone, so this thread owns every buffer now.
  std::unique_lock<std::mutex> lock(mutex_);
  // Goes round the ring once at most, oldest text first, and ends at the first empty buffer.
  for (unsigned i = 0; i < buffer_count_ && consumer_ != nullptr && !consumer_->Empty(); ++i) {
    CellBuffer* c = consumer_;
    lock.unlock();
    WriteOut(c);
    lock.lock();
    c->Clear();
    consumer_ = c->next_;
  }
  if (producer_ != nullptr) producer_ = consumer_;
  lock.unlock();
  std::lock_guard<std::mutex> out(g_output_mutex);
  g_flush.load()();
}

// Call it without mutex_ held. The buffer is read without that lock, so it must be FULL, or the
// writer thread must have ended.
void AsyncLogger::WriteOut(CellBuffer* buffer) {
  std::lock_guard<std::mutex> out(g_output_mutex);
  if (!buffer->Empty()) g_output.load()(buffer->data_, static_cast<int>(buffer->used_));
  if (g_async_log_level == kFatal) {
    g_flush.load()();
    abort();
  }
}

// Drains the ring in the order it was filled. A FULL buffer is written at once; a partly filled
// one is taken after a wait of up to a second, so a quiet log still gets out.
void AsyncLogger::Persist() {
  while (running_.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(mutex_);
    CellBuffer* c = consumer_;
    if (c->status_ == CellBuffer::FREE) {
      cond_.wait_for(lock, std::chrono::seconds(1));
      c = consumer_;
      if (c->Empty()) continue;
      if (c->status_ == CellBuffer::FREE) {
        // A buffer that is FREE yet holds text can only be the one producers are filling; if that
        // rule is broken, the writer reports it and ends.
        if (c != producer_) {
          printf("\n[%s(%d)]:producer_ != consumer_\n\n",
                 "src/common/talvo_common/src/logger/async_logger", 101);
          fflush(stdout);
          return;
        }
        // Closes the partly filled buffer and moves producers on while the lock is held; otherwise
        // Append could write into it during WriteOut.
        c->status_ = CellBuffer::FULL;
        producer_ = c->next_;
      }
    }
    // A FULL consumer: its producer has moved on, so nobody else touches it
    // until it is cleared below.
    lock.unlock();
    WriteOut(c);
    lock.lock();
    c->Clear();
    consumer_ = c->next_;
  }
}

// Formats the line before taking the ring lock, so producers hold that lock only for a copy or a
// buffer change. The level goes into the text and is not compared with a threshold here.
void AsyncLogger::Append(LogLevel level, int thread_id, SourceFile file, const char* format,
                         ...) {
  int ms = 0;
  uint64_t now = 0;
  char time_text[20];
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    now = timer_.GetCurrTime(&ms);
    memcpy(time_text, timer_.utc_fmt(), sizeof(time_text));
  }
  const uint64_t drop_start = drop_start_.load();
  // After the ring ran out of space, lines are dropped before the cost of formatting. If the clock
  // stepped back, the unsigned difference wraps to a huge value and the window counts as over.
  if (drop_start != 0 && now - drop_start < static_cast<uint64_t>(kDropWindowSeconds)) return;

  char line[4096];
  va_list args;
  va_start(args, format);
  FormatLine(line, sizeof(line), color_.load(), level, time_text, ms, thread_id, file, format,
             args);
  va_end(args);
  const unsigned length = static_cast<unsigned>(strlen(line));

  drop_start_.store(0);
  std::unique_lock<std::mutex> lock(mutex_);
  // The writer has not yet cleared this buffer, so the line is dropped and a new drop window
  // starts.
  if (producer_->status_ == CellBuffer::FULL) {
    drop_start_.store(now);
    return;
  }
  if (length <= producer_->Avail()) {
    producer_->Append(line, length);
    return;
  }
  // A line is never split: with 50 bytes left and a line of 120, the buffer is handed over as it
  // is and the line goes into the next one.
  producer_->status_ = CellBuffer::FULL;
  CellBuffer* next = producer_->next_;
  bool dropped = false;
  if (next->status_ == CellBuffer::FREE) {
    producer_ = next;
  } else if (static_cast<uint64_t>(buffer_count_ + 1) * buffer_bytes_ <= ring_limit_bytes_) {
    CellBuffer* fresh = new CellBuffer(buffer_bytes_);
    // Linked directly after the buffer just filled, so the writer reaches it in the order of the
    // text.
    fresh->prev_ = producer_;
    fresh->next_ = next;
    producer_->next_ = fresh;
    next->prev_ = fresh;
    ++buffer_count_;
    producer_ = fresh;
  } else {
    fputs("no more log space can use\n", stderr);
    drop_start_.store(now);
    // This buffer is still FULL. Later calls drop their lines until the writer clears it, then
    // continue here in ring order.
    producer_ = next;
    dropped = true;
  }
  if (!dropped && producer_->status_ == CellBuffer::FREE) producer_->Append(line, length);
  lock.unlock();
  cond_.notify_all();
}

void AsyncLogger::Init(std::string directory, std::string base, long roll_size) {
  std::lock_guard<std::mutex> out(g_output_mutex);
  // The old file goes first: both would share the one stdio buffer.
  g_log_file_output.reset();
  // The last two arguments are the flush interval in seconds and the number of appends between two
  // looks at the clock.
  g_log_file_output.reset(new LogFile(directory, base, roll_size, 3, 1024));
  color_.store(false);
  g_output.store(LogFileOutput);
  g_flush.store(LogFileFlush);
}

namespace detail {

void* StartThread(void* logger) {
  static_cast<AsyncLogger*>(logger)->Persist();
  return nullptr;
}

}  // namespace detail

}  // namespace log_space
