#include "link/libftdi_receiver.h"

#include <libusb.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

bool UsbReceiver::Start(libusb_context* context, libusb_device_handle* handle, unsigned char endpoint,
                        int packetSize, size_t limit) {
  Stop();
  context_ = context;
  packetSize_ = packetSize > 2 ? packetSize : 64;
  limit_ = limit;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    buffer_.clear();
    closing_ = failed_ = false;
    dropped_ = 0;
    inFlight_ = 0;
  }
  stopping_ = false;
  transfers_.assign(kTransfers, nullptr);
  queued_.assign(kTransfers, false);
  memory_.assign(kTransfers, std::vector<uint8_t>(kTransferSize));
  for (int i = 0; i < kTransfers; ++i) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) break;
    transfers_[i] = t;
    // No time-out: a transfer waits for the chip as long as it takes.
    libusb_fill_bulk_transfer(t, handle, endpoint, memory_[i].data(), kTransferSize, &UsbReceiver::Completed,
                              this, 0);
  }
  // Queued under the lock: a completion (another thread may handle events
  // already) finds the counts right.
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (int i = 0; i < kTransfers; ++i) {
      if (transfers_[i] == nullptr || libusb_submit_transfer(transfers_[i]) != 0) break;
      queued_[i] = true;
      ++inFlight_;
    }
    if (inFlight_ < kTransfers) failed_ = true;
  }
  if (inFlight_ == 0) {
    for (libusb_transfer*& t : transfers_) {
      if (t != nullptr) libusb_free_transfer(t);
      t = nullptr;
    }
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void UsbReceiver::Completed(libusb_transfer* transfer) {
  static_cast<UsbReceiver*>(transfer->user_data)->OnCompleted(transfer);
}

void UsbReceiver::OnCompleted(libusb_transfer* transfer) {
  std::unique_lock<std::mutex> hold(mutex_);
  const size_t index = static_cast<size_t>(std::find(transfers_.begin(), transfers_.end(), transfer) - transfers_.begin());
  if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
    // Every packet starts with the chip's two status bytes.
    const int length = transfer->actual_length;
    for (int at = 0; at < length; at += packetSize_) {
      const int end = std::min(at + packetSize_, length);
      for (int i = at + 2; i < end; ++i) {
        if (buffer_.size() < limit_) buffer_.push_back(transfer->buffer[i]);
        else ++dropped_;
      }
    }
  } else if (!(closing_ && transfer->status == LIBUSB_TRANSFER_CANCELLED)) {
    failed_ = true;  // unplugged (LIBUSB_TRANSFER_NO_DEVICE), stalled, or the stack failed
  }
  bool again = transfer->status == LIBUSB_TRANSFER_COMPLETED && !closing_ && !failed_;
  if (again) again = libusb_submit_transfer(transfer) == 0;  // only queues: it never calls back
  if (again) return;
  if (!closing_ && transfer->status == LIBUSB_TRANSFER_COMPLETED) failed_ = true;  // could not queue it again
  if (index < queued_.size()) queued_[index] = false;
  --inFlight_;
  hold.unlock();
  changed_.notify_all();  // the close waits for the last one
}

void UsbReceiver::Run() {
  pthread_setname_np(pthread_self(), "lormix-usb-rx");
  // Like a driver's, this thread's work is short and must not wait behind
  // whatever else keeps the machine busy: it asks for a higher priority than
  // the command's (a nice value kRaise lower), which the system grants to
  // root or to a user allowed to (RLIMIT_NICE). Without it the queued
  // transfers still cover a stall of kTransfers latency periods.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::max(nice - kRaise, -20));
  while (!stopping_) {
    {
      // Nothing queued any more (the adapter failed): nothing to wait for
      // here; the caller's own libusb calls handle their own events.
      std::unique_lock<std::mutex> hold(mutex_);
      if (inFlight_ == 0 && toSubmit_ == nullptr) {
        changed_.wait(hold, [this] { return stopping_ || inFlight_ > 0 || toSubmit_ != nullptr; });
        continue;
      }
    }
    SubmitHandedOver();
    timeval wait{0, 100000};
    libusb_handle_events_timeout_completed(context_, &wait, nullptr);
  }
  SubmitHandedOver();
}

// A write handed over by Send: submitted from this thread, so that every
// USB request in the steady state comes from here (see Send).
void UsbReceiver::SubmitHandedOver() {
  libusb_transfer* t = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    std::swap(t, toSubmit_);
  }
  if (t == nullptr) return;
  const int result = libusb_submit_transfer(t);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    submitResult_ = result;
    submitDone_ = true;
  }
  changed_.notify_all();
}

bool UsbReceiver::Stop() {
  if (!thread_.joinable() && transfers_.empty()) return true;
  std::vector<libusb_transfer*> cancel;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    closing_ = true;
  }
  // Cancel what is queued and wait for libusb to hand it back. A transfer
  // being queued again as the close began is caught by the next round.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < until) {
    cancel.clear();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (size_t i = 0; i < transfers_.size(); ++i)
        if (queued_[i]) cancel.push_back(transfers_[i]);
    }
    for (libusb_transfer* t : cancel) libusb_cancel_transfer(t);
    std::unique_lock<std::mutex> hold(mutex_);
    back = changed_.wait_for(hold, std::chrono::milliseconds(50), [this] { return inFlight_ == 0; });
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (context_ != nullptr) libusb_interrupt_event_handler(context_);
  if (thread_.joinable()) thread_.join();
  if (!back) return false;  // the transfers stay allocated: libusb may still hold them
  for (libusb_transfer*& t : transfers_) {
    if (t != nullptr) libusb_free_transfer(t);
    t = nullptr;
  }
  transfers_.clear();
  queued_.clear();
  memory_.clear();
  return true;
}

namespace {

// One Send under way: its bytes, how far the adapter took them, and its end.
struct Sending {
  UsbReceiver* receiver;
  std::mutex* mutex;
  std::condition_variable* changed;
  const uint8_t* data;
  int count, chunk, offset = 0;
  bool done = false, failed = false;
};

}  // namespace

void UsbReceiver::Sent(libusb_transfer* transfer) {
  auto* s = static_cast<Sending*>(transfer->user_data);
  std::lock_guard<std::mutex> hold(*s->mutex);
  s->offset += transfer->actual_length;
  if (transfer->status == LIBUSB_TRANSFER_COMPLETED && s->offset < s->count) {
    // The next chunk, as libftdi1's write callback does.
    transfer->buffer = const_cast<uint8_t*>(s->data + s->offset);
    transfer->length = std::min(s->chunk, s->count - s->offset);
    if (libusb_submit_transfer(transfer) == 0) return;
    s->failed = true;
  } else if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
    s->failed = true;
  }
  s->done = true;
  s->changed->notify_all();
}

int UsbReceiver::Send(libusb_device_handle* handle, unsigned char endpoint, const uint8_t* data, int count,
                      int chunk, unsigned timeoutMs) {
  if (count <= 0) return 0;
  Sending s{this, &mutex_, &changed_, data, count, chunk > 0 ? chunk : count};
  libusb_transfer* t = libusb_alloc_transfer(0);
  if (t == nullptr) return -1;
  libusb_fill_bulk_transfer(t, handle, endpoint, const_cast<uint8_t*>(data), std::min(s.chunk, count),
                            &UsbReceiver::Sent, &s, timeoutMs);
  // Submitted by the receiver's thread while it runs: it is the thread that
  // must never wait behind a busy machine, and a request made here would
  // wait for any made there (the same file), and on an emulated adapter
  // hold up the emulation for as long as this thread takes to answer it.
  std::unique_lock<std::mutex> hold(mutex_);
  int submitted;
  if (thread_.joinable() && !stopping_) {
    toSubmit_ = t;
    submitDone_ = false;
    hold.unlock();
    changed_.notify_all();
    libusb_interrupt_event_handler(context_);
    hold.lock();
    changed_.wait(hold, [this] { return submitDone_; });
    submitted = submitResult_;
  } else {
    hold.unlock();
    submitted = libusb_submit_transfer(t);
    hold.lock();
  }
  if (submitted != 0) {
    hold.unlock();
    libusb_free_transfer(t);
    return -1;
  }
  while (!s.done) {
    if (inFlight_ > 0 && thread_.joinable()) {
      // The receiver's thread handles the events: sleep until the callback.
      changed_.wait_for(hold, std::chrono::milliseconds(100));
    } else {
      // Nobody else handles events (the receive transfers have failed).
      hold.unlock();
      timeval wait{0, 10000};
      libusb_handle_events_timeout(context_, &wait);
      hold.lock();
    }
  }
  hold.unlock();
  libusb_free_transfer(t);
  return s.failed ? -1 : s.offset;
}

size_t UsbReceiver::Available() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return buffer_.size();
}

size_t UsbReceiver::Take(uint8_t* out, size_t count) {
  std::lock_guard<std::mutex> hold(mutex_);
  const size_t n = std::min(count, buffer_.size());
  std::copy_n(buffer_.begin(), n, out);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

bool UsbReceiver::Failed() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return failed_;
}

uint64_t UsbReceiver::Dropped() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return dropped_;
}
